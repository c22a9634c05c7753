#!/usr/bin/env bash
# The qx benchmark: makes its own workloads in a temporary directory, runs
# each once through the given binary (default build/qx) and prints wall
# time, throughput, peak resident memory and, where perf can count them,
# user-space instructions per input byte or per call.
#
#   bench/run.sh [path/to/qx] [workload...]
set -euo pipefail

qx=$(realpath "${1:-build/qx}")
shift || true
only=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

have_perf=0
if command -v perf >/dev/null && perf stat -x, -e instructions:u true >/dev/null 2>&1; then
  have_perf=1
fi
have_time=0
[ -x /usr/bin/time ] && have_time=1

wanted() {
  [ ${#only[@]} -eq 0 ] && return 0
  local w
  for w in "${only[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}

# run NAME UNITS UNIT_NAME BYTES CMD...: runs CMD with stdout to /dev/null.
run() {
  local name=$1 units=$2 unit=$3 bytes=$4
  shift 4
  local start end secs rss="" ins=""
  start=$(date +%s.%N)
  if [ $have_time -eq 1 ]; then
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    rss=$(tail -n 1 "$work/rss")
  else
    "$@" >/dev/null
  fi
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  if [ $have_perf -eq 1 ]; then
    ins=$(perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }')
  fi
  awk -v n="$name" -v s="$secs" -v u="$units" -v un="$unit" -v b="$bytes" -v r="$rss" -v i="$ins" 'BEGIN {
    line = sprintf("%-22s %8.3f s", n, s)
    if (b > 0 && s > 0) line = line sprintf("  %8.1f MB/s", b / s / 1e6)
    if (u > 0 && s > 0) line = line sprintf("  %10.0f %s/s", u / s, un)
    if (r != "") line = line sprintf("  rss %6.1f MB", r / 1024)
    if (i != "" && i ~ /^[0-9]+$/) {
      if (b > 0 && u == 0) line = line sprintf("  %6.2f ins/byte", i / b)
      if (u > 0) line = line sprintf("  %8.1f ins/%s", i / u, un)
    }
    print line
  }'
}

# Deterministic English-like prose: words from a fixed list, lines of
# about 70 characters, a full stop now and then.
make_prose() {
  awk -v target="$2" 'BEGIN {
    n = split("the of and to in is was that for it with as his on be at by had not are but from or have an they which one you were her all she there would their we him been has when who will more no if out so said what up its about into than them can only other new some could time these two may then do first any my now such like our over man me even most made after also did many before must through back years where much your way well down should because each just those people how too little state good very make world still own see men work long get here between both life being under never day same another know while last might us great old year off come since against go came right used take three", w, " ")
    seed = 12345; len = 0; total = 0; line = ""
    while (total < target) {
      seed = (seed * 1103515245 + 12345) % 2147483648
      word = w[1 + int(seed / 65536) % n]
      if (line == "") word = toupper(substr(word, 1, 1)) substr(word, 2)
      line = line (line == "" ? "" : " ") word
      if (seed % 13 == 0) line = line "."
      if (length(line) > 68) { print line "."; total += length(line) + 2; line = "" }
    }
  }' > "$1"
}

echo "qx benchmark: $qx"
echo "workload               wall        throughput         rate              memory     instructions"

if wanted passthrough; then
  make_prose "$work/prose.txt" 50000000
  bytes=$(stat -c %s "$work/prose.txt")
  run "cat (reference)" 0 "" "$bytes" cat "$work/prose.txt"
  run "passthrough" 0 "" "$bytes" "$qx" "$work/prose.txt"
fi

if wanted calls; then
  {
    echo "define(\`f', \`[\$1|\$2]')dnl"
    awk 'BEGIN { for (i = 0; i < 1000000; i++) print "f(alpha, beta)" }'
  } > "$work/calls.qx"
  run "two-arg calls" 1000000 call "$(stat -c %s "$work/calls.qx")" "$qx" "$work/calls.qx"
fi

if wanted rescan; then
  cat > "$work/rescan.qx" <<'EOF'
define(`loop', `ifelse($1, 0, `done', `loop(decr($1))')')dnl
loop(100000)
EOF
  run "recursive rescan" 100000 iteration 0 "$qx" "$work/rescan.qx"
fi

if wanted shiftloop; then
  cat > "$work/shift.qx" <<'EOF'
define(`count', `ifelse($1, 0, `', `define(`last', `$2')count(decr($1), shift(shift($@)))')')dnl
count(100000, a, b, c)last
EOF
  run "ifelse/define/shift" 100000 iteration 0 "$qx" "$work/shift.qx"
fi

if wanted eval; then
  awk 'BEGIN { for (i = 0; i < 200000; i++) printf "eval((%d + 17) * 3 - (%d %% 7) << 2 | 5 && 1)\n", i, i }' > "$work/eval.qx"
  run "eval calls" 200000 call "$(stat -c %s "$work/eval.qx")" "$qx" "$work/eval.qx"
fi

if wanted patsubst; then
  awk -v q="'" 'BEGIN { for (i = 0; i < 100000; i++) print "patsubst(`the quick brown fox jumps over the lazy dog" q ", `o\\(.\\)" q ", `0\\1" q ")" }' > "$work/patsubst.qx"
  run "patsubst calls" 100000 call "$(stat -c %s "$work/patsubst.qx")" "$qx" "$work/patsubst.qx"
fi

if wanted divert; then
  # 200 MB across five diversions, then undiverted in order.
  awk 'BEGIN { s = sprintf("%0999d\n", 0); for (i = 0; i < 1000; i++) printf "%s", s }' > "$work/block.txt"
  {
    echo "define(\`B', \`undivert(\`$work/block.txt')')dnl"
    awk 'BEGIN { for (i = 0; i < 40; i++) for (d = 1; d <= 5; d++) print "divert(" d ")B" }'
    echo "divert(0)undivert"
  } > "$work/divert.qx"
  run "divert 200 MB" 0 "" 200000000 "$qx" "$work/divert.qx"
fi

if wanted include; then
  printf 'x\n' > "$work/small.qx"
  {
    echo "define(\`loop', \`ifelse(\$1, 0, \`', \`include(\`$work/small.qx')loop(decr(\$1))')')dnl"
    echo "loop(100000)"
  } > "$work/include.qx"
  run "include 100000" 100000 include 0 "$qx" "$work/include.qx"
fi

if wanted freeze; then
  awk -v q="'" 'BEGIN { for (i = 0; i < 5000; i++) printf "define(`m%d%s, `value number %d with some text%s)dnl\n", i, q, i, q }' > "$work/defs.qx"
  "$qx" -F "$work/defs.frz" "$work/defs.qx" >/dev/null
  : > "$work/empty.qx"
  run "5000 defs as input" 5000 def 0 "$qx" "$work/defs.qx"
  run "5000 defs reloaded" 5000 def 0 "$qx" -R "$work/defs.frz" "$work/empty.qx"
fi
