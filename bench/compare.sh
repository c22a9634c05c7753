#!/usr/bin/env bash
# Compares the wall time of two qx binaries on the bench workloads: each
# row is run through A and B in turn, QX_BENCH_PAIRS (7) times each, and
# the medians and their ratio A / B are printed, one line per row.
#
#   bench/compare.sh A B [workload...]
#
# The workloads are those of bench/run.sh (all by default).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/compare.sh A B [workload...]" >&2; exit 2; }
a=$1 b=$2
shift 2
echo "A: $a"
echo "B: $b"
QX_BENCH_AGAINST=$b bash "$(dirname "$0")/run.sh" "$a" "$@" |
  awk '/^qx benchmark|^workload|^cat \(reference\)/ { next }
    { row = substr($0, 1, 22); sub(/ +$/, "", row)
      if (match($0, /\([0-9]+ pairs: [^)]*\)/)) print sprintf("%-22s %s", row, substr($0, RSTART + 1, RLENGTH - 2))
      else print sprintf("%-22s %s", row, substr($0, 23)) }'
