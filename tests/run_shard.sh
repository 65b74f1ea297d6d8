#!/usr/bin/env bash
# Runs one shard of a GoogleTest binary, as CTest does for each shard that
# olvek_test_binary (CMakeLists.txt) registers: GoogleTest itself picks the
# shard's tests from GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX.
#
# A shard runs many tests, most of which print the node's log lines, so its
# whole output would bury a failure. What the binary prints is kept aside,
# and only this is shown: the lines outside any test (GoogleTest's headings,
# the summary, a leak report), everything each failed test printed from its
# start to its verdict, and the test that was running when the binary ended
# without a verdict (a crash, a sanitizer's report, or the deadline).
#
#   tests/run_shard.sh SECONDS BINARY [ARGS...]
#
# SECONDS bounds the shard: past it the binary is stopped, so that a hung
# test is named before CTest's own time-out ends this script.
set -uo pipefail
seconds=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

timeout --kill-after=10 "$seconds" "$@" >"$log" 2>&1
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "[run_shard] stopped after $seconds s" >>"$log"
fi

awk '
  /^\[ RUN      \] / { running = 1; test = ""; }
  running { test = test $0 "\n"; }
  !running { print; }
  /^\[       OK \] |^\[  SKIPPED \] / { running = 0; test = ""; }
  /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { printf "%s", test; running = 0; test = ""; }
  END { if (running) printf "%s", test; }
' "$log"
exit "$status"
