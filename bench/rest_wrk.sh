#!/usr/bin/env bash
# Requests per second on GET /api/v1/status with wrk over loopback, 64
# connections, against the same server answering a fixed body (the ceiling
# of the pipeline around the handlers), one after the other in this run.
#
#   bench/rest_wrk.sh [SECONDS]      # default 10 s per run; build dir: build
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build}

if ! command -v wrk >/dev/null; then
  apt-get install -y wrk >/dev/null
fi
cmake --build "$build" --target olvek_rest_bench_server >/dev/null

# run MODE: the requests per second wrk reports against a server in MODE.
run() {
  local fifo port rps
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$build/bench/olvek_rest_bench_server" "$@" <"$fifo" >"$fifo.port" 2>/dev/null &
  local server=$!
  exec {hold}>"$fifo"  # the server serves until this closes
  until [ -s "$fifo.port" ]; do sleep 0.1; done
  port=$(head -n1 "$fifo.port")
  wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port/api/v1/status" >"$fifo.out"
  exec {hold}>&-
  wait "$server"
  rps=$(awk '/Requests\/sec/ {print $2}' "$fifo.out")
  sed 's/^/    /' "$fifo.out" >&2
  rm -f "$fifo" "$fifo.port" "$fifo.out"
  echo "$rps"
}

# Rounds alternate between the two, so that a change in the machine's load
# meets both; the medians are compared.
handler=() ceiling=()
for round in 1 2 3; do
  echo "round $round, status route (handler):" >&2
  handler+=("$(run)")
  echo "round $round, fixed body (ceiling):" >&2
  ceiling+=("$(run --fixed)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
awk -v h="$(median "${handler[@]}")" -v c="$(median "${ceiling[@]}")" -v hs="${handler[*]}" -v cs="${ceiling[*]}" 'BEGIN {
  printf "GET /api/v1/status: %.0f requests/s (runs %s); fixed body: %.0f requests/s (runs %s); ratio %.2f\n",
         h, hs, c, cs, h / c
}'
