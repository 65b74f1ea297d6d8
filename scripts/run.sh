#!/usr/bin/env bash
# Installs what is missing, builds the product binary and runs it with the
# given arguments. It builds in build-run/, apart from the test command's
# folders, so running one after the other rebuilds nothing. What it does before
# the program starts goes to standard error, so the program's own output stays
# as it is: the build is announced, with its progress, only when something is
# compiled or linked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build-run"
binary="$dir/src/cli/olvek"
say() { echo "[run.sh] $*" >&2; }

# Passes ninja's compile and link lines on as progress, the first after a
# line that says a build has begun; ends with status 3 when it saw any.
show_progress() {
  local started=0 line
  while IFS= read -r line; do
    case "$line" in
      \[*/*\]\ Building* | \[*/*\]\ Linking*)
        if [ "$started" = 0 ]; then
          say "Building olvek with $(nproc) jobs (a first build takes a few minutes)"
          started=1
        fi
        say "$line"
        ;;
    esac
  done
  [ "$started" = 0 ] || return 3
}

bash "$root/scripts/setup.sh" >&2
if [ ! -f "$dir/build.ninja" ]; then
  say "Configuring the Release build in $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# The build itself decides whether anything is out of date: a dry run cannot
# tell, since it always lists the check of the source globs.
set +e
cmake --build "$dir" -j "$(nproc)" --target olvek 2>&1 | tee "$dir/build.log" | show_progress
statuses=("${PIPESTATUS[@]}")
set -e
if [ "${statuses[0]}" != 0 ]; then
  cat "$dir/build.log" >&2
  say "The build failed; its output is above and in $dir/build.log"
  exit 1
fi
if [ "${statuses[2]}" = 3 ]; then
  say "Built $binary"
fi
exec "$binary" "$@"
