#!/usr/bin/env bash
# Records the golden results that tests/tools/golden_test.cpp compares against:
# the whole JSON report of every example request and of every request under
# tests/golden/requests/ (for a search that fails, its standard error and the
# failure as JSON, with "{request}" for the request's path), and the decision traces of the
# demonstration graph and the encoder block. Results are part of the planner's
# contract: run this only when an issue asks for a result to change, and say
# so in the commit.
#
# Usage: scripts/update-golden.sh [VEXA_PLAN]   (default: build/release/tools/vexa-plan)
set -euo pipefail
cd "$(dirname "$0")/.."
plan=${1:-build/release/tools/vexa-plan}
out=tests/golden
mkdir -p "$out/reports" "$out/traces"
rm -f "$out"/reports/* "$out"/traces/*

for request in examples/graphs/*.json "$out"/requests/*.json; do
  name=$(basename "$request" .json)
  report=$(mktemp)
  errors=$(mktemp)
  status=0
  "$plan" --threads 1 --json "$request" > "$report" 2> "$errors" || status=$?
  if ((status == 0)); then
    gzip -9n < "$report" > "$out/reports/$name.json.gz"
  elif ((status == 1)); then
    sed "s|$request|{request}|" "$errors" > "$out/reports/$name.failure.txt"
    sed "s|$request|{request}|" "$report" > "$out/reports/$name.failure.json"
  else
    cat "$errors" >&2
    exit "$status"
  fi
  rm -f "$report" "$errors"
done

for name in demo encoder_block; do
  trace=$(mktemp)
  "$plan" --threads 1 --trace "$trace" "examples/graphs/$name.json" > /dev/null
  gzip -9n < "$trace" > "$out/traces/$name.jsonl.gz"
  rm -f "$trace"
done
