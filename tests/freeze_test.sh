#!/bin/bash
# Frozen state files end to end: round trips through -F and -R (definitions,
# pushdef stacks, delimiters, diversions in memory and in spill files, the
# current diversion), then a mutation run that feeds thousands of damaged
# frozen files to the reader. Every damaged file must end the run with status
# 0, 1 or 63: never by a signal, a hang or a sanitizer report.
#
# Usage: freeze_test.sh PATH/TO/qx
# QX_FUZZ_RUNS sets the number of damaged files (default 2500), QX_FUZZ_SEED
# the seed of the generator (default 1). Damaged files that fail are copied
# to the directory the script was started from.

set -u
export LC_ALL=C

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx" >&2
  exit 2
fi
case $1 in
  /*) qx=$1 ;;
  *) qx=$PWD/$1 ;;
esac
start_dir=$PWD
runs=${QX_FUZZ_RUNS:-2500}
seed=${QX_FUZZ_SEED:-1}

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-freeze-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2

passed=0
failed=0

fail() {
  failed=$((failed + 1))
  printf 'FAIL: %s\n' "$1"
  shift
  for line in "$@"; do
    printf '    %s\n' "$line"
  done
}

# expect_run NAME EXPECTED_STDOUT INPUT ARGS...: runs qx with INPUT on its
# standard input and ARGS, and wants exactly EXPECTED_STDOUT, nothing on
# standard error and status 0.
expect_run() {
  local name=$1 expected=$2 input=$3
  shift 3
  printf '%s' "$input" | "$qx" "$@" >run.out 2>run.err
  local status=$?
  printf '%s' "$expected" >run.want
  if [ $status -ne 0 ] || [ -s run.err ] || ! cmp -s run.out run.want; then
    fail "$name" "args: $*" "status: $status" "stderr: $(head -c 300 run.err)" \
      "stdout: $(head -c 300 run.out | od -c | head -5)" \
      "wanted: $(head -c 300 run.want | od -c | head -5)"
  else
    passed=$((passed + 1))
  fi
}

# roundtrip NAME FREEZE_INPUT FIRST_STDOUT RELOAD_INPUT RELOAD_STDOUT: freezes
# the state that FREEZE_INPUT builds into NAME.f, then reloads it.
roundtrip() {
  expect_run "$1: freezing run" "$3" "$2" -F "$1.f"
  expect_run "$1: reloaded run" "$5" "$4" -R "$1.f"
}

# ---------------------------------------------------------------- round trips

# Text and builtin definitions, an undefined builtin; trace marks are not
# saved, so the reloaded run traces nothing.
roundtrip definitions \
  "define(\`a', \`A')define(\`ml', \`line1
line2')define(\`def', defn(\`define'))define(\`args', \`[\$1|\$2|\$#]')dnl
undefine(\`len')define(\`empty')traceon(\`a')" \
  "" \
  "a ml def(\`b', \`B')b args(x, y) len(\`abc') [empty]
" \
  "A line1
line2 B [x|y|2] len(abc) []
"

roundtrip stacks \
  "pushdef(\`x', \`1')pushdef(\`x', \`2')pushdef(\`x', \`3')dnl
pushdef(\`y', \`Y')pushdef(\`y', defn(\`divnum'))" \
  "" \
  "x popdef(\`x')x popdef(\`x')x popdef(\`x')x|y popdef(\`y')y popdef(\`y')y
" \
  "3 2 1 x|0 Y y
"

# -D after -R replaces only the top of a reloaded stack; -U removes it all.
expect_run "stacks: -D and -U act on the reloaded state" \
  "9 2|y
" \
  "x popdef(\`x')x|y
" -R stacks.f -D x=9 -U y

roundtrip delimiters \
  "changequote(\`<<', \`>>')changecom(\`/*', \`*/')" \
  "" \
  "<<define>> /* define */ define(<<q>>, <<<<nested>>>>)q # not a comment
" \
  "define /* define */ nested # not a comment
"

expect_run "prefixed: freezing run" "" "qx_define(\`m', \`M')" -P -F prefixed.f
expect_run "prefixed: reloaded run" "M 2 len(ab) define
" "m qx_len(\`ab') len(\`ab') define
" -R prefixed.f

# Diversion 2 is current when the state is saved: text read after reloading
# joins it, between diversions 1 and 3.
roundtrip current-diversion \
  "zero
divert(3)three
divert(1)one
divert(2)two
" \
  "zero
" \
  "more divnum
" \
  "one
two
more 2
three
"

roundtrip discarding-diversion \
  "divert(1)kept
divert(-1)" \
  "" \
  "gone divnum
divert(0)dnl
shown
" \
  "shown
kept
"

# A diversion larger than the memory budget lives in the spill file (the
# one file without a name that qx holds open), both in the freezing run and after reloading; freezing the reloaded state again
# gives the same file. A definition of the same size comes back whole.
awk 'BEGIN { for (i = 1; i <= 9000; i++) printf "x%07d ................................................................\n", i }' >big.txt
big_size=$(wc -c <big.txt)
{
  printf '1\nafter\n%d\n' "$big_size"
  cat big.txt
  printf 'small\nthree\n'
} >big.want
mkdir tmp
list_spills="syscmd(\`readlink /proc/\$PPID/fd/* | grep -c \"(deleted)\"')"
printf '%s' "define(\`bigdef', include(\`big.txt'))divert(2)small
divert(1)include(\`big.txt')divert(3)three
divert(0)$list_spills" | TMPDIR=$work/tmp "$qx" -F spill.f >spill.out 2>spill.err
status=$?
if [ $status -ne 0 ] || [ -s spill.err ] || [ "$(cat spill.out)" != 1 ] ||
  ! grep -q "^D1,$big_size\$" spill.f || ! grep -q '^D0,0$' spill.f; then
  fail "spill: freezing run" "status: $status" "stderr: $(head -c 300 spill.err)" \
    "spill files: $(head -c 300 spill.out)" \
    "D records: $(grep -a '^D' spill.f | tr '\n' ' ')"
else
  passed=$((passed + 1))
fi
printf '%safter\nlen(defn(`bigdef'"'"'))\n' "$list_spills" |
  TMPDIR=$work/tmp "$qx" -R spill.f >spill.out 2>spill.err
status=$?
if [ $status -ne 0 ] || [ -s spill.err ] || ! cmp -s spill.out big.want; then
  fail "spill: reloaded run" "status: $status" "stderr: $(head -c 300 spill.err)" \
    "stdout: $(wc -c <spill.out) bytes, wanted $(wc -c <big.want)"
else
  passed=$((passed + 1))
fi
"$qx" -R spill.f -F spill2.f </dev/null >spill.out 2>spill.err
status=$?
if [ $status -ne 0 ] || [ -s spill.err ] || [ -s spill.out ] || ! cmp -s spill.f spill2.f; then
  fail "spill: freezing the reloaded state again" "status: $status" \
    "stderr: $(head -c 300 spill.err)" "$(cmp spill.f spill2.f 2>&1)"
else
  passed=$((passed + 1))
fi

# ------------------------------------------------------------ damaged files

# Seeds: the valid files written above, one written by hand with comments,
# blank lines, a negative and a zero diversion and an unknown builtin, and
# well-formed files of random records made by the generator itself.
printf '%s' "# comment

V1
# another
Q2,2
<<>>
C2,1
//

T3,5
abcx
y,z
F4,7
fakeunknown
F3,3
dnldnl
D-5,3
abc
D0,4
out

D7,2
ok

" >hand.f
seeds=(definitions.f stacks.f delimiters.f current-diversion.f discarding-diversion.f prefixed.f hand.f)

mkdir mut
# A Park-Miller generator keeps the products exact in awk's doubles, so the
# same seed gives the same files with any awk.
awk -v runs="$runs" -v seed="$seed" '
function rnd(n) { state = (state * 16807) % 2147483647; return state % n }
function chr(b) { return sprintf("%c", b) }
function readfile(name,    line, s) {
  s = ""
  while ((getline line < name) > 0) s = s line "\n"
  close(name)
  return s
}
function digits(    n, s, k) {
  n = 1 + rnd(12); s = ""
  for (k = 0; k < n; k++) s = s rnd(10)
  return s
}
function newcount(c,    k) {
  k = rnd(14)
  if (k == 0) return 0
  if (k == 1) return c + 1
  if (k == 2) return (c > 0 ? c - 1 : 1)
  if (k == 3) return c + 1 + rnd(40)
  if (k == 4) return c * 2
  if (k == 5) return 2147483647
  if (k == 6) return 2147483648
  if (k == 7) return 4294967296
  if (k == 8) return "99999999999999"
  if (k == 9) return ""
  if (k == 10) return "-" (1 + rnd(9))
  if (k == 11) return "-2147483648"
  if (k == 12) return "-2147483649"
  return rnd(1000)
}
# Replaces a count in one record line (or the version) by another value.
function change_count(s,    n, lines, idx, tries, k, i, line, out, head, pair) {
  n = split(s, lines, "\n")
  idx = 0
  for (tries = 0; tries < 20 && idx == 0; tries++) {
    k = 1 + rnd(n)
    if (lines[k] ~ /^[CDFQT]-?[0-9]*,[0-9]*$/ || lines[k] ~ /^V[0-9]*$/) idx = k
  }
  if (idx == 0) return s
  line = lines[idx]
  head = substr(line, 1, 1)
  if (head == "V") {
    lines[idx] = "V" newcount(substr(line, 2) + 0)
  } else {
    split(substr(line, 2), pair, ",")
    if (rnd(2) == 0) pair[1] = newcount(pair[1] + 0)
    else pair[2] = newcount(pair[2] + 0)
    lines[idx] = head pair[1] "," pair[2]
  }
  out = lines[1]
  for (i = 2; i <= n; i++) out = out "\n" lines[i]
  return out
}
function swap_lines(s,    n, lines, a, b, t, i, out) {
  n = split(s, lines, "\n")
  if (n < 3) return s
  a = 1 + rnd(n - 1); b = 1 + rnd(n - 1)
  t = lines[a]; lines[a] = lines[b]; lines[b] = t
  out = lines[1]
  for (i = 2; i <= n; i++) out = out "\n" lines[i]
  return out
}
function mutate(s,    op, L, p, q, specials) {
  L = length(s)
  op = rnd(10)
  p = 1 + rnd(L + 1)
  if (op <= 2) return change_count(s)
  if (op == 3) return substr(s, 1, p - 1) chr(rnd(256)) substr(s, p + 1)
  if (op == 4) return substr(s, 1, rnd(L + 1))
  if (op == 5) return substr(s, 1, p - 1) digits() substr(s, p)
  if (op == 6) return substr(s, 1, p - 1) substr(s, p + 1 + rnd(16))
  if (op == 7) { q = 1 + rnd(L + 1); return substr(s, 1, p - 1) substr(s, q, 1 + rnd(64)) substr(s, p) }
  if (op == 8) {
    specials = "\n,-#VDTFQC09"
    q = 1 + rnd(length(specials) + 1)
    return substr(s, 1, p - 1) (q > length(specials) ? chr(0) : substr(specials, q, 1)) substr(s, p)
  }
  return swap_lines(s)
}
function randstr(maxlen,    n, s, k, pool) {
  pool = "abcxyz_09$#`\x27()[],\n "
  n = rnd(maxlen + 1); s = ""
  for (k = 0; k < n; k++) {
    if (rnd(8) == 0) s = s chr(rnd(256))
    else s = s substr(pool, 1 + rnd(length(pool)), 1)
  }
  return s
}
function record(letter, a, b) {
  return letter length(a) "," length(b) "\n" a b "\n"
}
# A well-formed file of random records: odd names, texts and delimiters,
# builtins known and unknown, diversions of any number.
function random_file(    s, n, k, t, a, b, num) {
  s = (rnd(2) ? "# random\n" : "") "V1\n"
  n = 1 + rnd(12)
  for (k = 0; k < n; k++) {
    t = rnd(6)
    if (t == 0 || t == 1) s = s record("T", randstr(6), randstr(40))
    else if (t == 2) s = s record("F", randstr(4), builtins[1 + rnd(nbuiltins)])
    else if (t == 3) s = s record(rnd(2) ? "Q" : "C", randstr(3), randstr(3))
    else {
      num = rnd(3) ? rnd(12) - 2 : dnums[1 + rnd(ndnums)]
      b = randstr(100)
      s = s "D" num "," length(b) "\n" b "\n"
    }
  }
  return s (rnd(2) ? "# End of frozen state file\n" : "")
}
BEGIN {
  nbuiltins = split("define pushdef divert divnum dnl len undivert qxexit qxwrap changequote changecom placeholder nosuch", builtins, " ")
  builtins[++nbuiltins] = ""
  ndnums = split("-2147483648 -1 0 1 2 1000 2147483646 2147483647", dnums, " ")
  state = seed % 2147483646 + 1
  for (i = 1; i < ARGC; i++) seedtext[i] = readfile(ARGV[i])
  nseeds = ARGC - 1
  ARGC = 1
  for (r = 1; r <= runs; r++) {
    if (rnd(3) == 0) {
      s = random_file()
      m = rnd(2)
    } else {
      s = seedtext[1 + rnd(nseeds)]
      m = 1 + rnd(3)
    }
    for (k = 0; k < m; k++) s = mutate(s)
    name = sprintf("mut/%05d.f", r)
    printf "%s", s > name
    close(name)
  }
}' "${seeds[@]}"

mkdir err
declare -A fuzz_status
for f in mut/*.f; do
  n=${f//[!0-9]/}
  # Half the runs write the reloaded state again, the others emit it.
  if [ $((10#$n % 2)) -eq 0 ]; then
    timeout 20 "$qx" -R "$f" -F refrozen.f </dev/null >/dev/null 2>"err/$n"
  else
    timeout 20 "$qx" -R "$f" </dev/null >/dev/null 2>"err/$n"
  fi
  fuzz_status[$n]=$?
done
declare -A reported
while IFS= read -r e; do
  reported[${e#err/}]=1
done < <(grep -l -a -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'INTERNAL ERROR' err/* 2>/dev/null)

kept=0
fuzz_failed=0
for f in mut/*.f; do
  n=${f//[!0-9]/}
  status=${fuzz_status[$n]}
  if { [ "$status" -ne 0 ] && [ "$status" -ne 1 ] && [ "$status" -ne 63 ]; } || [ -n "${reported[$n]:-}" ]; then
    fuzz_failed=$((fuzz_failed + 1))
    failed=$((failed + 1))
    saved=""
    if [ $kept -lt 10 ]; then
      kept=$((kept + 1))
      saved=$start_dir/freeze_fuzz_failure_$kept.f
      cp "$f" "$saved"
    fi
    if [ $fuzz_failed -le 10 ]; then
      printf 'FAIL: damaged frozen file %s: status %d%s\n' "$f" "$status" "${saved:+, kept as $saved}"
      head -c 400 "err/$n" | sed 's/^/    /'
    fi
  else
    passed=$((passed + 1))
  fi
done
[ $fuzz_failed -gt 10 ] && printf '... %d damaged files failed in all\n' $fuzz_failed

printf '%d passed, %d failed\n' $passed $failed
[ $failed -eq 0 ]
