#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the library's sources
# (src/, which holds the request reader and the readable output too), with the
# compile commands of a configured build folder (default build/dev). Fails on
# the first file with a finding; every finding is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "tidy: $build/compile_commands.json is missing; configure that build first (cmake --preset dev)" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-19 || command -v clang-tidy)
mapfile -t files < <(git ls-files 'src/*.cpp')
# GCC's warning flags that clang does not know are left to GCC, and so is
# libstdc++ 12's own use of std::get_temporary_buffer (in std::stable_sort),
# which clang 19 reports as deprecated.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
    --extra-arg=-Wno-deprecated-declarations
