#!/usr/bin/env bash
# Installs what the machine lacks, then builds and runs the tests three ways:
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
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

cmake --preset dev -DVEXA_CODEGEN_BUILD_BENCHMARKS=ON  # the benchmarks are built, not run
cmake --build --preset dev
ctest --preset dev -j "$jobs"

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

# The multi-threaded tests: the parallel map itself, the memoised cost model
# shared across threads, candidate pricing and retention on several threads,
# and the search giving the same report and the same decision trace for any
# thread count. Only their programs are built.
tsan_sources=(
  tests/support/parallel_test.cpp
  tests/estimate/cycles_test.cpp
  tests/mid/candidates/priced_test.cpp
  tests/mid/candidates/retention_test.cpp
  tests/mid/optimistic/search/region_test.cpp
  tests/mid/optimistic/trace_test.cpp
)
tsan_tests='Threads|Determinism'
tsan_targets=()
for source in "${tsan_sources[@]}"; do
  if [[ -f $source ]]; then
    target=${source#tests/}
    target=${target%.cpp}
    tsan_targets+=("${target//\//_}")
  fi
done
cmake --preset tsan
cmake --build --preset tsan --target "${tsan_targets[@]}"
ctest --preset tsan -R "$tsan_tests" -j "$jobs"
