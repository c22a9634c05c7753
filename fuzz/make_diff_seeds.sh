#!/usr/bin/env bash
# Makes the seed corpus of the diff target, fuzz/corpus/diff, from the
# standard input of every case under tests/cases (sections with escapes
# left out) and the seeds of the program target.  Each seed starts with the
# byte that chooses the options (see fuzz/diff_fuzz.cpp), taken in turn
# from a fixed list so that sync lines, prefixed builtins, traces, a tiny
# hash table and traditional mode each get their share; every third seed
# also has the padding bit, with the end of the first input block falling
# at some byte of its first 200.
#
#   fuzz/make_diff_seeds.sh
set -euo pipefail

fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$fuzz_dir/.." && pwd)
out=$fuzz_dir/corpus/diff
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Options: none, -s, -dV, -s -dV, -P, -H 7, -dV -l 8, -s -G, -daeq, -s -P.
option_bytes=(000 001 004 005 002 020 014 041 010 003)

# One file per stdin section: case-NAME-N, the text without the section's
# last newline when it is marked -n.
for f in "$root_dir"/tests/cases/*.txt; do
  awk -v dir="$work" -v base="$(basename "$f" .txt)" '
    function flush() {
      if (file != "") {
        if (nonl) sub(/\n$/, "", text)
        printf "%s", text > file
        close(file)
      }
      file = ""
    }
    /^(===|--- )/ {
      flush()
      if ($1 == "---" && $2 == "stdin" && $3 != "-e") {
        n++
        file = sprintf("%s/case-%s-%03d", dir, base, n)
        text = ""
        nonl = ($3 == "-n")
      }
      next
    }
    file != "" { text = text $0 "\n" }
    END { flush() }
  ' "$f"
done
for f in "$fuzz_dir"/corpus/program/*; do
  cp "$f" "$work/program-$(basename "$f")"
done

# Findings of the fuzzer kept as seeds (found-*) stay.
mkdir -p "$out"
rm -f "$out"/case-* "$out"/program-*
i=0
for f in "$work"/*; do
  byte=${option_bytes[$((i % ${#option_bytes[@]}))]}
  pad=""
  if [ $((i % 3)) -eq 2 ]; then
    byte=$(printf '%03o' $((8#$byte | 64)))
    pad=$(printf '\\%03o' $((i * 37 % 200)))
  fi
  # shellcheck disable=SC2059
  { printf "\\$byte$pad"; cat "$f"; } >"$out/$(basename "$f")"
  i=$((i + 1))
done
echo "$i seeds in $out"
