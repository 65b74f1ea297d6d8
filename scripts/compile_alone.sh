#!/usr/bin/env bash
# Checks that every source file compiles on its own, as it must for a build
# without batches (OLVEK_UNITY=OFF): a batch compiles its sources as one
# unit, so one of them may lean on a header or a name that an earlier one
# brought in. Each source of the configured build DIR is compiled with
# -fsyntax-only and its own target's flags, read from DIR's
# compile_commands.json (a batch's entry stands for the sources it
# includes), JOBS at a time. Two to six seconds of CPU a file, about six
# minutes for the tree.
#
#   scripts/compile_alone.sh DIR [JOBS]
set -euo pipefail
dir=$1
jobs=${2:-$(nproc)}
commands=$(mktemp)
trap 'rm -f "$commands"' EXIT

# CMake writes one field a line; a command is a shell command line, written
# as a JSON string.
directory=
while IFS= read -r line; do
  case $line in
    *'"directory": "'*)
      directory=${line#*'"directory": "'}
      directory=${directory%'",'}
      ;;
    *'"command": "'*)
      command=${line#*'"command": "'}
      command=${command%'",'}
      command=${command//'\\'/'\'}
      command=${command//'\"'/'"'}
      ;;
    *'"file": "'*)
      file=${line#*'"file": "'}
      file=${file%'"'}
      # The command without its output and input, for each source of a batch
      # but the first, which the batch compiles as it would alone; a file
      # the build compiles outside any batch needs no second look.
      base=$(sed -E 's/ -o [^ ]+//; s/ -c [^ ]+$//' <<<"$command")
      case $file in
        */Unity/unity_*) sources=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$file" | tail -n +2) ;;
        *) sources= ;;
      esac
      for source in $sources; do
        printf 'cd %q && %s -fsyntax-only %q\n' "$directory" "$base" "$source" >>"$commands"
      done
      ;;
  esac
done <"$dir/compile_commands.json"

# Each line runs on its own; a failure is reported by its compiler and fails
# the whole check once every file has been tried.
xargs -d '\n' -P "$jobs" -n 1 bash -c 'eval "$1"' compile_alone <"$commands"
