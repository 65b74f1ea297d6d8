#!/usr/bin/env bash
# Installs what is missing, builds the product binary and runs it with the
# given arguments. It builds in build-run/, apart from the test command's
# folders, so running one after the other rebuilds nothing. What it does before
# the program starts goes to standard error, so the program's own output stays
# as it is.
#
# A build shows its progress as it happens: configure's lines, then ninja's
# own status (on a terminal, each compile as it starts). Nothing is said about
# building when there is nothing to build. Two run.sh started together build
# one at a time: the second waits for the first's build, says so, and then
# finds nothing left to do.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build-run"
binary="$dir/src/cli/olvek"
say() { echo "[run.sh] $*" >&2; }

# One build at a time in $dir. The lock is let go before the program starts,
# so a running node holds nothing another run.sh waits for.
mkdir -p "$dir"
exec 9>"$dir/.run.lock"
if ! flock -n 9; then
  say "Another scripts/run.sh is building in $dir; waiting for it to finish"
  flock 9
fi

bash "$root/scripts/setup.sh" >&2
if [ ! -f "$dir/build.ninja" ]; then
  say "Configuring the Release build in $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi

# Whether a source or build file is newer than the program (or there is no
# program yet). Ninja's own dry run cannot tell: with the check of the source
# globs it always plans to configure again, and lists nothing past that.
out_of_date() {
  [ ! -x "$binary" ] ||
    [ -n "$(find "$root/src" "$root/CMakeLists.txt" "$root"/*/CMakeLists.txt -newer "$binary" -print -quit)" ]
}

# Ninja's lines pass on as progress, the first after a line that says a
# build has begun; ends with status 3 when it saw any. For what only ninja
# sees out of date (a header outside the tree, a source the glob check finds
# new).
show_progress() {
  local started=0 line
  while IFS= read -r line; do
    case "$line" in
      \[*/*\]\ Building* | \[*/*\]\ Linking*)
        if [ "$started" = 0 ]; then
          say "Building olvek with $(nproc) jobs"
          started=1
        fi
        say "$line"
        ;;
    esac
  done
  [ "$started" = 0 ] || return 3
}

if out_of_date; then
  say "Building olvek with $(nproc) jobs (a first build takes a few minutes)"
  # Ninja writes to the terminal itself, so it shows each step as it starts.
  if ! cmake --build "$dir" -j "$(nproc)" --target olvek >&2; then
    say "The build failed; its output is above"
    exit 1
  fi
  say "Built $binary"
else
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
fi
exec 9>&-
exec "$binary" "$@"
