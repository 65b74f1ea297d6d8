#!/usr/bin/env bash
# Checks that no header or source includes a header from a layer above its
# own. The layers, lowest first: core; the node's async, wire and peers
# folders; the node's handle and the state it holds (src/node itself); sync;
# run and rpc, which stand side by side and never include each other; the
# command line.
#
# Within a layer the arrows run one way too: taking a header and its source
# as one module, no module reaches back to one that reaches it (as the
# handle's source once did, through a header that includes the handle).
set -euo pipefail
cd "$(dirname "$0")/.."

# layer_of PATH: sets `layer` (without a subshell: the check runs it for
# every include of every file).
layer_of() {
  case $1 in
    core/*) layer=0 ;;
    node/async/*) layer=1 ;;
    node/wire/*) layer=2 ;;
    node/peers/*) layer=3 ;;
    node/sync/*) layer=5 ;;
    node/run/*) layer=6 ;;
    node/rpc/*) layer=6 ;;
    node/*) layer=4 ;;
    cli/*) layer=7 ;;
    *) layer=99 ;;
  esac
}

status=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  own=${file#src/}
  layer_of "$own"
  own_layer=$layer
  own_dir=${own%/*}
  while IFS= read -r included; do
    [ -f "src/$included" ] || continue
    [ "${own%.*}" != "${included%.*}" ] && echo "${own%.*} ${included%.*}" >>"$edges"
    layer_of "$included"
    dir=${included%/*}
    if [ "$layer" -gt "$own_layer" ] || { [ "$layer" -eq "$own_layer" ] && [ "$dir" != "$own_dir" ] && [ "$own_layer" -eq 6 ]; }; then
      echo "$file includes $included, a layer above or beside its own" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$file")
done < <(git ls-files "src/*.h" "src/*.cc")
if ! loops=$(tsort "$edges" 2>&1 >/dev/null); then
  echo "modules that include each other:" >&2
  echo "$loops" | sed -n 's/^tsort: \([a-z].*\/.*\)$/  \1/p' >&2
  status=1
fi
exit $status
