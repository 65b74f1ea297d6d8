#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a Release
# build, then a build with AddressSanitizer and UBSan, then the node's
# concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# run_suite DIR TARGET CTEST_FILTER CMAKE_ARGS...
run_suite() {
  local dir=$1 target=$2 filter=$3; shift 3
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 ${filter:+-L "$filter"})
}

run_suite build all "" -DCMAKE_BUILD_TYPE=Release
if [ "${OLVEK_SKIP_SANITIZERS:-}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan all "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVEK_SANITIZE=ON
  TSAN_OPTIONS=halt_on_error=1 \
    run_suite build-tsan node_tests node_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVEK_TSAN=ON
fi
