#!/bin/bash
# The system-call filter of the kernel's wall refuses nothing that qx does
# under --sandbox: every case file and every program and frozen file of the
# fuzz corpora runs under --sandbox in qx-wall with the program's own checks
# on (QX_WALL_CHECKS) and the filter's report (QX_WALL_REPORT), which
# writes the number of each call the filter refuses.  The outputs are not
# compared (many cases do what the sandbox forbids and fail as they should);
# what counts is that no call was refused and no run was killed for a call
# made with SIGSYS blocked.  Skipped where the filter is no allow-list or
# cannot report.
#
# Usage: wall_syscalls_test.sh PATH/TO/run_cases PATH/TO/qx-wall

set -u
export LC_ALL=C

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 PATH/TO/run_cases PATH/TO/qx-wall" >&2
  exit 2
fi
RUN_CASES=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
WALL=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

WORK=$(mktemp -d) || exit 2
trap 'rm -rf "$WORK"' EXIT
export QX_WALL_CHECKS=1 QX_WALL_REPORT=$WORK/refused QX_WALL_DIED=$WORK/died \
  QX_WALL_RUNS=$WORK/runs
: >"$WORK/refused"

first=$(QX_WALL_REPORT=$WORK/probe "$WALL" --sandbox /dev/null 2>&1 | head -1)
case "$first" in
  *allow_list*) ;;
  *)
    echo "wall_syscalls: no allow-list filter here ($first), nothing to check"
    exit 0
    ;;
esac
# The runner's emulator: the program between it and qx-wall, adding
# --sandbox and noting runs killed by SIGSYS.  Kept in a directory without
# spaces, since the runner splits the emulator's command at spaces.
cat >"$WORK/sandboxed" <<'EOF'
#!/bin/sh
program=$1
shift
echo >>"$QX_WALL_RUNS"
"$program" --sandbox "$@"
status=$?
[ "$status" = 159 ] && echo "$*" >>"$QX_WALL_DIED"
exit $status
EOF
chmod +x "$WORK/sandboxed"

# Twice: with Landlock, and without it as on a kernel that lacks it, where
# the filter has more to check.
mkdir -p "$WORK/cwd" "$WORK/tmp"
inputs=0
for landlock in on off; do
  if [ $landlock = off ]; then export QX_WALL_NO_LANDLOCK=1; fi
  for f in "$SRC"/tests/cases/*.txt; do
    "$RUN_CASES" -e "$WORK/sandboxed" "$WALL" "$f" >/dev/null 2>&1
  done
  for f in "$SRC"/fuzz/corpus/program/* "$SRC"/fuzz/corpus/diff/*; do
    (cd "$WORK/cwd" && TMPDIR=$WORK/tmp timeout 10 "$WORK/sandboxed" "$WALL" -L 200 - <"$f" \
      >/dev/null 2>&1)
    inputs=$((inputs + 1))
  done
  for f in "$SRC"/fuzz/corpus/frozen/*; do
    (cd "$WORK/cwd" && TMPDIR=$WORK/tmp timeout 10 "$WORK/sandboxed" "$WALL" -R "$f" /dev/null \
      </dev/null >/dev/null 2>&1)
    inputs=$((inputs + 1))
  done
done
cases=$(($(wc -l <"$WORK/runs") - inputs))

failed=0
if [ "$cases" -lt 1000 ]; then
  echo "FAIL wall_syscalls: only $cases case runs" >&2
  failed=1
fi
if [ -s "$WORK/refused" ]; then
  echo "FAIL wall_syscalls: the filter refused system calls (number: times):" >&2
  sort -n "$WORK/refused" | uniq -c | awk '{ print "  " $2 ": " $1 }' >&2
  failed=1
fi
if [ -s "$WORK/died" ]; then
  echo "FAIL wall_syscalls: runs killed by SIGSYS:" >&2
  head -5 "$WORK/died" >&2
  failed=1
fi
echo "wall_syscalls: $cases case runs and $inputs corpus inputs under the allow-list, with and without Landlock"
exit $failed
