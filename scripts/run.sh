#!/usr/bin/env bash
# Installs what is missing, builds the Release binary and runs it with the
# given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target olvek >/dev/null
exec "$root/build/src/cli/olvek" "$@"
