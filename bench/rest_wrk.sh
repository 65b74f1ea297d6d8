#!/usr/bin/env bash
# Requests per second with wrk over loopback, 64 connections, on one route
# against the same server answering a fixed body (the ceiling of the
# pipeline around the handlers), one after the other in this run.
#
#   bench/rest_wrk.sh [SECONDS] [ROUTE]   # default 10 s per run; build dir: build
#
# ROUTE is "status" (GET /api/v1/status on a fresh chain, the default),
# "account" (GET /api/v1/accounts/{address} of the busiest account of a
# 10,000-block payment chain, which both servers open) or "txs" (GET
# /api/v1/accounts/{address}/txs, its first page, of an account with
# TXS_ENTRIES entries, 10,000 unless set, every payment of the chain its).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
route=${2:-status}
build=${BUILD_DIR:-build}
case "$route" in
  status) chain=() ;;
  account) chain=(--chain 10000) ;;
  txs) chain=(--busy "${TXS_ENTRIES:-10000}") ;;
  *) echo "unknown route: $route" >&2; exit 2 ;;
esac

if ! command -v wrk >/dev/null; then
  apt-get install -y wrk >/dev/null
fi
cmake --build "$build" --target olvek_rest_bench_server >/dev/null

# run ARGS: the requests per second wrk reports against a server started
# with ARGS.
run() {
  local fifo port path rps
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$build/bench/olvek_rest_bench_server" "$@" <"$fifo" >"$fifo.port" 2>/dev/null &
  local server=$!
  exec {hold}>"$fifo"  # the server serves until this closes
  until [ "$(wc -l <"$fifo.port")" -ge 2 ]; do sleep 0.1; done
  port=$(sed -n 1p "$fifo.port")
  path=/api/v1/status
  [ "$route" = account ] && path="/api/v1/accounts/$(sed -n 2p "$fifo.port")"
  [ "$route" = txs ] && path="/api/v1/accounts/$(sed -n 2p "$fifo.port")/txs"
  wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port$path" >"$fifo.out"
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
  echo "round $round, $route route (handler):" >&2
  handler+=("$(run "${chain[@]}")")
  echo "round $round, fixed body (ceiling):" >&2
  ceiling+=("$(run --fixed "${chain[@]}")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
awk -v r="$route" -v h="$(median "${handler[@]}")" -v c="$(median "${ceiling[@]}")" -v hs="${handler[*]}" \
    -v cs="${ceiling[*]}" 'BEGIN {
  printf "%s route: %.0f requests/s (runs %s); fixed body: %.0f requests/s (runs %s); ratio %.2f\n",
         r, h, hs, c, cs, h / c
}'
