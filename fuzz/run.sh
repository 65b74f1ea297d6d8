#!/usr/bin/env bash
# Builds the fuzz targets and runs each (or the ones named) for SECONDS on its
# corpus, then prints executions and findings per target:
#
#   fuzz/run.sh SECONDS [NAME...]     e.g. fuzz/run.sh 600 message frame_reader
#
# New inputs go to BUILD/fuzz/work/NAME (the checked-in corpus is only read),
# an input that breaks a target to BUILD/fuzz/findings/NAME, the output to
# BUILD/fuzz/logs/NAME.log. Exits 1 when any target found something.
#
# OLVEK_FUZZ_BUILD  the build tree (default build-fuzz)
# OLVEK_FUZZ_JOBS   how many targets run at once, one core each (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [NAME...]}
shift
build=${OLVEK_FUZZ_BUILD:-build-fuzz}
parallel=${OLVEK_FUZZ_JOBS:-1}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DOLVEK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for source in fuzz/*_fuzz.cc; do names+=("$(basename "$source" _fuzz.cc)"); done
fi

# run_one NAME: one target's run and its summary line in logs/NAME.summary.
run_one() {
  local name=$1 out=$build/fuzz
  local work=$out/work/$name findings=$out/findings/$name log=$out/logs/$name.log
  mkdir -p "$work" "$findings" "$out/logs"
  local status=0
  "$out/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  local runs corpus finding
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  finding=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then finding=none; fi
  printf '%-18s %12s runs %8s corpus   %s\n' "$name" "${runs:-?}" "${corpus:-?}" "${finding:-exit $status}" |
    tee "$out/logs/$name.summary"
  return "$status"
}

echo "Fuzzing ${#names[@]} targets for $seconds s each, $parallel at a time"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$name" &
done
wait || true

failed=0
for name in "${names[@]}"; do
  if ! grep -q ' none$' "$build/fuzz/logs/$name.summary"; then failed=1; fi
done
exit "$failed"
