#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a Release
# build, then a build with AddressSanitizer and UBSan, then the node's
# concurrency tests under ThreadSanitizer, then each fuzz target for a few
# seconds on its corpus (clang; fuzz/run.sh runs them longer).
#
# The sanitizer builds are sized for a two-core machine: optimising and full
# debug information cost most of their compile time and find nothing more, so
# the ASan/UBSan build is -O0 (the hashing stays optimised, see
# src/core/CMakeLists.txt) and the TSan build -O1, both with line tables only
# (-g1), which is all a sanitizer report's stack needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Every C++ file is in the style .clang-format describes.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
bash scripts/check_layers.sh

jobs=$(nproc)
# run_suite DIR "TARGETS" CTEST_LABEL CMAKE_ARGS...
run_suite() {
  local dir=$1 targets=$2 label=$3; shift 3
  # Every suite is a test build: no traffic beyond loopback, and the settings
  # the process tests run the executable with.
  # Warnings are errors here; the product build only reports them.
  cmake -S . -B "$dir" -G Ninja -DOLVEK_TEST_LOOPBACK_ONLY=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 ${label:+-L "$label"})
}

run_suite build all "" -DCMAKE_BUILD_TYPE=Release
if [ "${OLVEK_SKIP_SANITIZERS:-}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan "core_tests node_tests cli_tests olvek" "" \
      -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DOLVEK_SANITIZE=ON -DOLVEK_PCH=ON
  TSAN_OPTIONS=halt_on_error=1 \
    run_suite build-tsan node_tests node_tests \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DOLVEK_TSAN=ON
fi
if [ "${OLVEK_SKIP_FUZZ:-}" != 1 ]; then
  run_suite build-fuzz all fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DOLVEK_FUZZ=ON
fi
