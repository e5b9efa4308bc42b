#!/usr/bin/env bash
# Formats every C++ source of the repository with clang-format and the style
# in .clang-format (tests/.clang-format leaves the tests' tables of cases as
# they are laid out). With --check, changes nothing and fails when a file is
# not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [[ "${1:-}" == "--check" ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
