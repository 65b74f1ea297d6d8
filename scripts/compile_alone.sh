#!/usr/bin/env bash
# Checks that every source file compiles on its own, as it must for a build
# without batches (OLVEK_UNITY=OFF): a batch compiles its sources as one
# unit, so one of them may lean on a header or a name that an earlier one
# brought in. Each source of the configured build DIR is compiled with
# -fsyntax-only and its own target's flags, read from DIR's
# compile_commands.json (a batch's entry stands for the sources it
# includes), JOBS at a time.
#
# Parsing the GoogleTest and Google Benchmark headers is about half of a test
# or benchmark file's time alone, so each target's files that include one of
# them themselves are compiled with it precompiled (in DIR/compile_alone).
# That changes nothing the check sees: the file brings the header in itself,
# so the precompiled one only comes first, and what the file includes before
# it is its subject's header, checked as the first include of the subject's
# own source, or a system header. About three minutes of CPU for the tree.
#
#   scripts/compile_alone.sh DIR [JOBS]
set -euo pipefail
dir=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
precompiled_headers='gtest/gtest.h|benchmark/benchmark.h'
pch_dir=$dir/compile_alone
rm -rf "$pch_dir"
mkdir -p "$pch_dir"
headers=$(mktemp)
commands=$(mktemp)
trap 'rm -f "$headers" "$commands"' EXIT

# pch_for BASE HEADER: the precompiled header file HEADER compiled with BASE's
# flags (one for each target and header), queued in $headers on first use.
declare -A pch_files=()
pch_for() {
  local key="$1 $2"
  if [ -z "${pch_files[$key]:-}" ]; then
    local file=$pch_dir/pch_${#pch_files[@]}.hxx
    echo "#include <$2>" >"$file"
    printf 'cd %q && %s -x c++-header %q -o %q\n' "$directory" "$1" "$file" "$file.gch" >>"$headers"
    pch_files[$key]=$file
  fi
  pch=${pch_files[$key]}
}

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
        header=$(sed -n -E "s@^#include <($precompiled_headers)>.*@\1@p" "$source" | head -n 1)
        include=
        if [ -n "$header" ]; then
          pch_for "$base" "$header"
          # An unusable precompiled header is an error, never a quiet
          # fallback to the slow path.
          include="-Werror=invalid-pch -include $(printf %q "$pch")"
        fi
        printf 'cd %q && %s %s -fsyntax-only %q\n' "$directory" "$base" "$include" "$source" >>"$commands"
      done
      ;;
  esac
done <"$dir/compile_commands.json"

# Each line runs on its own; a failure is reported by its compiler and fails
# the whole check once every file has been tried.
xargs -d '\n' -P "$jobs" -n 1 bash -c 'eval "$1"' compile_alone <"$headers"
xargs -d '\n' -P "$jobs" -n 1 bash -c 'eval "$1"' compile_alone <"$commands"
