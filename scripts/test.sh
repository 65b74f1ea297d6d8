#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a Release
# build, then a build with AddressSanitizer and UBSan, then the node's
# concurrency tests under ThreadSanitizer, then each fuzz target for a few
# seconds on its corpus (clang; fuzz/run.sh runs them longer).
#
# The builds are sized for a two-core machine. Every target compiles its
# sources in batches (OLVEK_UNITY in CMakeLists.txt), which halves a clean
# build, except in the ASan/UBSan suite: it compiles each source on its own,
# so every file keeps compiling outside its batch (a build without batches
# cost its suite 534 CPU-seconds, against 550 for a batched one and a
# syntax-only pass of each source). The product is g++'s, so the Release
# suite is built with g++; the sanitizer suites are built with clang, which
# compiles them in about half of g++'s time (a batched ASan/UBSan build 260
# against 470 CPU-seconds, TSan 136 against 235) and runs them no slower.
# Optimising and full debug information cost most of a sanitizer build's
# compile time and find nothing more, so both sanitizer builds are -O0 (the
# hashing stays optimised, see src/core/CMakeLists.txt) with line tables only
# (-g1), which is all a sanitizer report's stack needs. The tests' own units
# are half of a build's compile time and need no more optimising than what
# they test: in the Release suite, which tests the product as it ships (-O2),
# they are -O1 (a quarter less time than -O2, as fast as -O0 with g++, and
# the optimiser's warnings still run). OLVEK_TEST_CXX_FLAGS in
# CMakeLists.txt: the product's code keeps its own copy of every inline
# function.
#
# The stages run one after another, each on every core. A suite's tests
# wait on sockets, timers and file syncs a quarter of their time, so a suite
# runs twice as many shards at once as there are cores. Running anything
# beside a stage cost more than the waits gave back: on two cores a suite
# beside the next build took up to twice as long. A failed stage ends the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

say() { echo "[test.sh] $*"; }
started=$SECONDS

# Every C++ file is in the style .clang-format describes, and no file
# includes a header from a layer above its own.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
bash scripts/check_layers.sh

jobs=$(nproc)
skip_sanitizers=${OLVEK_SKIP_SANITIZERS:-}
skip_fuzz=${OLVEK_SKIP_FUZZ:-}

# configure_suite DIR CMAKE_ARGS...
configure_suite() {
  local dir=$1; shift
  # Every suite is a test build: no traffic beyond loopback, the settings the
  # process tests run the executable with, and warnings as errors.
  cmake -S . -B "$dir" -G Ninja -DOLVEK_TEST_BUILD=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
}

# build_suite DIR "TARGETS" CMAKE_ARGS...
build_suite() {
  local dir=$1 targets=$2; shift 2
  local from=$SECONDS
  configure_suite "$dir" "$@" || return 1
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets || return 1
  say "built $dir in $((SECONDS - from)) s"
}

# test_suite DIR CTEST_LABEL [PARALLEL]
test_suite() {
  local dir=$1 label=$2 parallel=${3:-$((2 * jobs))}
  local from=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j "$parallel" --timeout 300 ${label:+-L "$label"}) || return 1
  say "tested $dir in $((SECONDS - from)) s"
}

build_release() { build_suite build all -DCMAKE_BUILD_TYPE=Release -DOLVEK_TEST_CXX_FLAGS=-O1; }
test_release() { test_suite build ""; }
# The benchmarks too, so that their sources are compiled on their own.
build_asan() {
  build_suite build-asan "core_tests node_tests cli_tests olvek olvek_bench olvek_rest_bench_server" \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DOLVEK_SANITIZE=ON \
    -DOLVEK_UNITY=OFF
}
test_asan() { ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 test_suite build-asan ""; }
build_tsan() {
  build_suite build-tsan node_tests \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1" -DOLVEK_TSAN=ON
}
test_tsan() {
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" test_suite build-tsan node_tests
}
# Only the targets the fuzz label runs (fuzz/CMakeLists.txt), not the corpus
# generator beside them.
build_fuzz() {
  build_suite build-fuzz fuzz_targets -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DOLVEK_FUZZ=ON
}
# A fuzz target keeps its core busy for as long as it runs.
test_fuzz() { test_suite build-fuzz fuzz "$jobs"; }

# The stages in order, each build followed by its suite.
stages=(build_release test_release)
if [ "$skip_sanitizers" != 1 ]; then
  stages+=(build_asan test_asan build_tsan test_tsan)
fi
if [ "$skip_fuzz" != 1 ]; then
  stages+=(build_fuzz test_fuzz)
fi

for stage in "${stages[@]}"; do
  "$stage" || exit 1
done
say "the whole suite passed in $((SECONDS - started)) s"
