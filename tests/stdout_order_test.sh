#!/bin/bash
# The order of bytes on standard output and standard error when both go to
# one file or one pipe: output written before a message, a child's output,
# a trace line written to standard output or the end of the run reaches the
# file before it, however much output is held in the buffers.  Each case
# writes several output blocks of text before the event.
#
# Usage: stdout_order_test.sh PATH/TO/qx

set -u
export LC_ALL=C

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx" >&2
  exit 2
fi
QX=$1

WORK=$(mktemp -d) || exit 2
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 2

passed=0
failed=0

# The macro r(N) writes the lines N, N-1, ..., 1 of `lines'.
define_r="define(\`r', \`ifelse(\$1, 0, \`', \`line \$1 of the text that fills more than one block
r(decr(\$1))')')dnl"
lines() {
  local i
  for ((i = $1; i >= 1; i--)); do echo "line $i of the text that fills more than one block"; done
}

# check NAME PROGRAM EXPECTED [OPTION...]: runs PROGRAM with both streams
# to one file and through one pipe; both must hold EXPECTED and the status
# line "status 0" (or the status the program ends with).
check() {
  local name=$1 program=$2 expected=$3
  shift 3
  printf '%s' "$program" >prog.qx
  printf '%s' "$expected" >expected
  "$QX" "$@" prog.qx >got.file 2>&1
  echo "status $?" >>got.file
  "$QX" "$@" prog.qx 2>&1 | cat >got.pipe
  echo "status ${PIPESTATUS[0]}" >>got.pipe
  local how ok=1
  for how in file pipe; do
    if ! cmp -s expected "got.$how"; then
      echo "FAIL $name ($how):" >&2
      diff expected "got.$how" | head -n 10 >&2
      ok=0
    fi
  done
  if [ $ok -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

check "errprint after output" "$define_r
r(300)errprint(\`message
')r(2)" "$(lines 300)
message
$(lines 2)
status 0
"

# Plain text read from the file in long runs, written without a copy.
check "errprint after long plain runs" "$(lines 4000)
errprint(\`message
')$(lines 3000)
eval(1/0)end" "$(lines 4000)
message
$(lines 3000)
$QX:prog.qx:7002: divide by zero in eval: 1/0
endstatus 0
"

check "error message after output" "$define_r
r(300)eval(1/0)r(2)" "$(lines 300)
$QX:prog.qx:3: divide by zero in eval: 1/0
$(lines 2)
status 0
"

check "child output after output" "$define_r
r(300)syscmd(\`echo child')r(2)esyscmd(\`echo captured')r(1)" "$(lines 300)
child
$(lines 2)
captured
$(lines 1)
status 0
"

check "trace lines on standard output" "$define_r
define(\`x', \`X')debugfile(\`/dev/stdout')traceon(\`x')dnl
r(300)x
r(2)x
debugfile()r(1)" "$(lines 300)
qxtrace: -1- x
X
$(lines 2)
qxtrace: -1- x
X
$(lines 1)
status 0
"

check "trace lines on standard error, the same file" "$define_r
define(\`x', \`X')traceon(\`x')dnl
r(300)x
r(2)x
r(1)" "$(lines 300)
qxtrace: -1- x
X
$(lines 2)
qxtrace: -1- x
X
$(lines 1)
status 0
"

check "output of a diversion, then qxexit" "$define_r
divert(1)r(150)divert(0)r(200)undivert(1)errprint(\`after
')qxexit(3)" "$(lines 200)
$(lines 150)
after
status 3
"

check "sync lines" "$(lines 300)
errprint(\`message')
end
" "#line 1 \"prog.qx\"
$(lines 300)
message
end
status 0
" -s

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
