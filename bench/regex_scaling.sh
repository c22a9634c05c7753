#!/usr/bin/env bash
# How searches with back references grow with the text, in qx's engine
# and in the C library's: for each shape of expression and each length,
# one search through bench/regex_bench.cpp's driver per engine, with the
# seconds, qx's peak memory and the ratio of the two times (the C
# library's over qx's: above 1, qx is faster).  The C library's engine is
# no longer run for a shape once it has taken more than a second, and a
# shape ends once qx alone has timed out.
#
#   bench/regex_scaling.sh [path/to/regex_bench] [LONGEST]
#
# The driver is built by `cmake --build build --target regex_bench`.
# LONGEST is the longest text (default 2560 bytes; lengths double from
# 20).  QX_BENCH_TIMEOUT is the seconds one search may take (20).
set -euo pipefail

bench=$(realpath "${1:-build/regex_bench}")
longest=${2:-2560}
limit=${QX_BENCH_TIMEOUT:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-regex-scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT

# make_text KIND N: a text of about N bytes for a shape.
make_text() {
  awk -v kind="$1" -v n="$2" 'BEGIN {
    s = ""
    if (kind == "z") { for (i = 0; i < n; i++) s = s "z" }
    else if (kind == "a") { for (i = 0; i < n; i++) s = s "a" }
    else if (kind == "ab") { for (i = 0; i < n; i++) s = s "a"; s = s "b" }
    else if (kind == "mixed") {
      # letters of a small random walk: squares are short and rare
      x = 12345
      for (i = 0; i < n; i++) { x = (x * 1103515245 + 12345) % 2147483648; s = s substr("abcd", int(x / 65536) % 4 + 1, 1) }
    } else if (kind == "abc") {
      # (ab)... c (ba)... d: a group before c never repeats after it
      h = int(n / 2)
      for (i = 0; i < h; i += 2) s = s "ab"
      s = s "c"
      for (i = 0; i < h; i += 2) s = s "ba"
      s = s "d"
    } else if (kind == "ends") {
      s = "ab"; for (i = 0; i < n; i++) s = s "x"; s = s "ba"
    }
    printf "%s", s
  }'
}

# run ENGINE PATTERN FILE: prints "start end seconds rss_kb", or "timeout".
run() {
  local out status=0
  out=$( (/usr/bin/time -f %M -o "$work/rss" timeout "$limit" "$bench" "$1" "$2" "$3") 2>/dev/null) || status=$?
  if [ $status -ne 0 ]; then
    echo "timeout"
    return
  fi
  echo "$out $(tail -n 1 "$work/rss")"
}

shapes=(
  '\(..*\)+V\1|z'
  '\(a*\)*\1|a'
  '\(a*\)*\1b|a'
  '\(a*\)*\1$|ab'
  '\(.*\)\1|mixed'
  '\([ab]*\)c\1d|abc'
  '^\(.\)\(.\).*\2\1$|ends'
)

printf "%-22s %6s %10s %9s %10s %9s  %s\n" shape bytes "qx s" "qx KB" "libc s" "libc/qx" note
for entry in "${shapes[@]}"; do
  pattern=${entry%|*}
  kind=${entry##*|}
  libc_on=1
  for ((n = 20; n <= longest; n *= 2)); do
    make_text "$kind" "$n" >"$work/text"
    bytes=$(stat -c %s "$work/text")
    read -r qs qe qt qrss _ <<<"$(run qx "$pattern" "$work/text") - - - -"
    note=""
    lt="-" ratio="-"
    if [ $libc_on -eq 1 ]; then
      read -r ls le lt lrss _ <<<"$(run libc "$pattern" "$work/text") - - - -"
      if [ "$ls" = timeout ]; then
        lt=">$limit"
        libc_on=0
      else
        [ "$qs" != timeout ] && [ "$qs $qe" != "$ls $le" ] && note="matches differ: qx $qs-$qe, libc $ls-$le"
        [ "$qs" != timeout ] && ratio=$(awk -v a="$lt" -v b="$qt" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
        awk -v a="$lt" 'BEGIN { exit !(a > 1) }' && libc_on=0
      fi
    fi
    [ "$qs" = timeout ] && qt=">$limit" && qrss="-"
    printf "%-22s %6s %10s %9s %10s %9s  %s\n" "$pattern" "$bytes" "$qt" "$qrss" "$lt" "$ratio" "$note"
    # Longer texts would only time out again.
    [ "$qs" = timeout ] && [ $libc_on -eq 0 ] && break
  done
done
