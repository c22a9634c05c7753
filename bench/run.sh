#!/usr/bin/env bash
# The qx benchmark: makes its own workloads in a temporary directory, runs
# each once through the given binary (default build/qx) and prints wall
# time, throughput, rate and time per unit, peak resident memory and, where
# perf can count them (or cachegrind, see QX_BENCH_CACHEGRIND), user-space
# instructions per input byte or per call.
#
#   bench/run.sh [path/to/qx] [workload...]
#
# Workloads (all by default): passthrough calls rescan shiftloop eval
# patsubst regex divert diversions include freeze library names table walk
# digits profile.  (bench/regex_scaling.sh compares the regular-expression
# engine with the C library's on back references at growing lengths.)
#
# Environment: QX_BENCH_TIMEOUT, the seconds one run may take before it is
# stopped and reported as timed out (20); QX_BENCH_MEMORY, the address
# space one run may use, in MB (8192), so that a binary whose memory grows
# too fast fails instead of exhausting the machine; QX_BENCH_NAMES, the
# names of the large run of the names workload (1000000); QX_BENCH_REFERENCE,
# a second binary (such as build/qx-plain or an older qx): each workload is
# then also run through both, and a difference in standard output, standard
# error (with the binary's own path written "qx") or exit status is
# reported; QX_BENCH_CACHEGRIND=1, where perf cannot count instructions,
# counts them exactly with valgrind's cachegrind instead (a second run of
# each workload, some fifty times slower; child processes included);
# QX_BENCH_AGAINST, a second binary timed against the first in
# QX_BENCH_PAIRS (7) interleaved pairs of runs, the line then ending with
# the median wall time of each and their ratio (bench/compare.sh).
set -euo pipefail

qx=$(realpath "${1:-build/qx}")
shift || true
only=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
limit=${QX_BENCH_TIMEOUT:-20}
memory_mb=${QX_BENCH_MEMORY:-8192}
big_names=${QX_BENCH_NAMES:-1000000}
reference=""
[ -n "${QX_BENCH_REFERENCE:-}" ] && reference=$(realpath "$QX_BENCH_REFERENCE")
against=""
[ -n "${QX_BENCH_AGAINST:-}" ] && against=$(realpath "$QX_BENCH_AGAINST")
pairs=${QX_BENCH_PAIRS:-7}

have_perf=0
# perf may run and still not count (no hardware counters): it must give a number.
if command -v perf >/dev/null &&
  perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9][0-9]*,'; then
  have_perf=1
fi
have_cachegrind=0
if [ $have_perf -eq 0 ] && [ "${QX_BENCH_CACHEGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
  have_cachegrind=1
fi
have_time=0
[ -x /usr/bin/time ] && have_time=1
have_timeout=0
command -v timeout >/dev/null && have_timeout=1

wanted() {
  [ ${#only[@]} -eq 0 ] && return 0
  local w
  for w in "${only[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}

# run NAME UNITS UNIT_NAME BYTES CMD...: runs CMD with stdout to /dev/null,
# stopped after $limit seconds and limited to $memory_mb MB of address space.
# A run that fails or is stopped is reported as such, with its time and
# memory so far.
run() {
  local name=$1 units=$2 unit=$3 bytes=$4
  shift 4
  local start end secs rss="" ins="" status=0 note=""
  local cmd=("$@")
  [ $have_timeout -eq 1 ] && cmd=(timeout "$limit" "$@")
  start=$(date +%s.%N)
  if [ $have_time -eq 1 ]; then
    (ulimit -v $((memory_mb * 1024)) && /usr/bin/time -f %M -o "$work/rss" "${cmd[@]}" >/dev/null 2>"$work/stderr") || status=$?
    rss=$(tail -n 1 "$work/rss")
  else
    (ulimit -v $((memory_mb * 1024)) && "${cmd[@]}" >/dev/null 2>"$work/stderr") || status=$?
  fi
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  if [ $status -eq 124 ]; then
    note="timed out after $limit s"
  elif [ $status -ne 0 ]; then
    note="failed, status $status: $(head -c 200 "$work/stderr" | head -n 1)"
  elif [ $have_perf -eq 1 ]; then
    ins=$(perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }')
  elif [ $have_cachegrind -eq 1 ]; then
    ins=$(valgrind --tool=cachegrind --cache-sim=no --trace-children=yes \
      --cachegrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/^==[0-9]+== I *refs:/ { gsub(",", "", $NF); s += $NF } END { if (s) printf "%d", s }')
  fi
  [ -n "$against" ] && [ $status -eq 0 ] && note="$(time_pairs "$@")"
  if [ -n "$reference" ] && [ $status -eq 0 ]; then
    if ! same_as_reference "$@"; then
      if [ "$(cat "$work/status1")" = 124 ]; then
        note="(not compared: $reference timed out)"
      else
        note="output differs from $reference"
      fi
    fi
  fi
  awk -v n="$name" -v s="$secs" -v u="$units" -v un="$unit" -v b="$bytes" -v r="$rss" -v i="$ins" -v note="$note" 'BEGIN {
    line = sprintf("%-22s %8.3f s", n, s)
    if (note != "" && note !~ /^\(/) { print line "  " note (r != "" ? sprintf("  rss %6.1f MB", r / 1024) : ""); exit }
    if (b > 0 && s > 0) line = line sprintf("  %8.1f MB/s", b / s / 1e6)
    if (u > 0 && s > 0) {
      t = s / u
      if (t >= 1e-3) per = sprintf("%9.3f ms", t * 1e3)
      else if (t >= 1e-6) per = sprintf("%9.3f us", t * 1e6)
      else per = sprintf("%9.3f ns", t * 1e9)
      line = line sprintf("  %10.0f %s/s  %s/%s", u / s, un, per, un)
    }
    if (r != "") line = line sprintf("  rss %6.1f MB", r / 1024)
    if (i != "" && i ~ /^[0-9]+$/) {
      if (b > 0 && u == 0) line = line sprintf("  %6.2f ins/byte", i / b)
      if (u > 0) line = line sprintf("  %8.1f ins/%s", i / u, un)
    }
    if (note != "") line = line "  " note
    print line
  }'
}

# The shell program run by `bash -c "$repeat" - N CMD...': runs CMD N times,
# stopping at the first failure.
# shellcheck disable=SC2016
repeat='n=$1; shift; for ((i = 0; i < n; i++)); do "$@" || exit; done'

# time_pairs CMD...: runs CMD and CMD with $qx replaced by $against in
# turn, $pairs times each, and prints the median wall time of each and the
# ratio of the first to the second.  Taking turns spreads the machine's
# changing load over both alike.
time_pairs() {
  local a other=() k t0 t1 times_a=() times_b=()
  for a in "$@"; do
    [ "$a" = "$qx" ] && a=$against
    other+=("$a")
  done
  for ((k = 0; k < pairs; k++)); do
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    times_a+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
    t0=$EPOCHREALTIME
    "${other[@]}" >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    times_b+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
  done
  local ma mb
  ma=$(printf '%s\n' "${times_a[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  mb=$(printf '%s\n' "${times_b[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  awk -v a="$ma" -v b="$mb" -v n="$pairs" 'BEGIN { printf "(%d pairs: %.4f s / %.4f s = %.3f)", n, a, b, (b > 0 ? a / b : 0) }'
}

# same_as_reference CMD...: whether CMD gives the same standard output,
# standard error and exit status with $qx replaced by $reference.
same_as_reference() {
  local a ref_cmd=() sums=()
  for a in "$@"; do
    [ "$a" = "$qx" ] && a=$reference
    ref_cmd+=("$a")
  done
  local k
  for k in 0 1; do
    local c=("$@") bin=$qx
    [ $k -eq 1 ] && { c=("${ref_cmd[@]}"); bin=$reference; }
    local out
    out=$( (
      ulimit -v $((memory_mb * 1024))
      timeout "$limit" "${c[@]}" 2>"$work/err$k"
      echo $? >"$work/status$k"
    ) | md5sum)
    sums+=("$out $(cat "$work/status$k") $(sed "s|$bin|qx|g" "$work/err$k" | md5sum)")
  done
  [ "${sums[0]}" = "${sums[1]}" ]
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

# Deterministic prose with code-like words: identifiers with underscores
# and digits, numbers, and the punctuation of code ( ) , ; = { }, in lines
# of about 70 characters; no word names a macro and nothing opens a quote
# or a comment, so that all of it is plain text.
make_code_prose() {
  awk -v target="$2" 'BEGIN {
    n = split("buf count node next value size ptr item total flag key data left right result offset limit state mode width the of and to in is for it with as on by from or an one", w, " ")
    m = split("( ) , ; = { } ) ; , ( = ;", p, " ")
    seed = 4321; line = ""; total = 0
    while (total < target) {
      seed = (seed * 1103515245 + 12345) % 2147483648
      r = int(seed / 65536)
      word = w[1 + r % n]
      k = int(r / n) % 8
      if (k == 0) word = word "_" w[1 + int(r / 7) % n]
      else if (k == 1) word = word int(r / 3) % 100
      else if (k == 2) word = word "_" int(r / 5) % 10
      else if (k == 3) word = int(r / 11) % 1000
      if (seed % 3 == 0) word = word p[1 + int(r / 13) % m]
      line = line (line == "" ? "" : " ") word
      if (length(line) > 68) { print line; total += length(line) + 1; line = "" }
    }
  }' > "$1"
}

echo "qx benchmark: $qx"
echo "workload               wall        throughput         rate  time per unit          memory     instructions"

if wanted passthrough; then
  make_prose "$work/prose.txt" 50000000
  bytes=$(stat -c %s "$work/prose.txt")
  run "cat (reference)" 0 "" "$bytes" cat "$work/prose.txt"
  run "wc -l (reference)" 0 "" "$bytes" wc -l "$work/prose.txt"
  run "passthrough" 0 "" "$bytes" "$qx" "$work/prose.txt"
  make_code_prose "$work/code.txt" 50000000
  bytes=$(stat -c %s "$work/code.txt")
  run "wc -l code-like (ref.)" 0 "" "$bytes" wc -l "$work/code.txt"
  run "passthrough code-like" 0 "" "$bytes" "$qx" "$work/code.txt"
fi

if wanted calls; then
  {
    echo "define(\`f', \`[\$1|\$2]')dnl"
    awk 'BEGIN { for (i = 0; i < 1000000; i++) print "f(alpha, beta)" }'
  } > "$work/calls.qx"
  run "two-arg calls" 1000000 call "$(stat -c %s "$work/calls.qx")" "$qx" "$work/calls.qx"
  # Two one-letter arguments joined: the expansion ends in a word, made
  # where the two meet.
  {
    echo "define(\`f', \`\$1\$2')dnl"
    awk 'BEGIN { for (i = 0; i < 1000000; i++) print "f(a,b)" }'
  } > "$work/calls-ab.qx"
  run "f(a,b) \$1\$2" 1000000 call "$(stat -c %s "$work/calls-ab.qx")" "$qx" "$work/calls-ab.qx"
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

if wanted regex; then
  # Many short calls as a definition library makes them: a few short
  # expressions again and again on short texts.
  awk -v q="'" 'BEGIN {
    e[0] = "^[a-z_][a-z0-9_]*$"; e[1] = "\\([^,]*\\),\\(.*\\)"; e[2] = "[.]";
    e[3] = "^ *\\(.*[^ ]\\) *$"; e[4] = "\\<\\(get\\|set\\)_"
    t[0] = "alpha_beta9"; t[1] = "first, second, third"; t[2] = "file.name.ext";
    t[3] = "  padded words  "; t[4] = "call get_value here"
    for (i = 0; i < 100000; i++) {
      k = i % 5
      if (i % 2) print "patsubst(`" t[k] q ", `" e[k] q ", `<\\&>" q ")"
      else print "regexp(`" t[k] q ", `" e[k] q ")"
    }
  }' > "$work/regex-short.qx"
  run "regex short calls" 100000 call "$(stat -c %s "$work/regex-short.qx")" "$qx" "$work/regex-short.qx"
  # patsubst over a long text with frequent matches: 1 MB of words, every
  # word wrapped.
  awk -v q="'" 'BEGIN {
    printf "define(`T'"'"', `"
    for (i = 0; i < 100000; i++) printf "word%d ", i % 997
    print q ")dnl"
    print "len(patsubst(T, `\\<\\([a-z]+\\)\\([0-9]*\\)" q ", `\\2-\\1" q "))"
  }' > "$work/regex-long.qx"
  run "patsubst long text" 0 "" "$(stat -c %s "$work/regex-long.qx")" "$qx" "$work/regex-long.qx"
  # The expression that makes a backtracking search quadratic, on 40,000
  # and 1,000,000 bytes without a match.
  for n in 40000 1000000; do
    awk -v n=$n -v q="'" 'BEGIN { printf "regexp(`"; for (i = 0; i < n; i++) printf "a"; print q ", `\\(a\\|aa\\)*c" q ")" }' > "$work/regex-$n.qx"
    run "regexp (a|aa)*c, $n bytes" 0 "" "$n" "$qx" "$work/regex-$n.qx"
  done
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

if wanted diversions; then
  # 30,000 diversions of one line each, most of them spilled to files, then
  # brought back in order.
  awk 'BEGIN { for (i = 1; i <= 30000; i++) printf "divert(%d)some text for diversion number %d, padded out a little further\n", i, i; print "divert(0)undivert" }' > "$work/diversions.qx"
  run "30000 diversions" 30000 diversion 0 "$qx" "$work/diversions.qx"
  # 200 bytes into each of N diversions, then all undiverted: the cost of
  # one diversion should not grow with their number, spilled or not.
  for n in 1000 10000 20000 100000; do
    awk -v n=$n 'BEGIN { for (i = 1; i <= n; i++) printf "divert(%d)%0199d\n", i, i; print "divert(0)undivert" }' > "$work/many.qx"
    run "$n x 200 bytes" "$n" diversion 0 "$qx" "$work/many.qx"
  done
fi

if wanted digits; then
  # Expansions that are long runs of digits, each longer than the output
  # buffer: 200 of 65,000 digits.
  awk -v q="'" 'BEGIN { for (i = 0; i < 200; i++) print "format(`%065000d" q ", " i ")" }' > "$work/digits.qx"
  run "digit runs" 200 run 13000200 "$qx" "$work/digits.qx"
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

if wanted library; then
  # A definition library of 10,000 macros, about 6 MB, a third of it ##
  # documentation blocks, wrapped in divert(-1) ... divert(0)dnl so that
  # the comments and newlines vanish; the bodies are quoted text with
  # quoted strings nested in them.  A small module uses 300 of the macros,
  # each three times.
  awk -v q="'" 'BEGIN {
    print "divert(-1)"
    print "## The catalogue library: one macro per item, each rendering a row."
    split("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu", w, " ")
    seed = 4242
    for (i = 0; i < 10000; i++) {
      name = sprintf("lib_item%05d", i)
      printf "##\n## %s: renders catalogue item %d as a table row, with the label\n", name, i
      printf "## in $1 and the value in $2; commas, (parentheses) and words in the\n"
      printf "## quoted parts survive the rescan unchanged. See also the index.\n##\n"
      body = ""
      for (k = 0; k < 6; k++) {
        seed = (seed * 1103515245 + 12345) % 2147483648
        a = w[1 + int(seed / 65536) % 26]; b = w[1 + int(seed / 16) % 26]
        body = body sprintf("<td class=\"%s-%d\">`%s, %s (%d)%s</td>", a, k, a, b, i + k, q)
      }
      printf "define(`%s%s, `<tr id=\"item%05d\"><th>`$1%s</th><td>$2</td>%s\n  <td>`the end of row %d, for now%s</td></tr>%s)\n", name, q, i, q, body, i, q, q
    }
    print "divert(0)dnl"
  }' > "$work/lib.qx"
  awk 'BEGIN {
    print "Catalogue extract"
    for (r = 0; r < 3; r++)
      for (k = 0; k < 300; k++)
        printf "lib_item%05d(`label %d'"'"', %d)\n", (k * 7919) % 10000, k, r * 300 + k
  }' > "$work/module.qx"
  # Ten runs, as for ten modules; the time per unit is that of one run.
  bytes=$((10 * ($(stat -c %s "$work/lib.qx") + $(stat -c %s "$work/module.qx"))))
  run "library" 10 module "$bytes" bash -c "$repeat" - 10 "$qx" "$work/lib.qx" "$work/module.qx"
  run "library -s" 10 module "$bytes" bash -c "$repeat" - 10 "$qx" -s "$work/lib.qx" "$work/module.qx"
fi

# names_input FILE N: defines N distinct names, then calls each once, in
# another order than defined.
names_input() {
  awk -v n="$2" -v q="'" 'BEGIN {
    for (i = 0; i < n; i++) printf "define(`n%07d%s, `v%s)dnl\n", i, q, q
    for (i = 0; i < n; i++) printf "n%07d\n", (i * 7919) % n
  }' > "$1"
}

if wanted names; then
  names_input "$work/names-small.qx" 10000
  run "10000 names" 10000 name 0 "$qx" "$work/names-small.qx"
  names_input "$work/names-big.qx" "$big_names"
  run "$big_names names" "$big_names" name 0 "$qx" "$work/names-big.qx"
fi

if wanted table; then
  # A table of 25,000 rows of four cells, printed by nested for loops made
  # of ifelse, eval, define and incr: 1,300,006 macro calls (as counted by
  # the trace of -dt).
  cat > "$work/table.qx" <<'QX'
define(`for', `ifelse(eval(`$2 <= $3'), `1', `define(`$1', `$2')$4`'for(`$1', incr($2), `$3', `$4')')')dnl
for(`row', 1, 25000, `for(`col', 1, 4, `ifelse(eval(col % 2), 0, `[eval(row * col)]', `(eval(row + col))')')
')dnl
QX
  run "table loop" 1300006 call 0 "$qx" "$work/table.qx"
fi

if wanted walk; then
  # A list of N items walked by shift($@) recursion, with the recursive call
  # last (tail) or followed by text (non-tail, so that every level stays on
  # the input stack).
  for n in 1000 10000 100000; do
    for form in tail non-tail; do
      {
        if [ $form = tail ]; then
          echo "define(\`walk', \`ifelse(\`\$#', \`1', \`', \`[\$1]walk(shift(\$@))')')dnl"
        else
          echo "define(\`walk', \`ifelse(\`\$#', \`1', \`', \`walk(shift(\$@))[\$1]')')dnl"
        fi
        awk -v n="$n" 'BEGIN { printf "walk("; for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? "," : ""), i; print ")" }'
      } > "$work/walk.qx"
      run "walk $n $form" "$n" item 0 "$qx" "$work/walk.qx"
    done
  done
fi

if wanted profile; then
  # What the profiler costs: call-heavy runs plain, with --profile and with
  # --time-trace (at its default granularity).  Measured on x86-64 (the
  # time-stamp counter), CPU time, a median of 11 runs each: two-argument
  # calls 27.0 / 42.8 / 43.1 ms (1.59x, 1.60x), recursive rescan 12.4 /
  # 17.3 / 17.2 ms (1.40x), table loop 65.0 / 92.5 / 92.2 ms (1.42x),
  # ifelse/define/shift 29.9 / 42.2 / 42.0 ms (1.41x); a 3,000-check
  # configure-style library (a short run, where starting costs tell) 4.1 /
  # 8.0 / 8.3 ms.
  {
    echo "define(\`f', \`[\$1|\$2]')dnl"
    awk 'BEGIN { for (i = 0; i < 1000000; i++) print "f(alpha, beta)" }'
  } > "$work/calls.qx"
  cat > "$work/table.qx" <<'QX'
define(`for', `ifelse(eval(`$2 <= $3'), `1', `define(`$1', `$2')$4`'for(`$1', incr($2), `$3', `$4')')')dnl
for(`row', 1, 25000, `for(`col', 1, 4, `ifelse(eval(col % 2), 0, `[eval(row * col)]', `(eval(row + col))')')
')dnl
QX
  bash "$(dirname "$0")/../tests/make_configure_library.sh" "$work" 3000
  for w in calls table; do
    run "$w" 0 "" 0 "$qx" "$work/$w.qx"
    run "$w --profile" 0 "" 0 "$qx" --profile="$work/p.txt" "$work/$w.qx"
    run "$w --time-trace" 0 "" 0 "$qx" --time-trace="$work/t.json" "$work/$w.qx"
  done
  run "configure" 0 "" 0 "$qx" "$work/conf.qx" "$work/configure.qx"
  run "configure --profile" 0 "" 0 "$qx" --profile="$work/p.txt" "$work/conf.qx" "$work/configure.qx"
  run "configure --time-trace" 0 "" 0 "$qx" --time-trace="$work/t.json" "$work/conf.qx" "$work/configure.qx"
fi
