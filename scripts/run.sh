#!/usr/bin/env bash
# Installs what is missing, builds the product binary and runs it with the
# given arguments. It builds in build-run/, apart from the test command's
# folders, so running one after the other rebuilds nothing. What it does before
# the program starts goes to standard error, so the program's own output stays
# as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build-run"
say() { echo "[run.sh] $*" >&2; }

bash "$root/scripts/setup.sh" >&2
if [ ! -f "$dir/build.ninja" ]; then
  say "Configuring the Release build in $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! cmake --build "$dir" --target olvek -- -n 2>/dev/null | grep -q "no work to do"; then
  say "Building olvek with $(nproc) jobs (a first build takes a few minutes)"
  if ! cmake --build "$dir" -j "$(nproc)" --target olvek >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    say "The build failed; its output is above and in $dir/build.log"
    exit 1
  fi
  say "Built $dir/src/cli/olvek"
fi
exec "$dir/src/cli/olvek" "$@"
