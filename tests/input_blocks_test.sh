#!/bin/bash
# Long inputs: quoted strings and comments whose delimiters straddle the
# boundary between two blocks of a file buffer (64 KiB), and plain text long
# enough to fill the output buffer and a diversion many times, with and
# without sync lines.  Outputs and line numbers must match the expected
# bytes exactly.
#
# Usage: input_blocks_test.sh PATH/TO/qx

set -u
export LC_ALL=C

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx" >&2
  exit 2
fi
QX=$(realpath "$1")

WORK=$(mktemp -d) || exit 2
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 2

passed=0
failed=0

# check NAME EXPECTED-FILE ARGS...: runs qx with ARGS, compares stdout.
check() {
  local name=$1 expected=$2
  shift 2
  if "$QX" "$@" >out 2>err && cmp -s out "$expected" && [ ! -s err ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name"
    cmp out "$expected" | head -n 3
    head -n 3 err
  fi
}

block=65536

# 1. Delimiters across the block boundary.  A header line, plain filler
# lines, then the construct, placed so that its start moves over the
# boundary one byte at a time.
header="changequote(\`<<', \`>>')changecom(\`/*', \`*/')dnl"
construct='<<in the
quote>> __line__ /* a
comment */ __line__ `x'"'"' # c
<<a<<b>>>> /**/ end
'
for shift in $(seq 0 40); do
  # filler: lines of "ab cd", then spaces, up to block - 20 + shift bytes
  # after the header.
  size=$((block - 20 + shift - ${#header} - 1))
  lines=$((size / 6))
  {
    printf '%s\n' "$header"
    for ((i = 0; i < lines; i++)); do printf 'ab cd\n'; done
    printf '%*s\n' $((size - lines * 6 - 1)) ''
  } > filler
  cat filler > in.qx
  printf '%s' "$construct" >> in.qx
  first=$((lines + 3))  # the line where the construct starts
  {
    tail -n +2 filler
    printf 'in the\nquote %d /* a\ncomment */ %d `x'"'"' # c\na<<b>> /**/ end\n' \
      $((first + 1)) $((first + 2))
  } > expected
  check "delimiters across the block boundary, shift $shift" expected in.qx
  { printf '#line 2 "in.qx"\n'; cat expected; } > expected-s
  check "delimiters across the block boundary under -s, shift $shift" expected-s -s in.qx
done

# A quoted string and a comment that span whole blocks.
{
  printf '`'
  for ((i = 0; i < 30000; i++)); do printf 'line %d\n' $i; done
  printf "' __line__ #"
  for ((i = 0; i < 30000; i++)); do printf 'c'; done
  printf '\n__line__\n'
} > long.qx
{
  for ((i = 0; i < 30000; i++)); do printf 'line %d\n' $i; done
  printf ' 30001 #'
  for ((i = 0; i < 30000; i++)); do printf 'c'; done
  printf '\n30002\n'
} > expected
check "a quoted string and a comment over several blocks" expected long.qx
{ printf '#line 1 "long.qx"\n'; cat expected; } > expected-s
check "a quoted string and a comment over several blocks under -s" expected-s -s long.qx

# 2. Plain text with sync lines: 40,000 lines, every seventh starting with a
# call that expands to two lines, written to standard output or to a
# diversion that outgrows memory and moves to a spill file.
awk -v q="'" 'BEGIN {
  print "define(`x" q ", `a"
  print "b" q ")dnl"
  for (i = 3; i < 40003; i++) {
    if (i % 7 == 0) printf "x text of line %d, (with) punctuation.\n", i
    else printf "plain text of line %d, (with) punctuation.\n", i
  }
}' > sync.qx
awk 'BEGIN {
  print "#line 3 \"sync.qx\""
  for (i = 3; i < 40003; i++) {
    if (i % 7 == 0) printf "a\n#line %d\nb text of line %d, (with) punctuation.\n", i, i
    else printf "plain text of line %d, (with) punctuation.\n", i
  }
}' > expected
check "sync lines in long plain text" expected -s sync.qx
{ printf 'divert(1)dnl\n'; cat sync.qx; printf 'divert(0)dnl\nundivert(1)dnl\n'; } > sync-div.qx
awk 'BEGIN {
  print "#line 4 \"sync-div.qx\""
  for (i = 3; i < 40003; i++) {
    if (i % 7 == 0) printf "a\n#line %d\nb text of line %d, (with) punctuation.\n", i + 1, i
    else printf "plain text of line %d, (with) punctuation.\n", i
  }
}' > expected
TMPDIR=$WORK check "sync lines in long plain text held in a diversion" expected -s sync-div.qx

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
