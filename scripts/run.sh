#!/usr/bin/env bash
# Installs what is missing, builds the Release binary and runs it with the
# given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
# The product build; the option is given because the test command turns it on
# in the same build directory.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEK_TEST_LOOPBACK_ONLY=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target olvek >/dev/null
exec "$root/build/src/cli/olvek" "$@"
