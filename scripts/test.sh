#!/usr/bin/env bash
# Installs what the machine lacks, checks the layout of the sources, then
# builds and runs the tests three ways:
#   1. the whole suite with the dev preset (warnings are errors);
#   2. the whole suite with the asan preset (AddressSanitizer and
#      UndefinedBehaviorSanitizer; any report fails the test);
#   3. the tests that run work on several threads with the tsan preset
#      (ThreadSanitizer; any report fails the test). That build runs the
#      parallel map on plain std::threads, whose hand-overs ThreadSanitizer
#      sees, instead of the uninstrumented oneTBB pool. Warnings are not errors
#      there: the dev build checks them, and GCC's flow-based warnings report
#      false null dereferences inside the standard library under this
#      instrumentation.
# The saved fuzz inputs under fuzz/corpus/ are replayed as part of the suite.
# Before the builds, the sources must be laid out as .clang-format says
# (scripts/format.sh --check); after the dev build, clang-tidy's checks of
# .clang-tidy must find nothing in the library (scripts/tidy.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

./scripts/format.sh --check

cmake --preset dev -DVEXA_CODEGEN_BUILD_BENCHMARKS=ON  # the benchmarks are built, not run
cmake --build --preset dev
ctest --preset dev -j "$jobs"
./scripts/tidy.sh build/dev

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

# The multi-threaded tests: the programs tests/CMakeLists.txt lists as
# threaded (target `threaded_tests`, CTest label `threads`), and of those the
# tests that run work on several threads. Only their programs are built.
cmake --preset tsan
cmake --build --preset tsan --target threaded_tests
ctest --preset tsan -L threads -R 'Threads|Determinism' -j "$jobs"
