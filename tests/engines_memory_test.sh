#!/bin/bash
# The memory the two engines need for inputs whose expansion grows without
# end: each input runs under the same address-space limit through qx and
# through qx-plain until memory is exhausted, and the fast engine must get
# at least as far as the plain one.  An engine that keeps more per level of
# the recursion (an argument arena that leaves the memory of every call
# behind, say) gets less far, the more so the higher the limit; so each
# input runs under two limits.
#
# The fast engine holds a few blocks of 4 KB of its own (its output buffer,
# the expansion of direct calls), and the heap grows in steps of about
# 1 MB, the last of which may fail for one engine and not for the other
# as the sizes of the two programs have it: a shortfall of at most 1 % is
# allowed (an engine that keeps the memory of every level falls short by a
# fifth and more).
#
# Usage: engines_memory_test.sh PATH/TO/qx PATH/TO/qx-plain
#
# The sanitizers reserve far more address space than the limits allow:
# the check skips itself when QX_SANITIZED=1 or when qx cannot start under
# the smaller limit.

set -u
export LC_ALL=C

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 PATH/TO/qx PATH/TO/qx-plain" >&2
  exit 2
fi
QX=$1
PLAIN=$2

WORK=$(mktemp -d) || exit 2
trap 'rm -rf "$WORK"' EXIT

limits="262144 393216"
if [ "${QX_SANITIZED:-0}" = 1 ] ||
  ! (ulimit -v 262144 && exec "$QX" </dev/null >/dev/null 2>&1) 2>/dev/null; then
  echo "skipped: no address-space limit for this build"
  exit 0
fi

failures=0

# check NAME OPTIONS: runs $WORK/NAME.qx through both engines under each
# limit.
check() {
  local name=$1 options=$2 limit
  for limit in $limits; do
    local bytes=() status=() engine
    for engine in "$QX" "$PLAIN"; do
      # shellcheck disable=SC2086
      (ulimit -v "$limit" && exec "$engine" $options "$WORK/$name.qx" >"$WORK/out" 2>"$WORK/err")
      status+=("$?")
      bytes+=("$(wc -c <"$WORK/out")")
      if ! grep -q 'memory exhausted' "$WORK/err"; then
        echo "FAIL $name under $limit KB: $engine did not run out of memory: $(head -c 200 "$WORK/err")"
        failures=$((failures + 1))
      fi
    done
    if [ "${status[0]}" != 1 ] || [ "${status[1]}" != 1 ]; then
      echo "FAIL $name under $limit KB: statuses ${status[0]} (qx) and ${status[1]} (qx-plain), not 1"
      failures=$((failures + 1))
    fi
    # fast >= plain - plain / 100
    if [ $((bytes[0] * 100)) -lt $((bytes[1] * 99)) ]; then
      echo "FAIL $name under $limit KB: qx wrote ${bytes[0]} bytes before memory ran out, qx-plain ${bytes[1]}"
      failures=$((failures + 1))
    else
      echo "ok $name under $limit KB: qx ${bytes[0]} bytes, qx-plain ${bytes[1]}"
    fi
  done
}

# Each level pushes the rest of the one before: a record and a few bytes.
printf '%s' "define(\`a', \`x(a)')a" >"$WORK/pushed.qx"
check pushed "-L 200"

# Each level is called with the argument of the one before and some more,
# a quoted string read into the argument: the texts grow level by level.
printf '%s' "define(\`f', \`L(f(\$fine(\`f', \`L(f(\$1))')1))')f(1)" >"$WORK/growing.qx"
check growing "-s -G -L 200"

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
