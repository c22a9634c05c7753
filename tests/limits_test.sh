#!/bin/bash
# The limits attacked where a case file cannot reach: time limits under a
# parent that blocked or ignored their signals, runs blocked in a system
# call (a fifo that never opens, a pipe that never brings input, a full
# pipe), the hard limits that nothing in the process can raise, and the
# kernel's kill behind the wall-clock limit, the output limit counting
# every byte written, messages and traces included, and the spill file
# bounded on disk, with or without hole punching, and by --max-memory.
# Every run that a limit ends has spilled a diversion: its spill directory
# must be gone.
#
# Usage: limits_test.sh PATH/TO/qx PATH/TO/adverse_start

set -u
export LC_ALL=C

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 PATH/TO/qx PATH/TO/adverse_start" >&2
  exit 2
fi
QX=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
START=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")

WORK=$(mktemp -d) || exit 2
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  exec 5>&- 6>&-
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 2

failed=0
fail() {
  echo "FAIL $*" >&2
  failed=1
}

# No run here may take long: a limit that does not hold would hang the
# test, so each one is stopped after this many seconds and fails.
guard=30

# fill.qx fills diversion 1 beyond the memory budget (600 lines of 1000
# bytes), so that a spill file and its directory exist when a limit strikes.
line=$(printf '%01000d' 0)
printf '%s\n' 'define(`fill'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `'"$line"'
fill(decr(`$1'"'"'))'"'"')'"'"')divert(1)fill(600)divert(0)dnl' >fill.qx
printf '%s\n' 'define(`a'"'"', `a'"'"')a' >loop.qx
printf '%s\n' 'define(`a'"'"', `errprint(`flood flood flood flood
'"'"')a'"'"')a' >errflood.qx
# Three fifos: one that nobody opens for writing, one that the test holds
# open and never writes to, one that it holds open and never reads.
mkfifo nowriter quiet full
exec 6<>quiet 5<>full

# ---------------------------------------------------------------- time limits
# Each case: a name, the parent's doings (adverse_start's options), the
# limit, where the standard input comes from, the input files after
# fill.qx, and the message.  A file that --output names is never written.
cases=(
  "cpu, XCPU blocked|-b XCPU|--max-time=1|/dev/null|loop.qx|processor time limit of 1 s exceeded"
  "cpu, XCPU ignored|-i XCPU|--max-time=1|/dev/null|loop.qx|processor time limit of 1 s exceeded"
  "cpu, XCPU blocked and ignored|-b XCPU -i XCPU|--max-time=1|/dev/null|loop.qx|processor time limit of 1 s exceeded"
  "wall, busy, ALRM blocked and ignored|-b ALRM -i ALRM|--max-wall-time=1|/dev/null|loop.qx|wall-clock time limit of 1 s exceeded"
  "wall, a fifo that never opens|-b ALRM|--max-wall-time=1|/dev/null|nowriter|wall-clock time limit of 1 s exceeded"
  "wall, input that never comes, sandbox|-i ALRM|--sandbox --max-wall-time=1|quiet|-|wall-clock time limit of 1 s exceeded"
  "wall before cpu, waiting|-b XCPU -b ALRM|--max-time=1 --max-wall-time=2|quiet|-|wall-clock time limit of 2 s exceeded"
  "wall, sandboxed run that replaces a file|-b ALRM|--sandbox --max-wall-time=1 --output=written|quiet|-|wall-clock time limit of 1 s exceeded"
  "cpu, sandboxed run that replaces a file|-b XCPU|--sandbox --max-time=1 --output=written|/dev/null|loop.qx|processor time limit of 1 s exceeded"
  "cpu before wall, busy|-b XCPU -b ALRM|--max-time=1 --max-wall-time=20|/dev/null|loop.qx|processor time limit of 1 s exceeded"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name parent limits input files want <<<"$c"
  rm -rf tmp && mkdir tmp
  # shellcheck disable=SC2086
  TMPDIR=$WORK/tmp timeout -s KILL $guard "$START" $parent -- \
    "$QX" $limits fill.qx $files <"$input" >out 2>err
  status=$?
  [ "$status" = 1 ] || fail "$name: status $status"
  [ "$(cat err)" = "$QX: $want" ] || fail "$name: stderr: $(head -c 300 err)"
  [ -z "$(ls -A tmp)" ] || fail "$name: left in TMPDIR: $(ls -A tmp)"
  [ -e written ] && fail "$name: the --output file was written"
done

# ---------------------------------------------------------------- hard limits
# A run under the limits holds them as hard limits too, so that nothing in
# the process can raise them: memory exactly, processor time with the
# kernel's kill two seconds above.  Seen from outside while the run waits.
# (The sanitizers need more address space than any memory limit allows.)
memory=(--max-memory=256M)
want_as="268435456 268435456"
if [ "${QX_SANITIZED:-0}" = 1 ]; then
  memory=()
  want_as="unlimited unlimited"
fi
if [ -r /proc/self/limits ]; then
  for mode in "" --sandbox; do
    "$QX" $mode --max-time=3 "${memory[@]}" <quiet >/dev/null 2>&1 &
    pid=$!
    PIDS+=("$pid")
    seen=
    for _ in $(seq 1 100); do
      seen=$(awk '/^Max cpu time/ { print "cpu", $4, $5 } /^Max address space/ { print "as", $4, $5 }' \
        "/proc/$pid/limits" 2>/dev/null | tr '\n' ' ')
      case $seen in *"cpu 3 5"*) break ;; esac
      sleep 0.05
    done
    [ "$seen" = "cpu 3 5 as $want_as " ] ||
      fail "hard limits ${mode:-without the sandbox}: /proc shows '$seen'"
    kill "$pid"
    wait "$pid" 2>/dev/null
  done
fi

# ---------------------------------------------------------------- backstop
# Standard error is a fifo that the test holds open and never reads:
# errprint fills it and qx blocks in write, and so would the message of
# the wall-clock limit.  The clean-up comes first, then the kernel's kill
# ends the process two seconds after the limit.
rm -rf tmp && mkdir tmp
# (In a subshell of its own, whose report of the kill goes nowhere.)
(
  TMPDIR=$WORK/tmp timeout -s KILL $guard "$QX" --max-wall-time=1 fill.qx errflood.qx \
    </dev/null >/dev/null 2>full
  exit $?
) 2>/dev/null
status=$?
[ "$status" = 137 ] || fail "backstop: status $status, expected death by SIGKILL"
[ -z "$(ls -A tmp)" ] || fail "backstop: left in TMPDIR: $(ls -A tmp)"

# ---------------------------------------------------------------- every byte
# Messages, debug and trace text count against --max-output with the
# output itself, whichever files they share: standard error on standard
# output's file (2>&1, where the debug stream becomes standard output),
# separate files, or a debug file of its own.  Each flood writes for ever
# without the limit (the file size limit stops a run that escapes it).
# Together the files hold at most the limit and the message naming it.
printf '%s\n' 'traceon(`a'"'"')define(`a'"'"', `a'"'"')a' >trace.qx
printf '%s\n' 'define(`a'"'"', `dumpdef(`a'"'"')a'"'"')a' >dumpdef.qx
printf '%s\n' 'define(`a'"'"', `include(`missing'"'"')a'"'"')a' >include.qx
printf '%s\n' 'define(`a'"'"', `x errprint(`flood
'"'"')a'"'"')a' >mixed.qx
message="$QX: output limit of 10 KiB exceeded"
for prog in errflood trace dumpdef include mixed; do
  for mode in shared separate debugfile; do
    name="$prog, $mode"
    rm -f out err dbg
    args=(--sandbox --max-output=10K)
    [ $mode = debugfile ] && args+=(--debugfile=dbg)
    (
      ulimit -f 2048
      case $mode in
        shared) exec timeout -s KILL $guard "$QX" "${args[@]}" $prog.qx </dev/null >out 2>&1 ;;
        *) exec timeout -s KILL $guard "$QX" "${args[@]}" $prog.qx </dev/null >out 2>err ;;
      esac
    ) 2>/dev/null
    status=$?
    [ "$status" = 1 ] || fail "$name: status $status"
    last=err
    [ $mode = shared ] && last=out
    [ "$(tail -c $((${#message} + 1)) $last)" = "$message" ] ||
      fail "$name: $last ends in '$(tail -c 100 $last)'"
    total=$(cat out err dbg 2>/dev/null | wc -c)
    [ "$total" -le $((10240 + ${#message} + 1)) ] || fail "$name: $total bytes written"
    [ "$total" -ge 8192 ] || fail "$name: only $total bytes written"
  done
done

# ---------------------------------------------------------------- spill file
# A diversion of 1 MiB moved back and forth between two diversions that
# already hold a byte, 100 times: every move copies it and frees the old
# copy, while a third spilled diversion of 600 KiB gets a line after every
# move, its pieces strewn among the copies.  After each move a child reads
# the spill file's allocated blocks and size through /proc; the file must
# hold at most about twice the most text live at once plus 1 MiB (while a
# text is copied both copies are live, and the file keeps its size after a
# copy is freed until it grows again), with hole punching and without it
# (fallocate failing), and the output must be the text with the bytes of
# every move in front, then the third diversion whole.
if [ -d /proc/self/fd ]; then
  printf '%s\n' 'define(`line'"'"', `'"$(printf '%0256d' 0)"'
'"'"')define(`fill'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `line`'"'"'fill(decr(`$1'"'"'))'"'"')'"'"')dnl
define(`measure'"'"', `syscmd(`for f in /proc/$PPID/fd/*; do case $(readlink $f) in *"(deleted)") stat -L -c "%b %s" $f;; esac; done >&2'"'"')'"'"')dnl
define(`move'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `divert(2)x`'"'"'undivert(1)divert(3)line`'"'"'divert(-1)measure`'"'"'divert(1)y`'"'"'undivert(2)divert(3)line`'"'"'divert(-1)measure`'"'"'move(decr(`$1'"'"'))'"'"')'"'"')dnl
divert(3)fill(2400)divert(1)fill(4096)divert(-1)move(100)divert(0)undivert(1)undivert(3)dnl' >move.qx
  {
    for _ in $(seq 1 100); do printf yx; done
    for _ in $(seq 1 6696); do printf '%0256d\n' 0; done
  } >move.want
  for punch in "" -p; do
    name="spill file moved back and forth${punch:+, no hole punching}"
    rm -rf tmp && mkdir tmp
    TMPDIR=$WORK/tmp timeout -s KILL $guard "$START" $punch -- "$QX" move.qx >out 2>sizes
    status=$?
    if [ "$status" = 77 ]; then
      echo "$name: skipped, fallocate cannot be made to fail here"
      continue
    fi
    [ "$status" = 0 ] || fail "$name: status $status: $(grep -v '^[0-9]' sizes | head -3)"
    cmp -s out move.want || fail "$name: output differs"
    [ "$(wc -l <sizes)" = 200 ] || fail "$name: $(wc -l <sizes) sizes seen, not 200"
    read -r blocks size <<<"$(awk '$1 * 512 > b { b = $1 * 512 } $2 > s { s = $2 } END { print b + 0, s + 0 }' sizes)"
    bound=$((6 << 20))
    [ "$blocks" -le $bound ] || fail "$name: $blocks bytes allocated"
    [ "$size" -le $bound ] || fail "$name: $size bytes long"
    [ -z "$(ls -A tmp)" ] || fail "$name: left in TMPDIR: $(ls -A tmp)"
  done
fi

# Spilled text counts against --max-memory: the spill file may not grow
# beyond it (a tmpfs TMPDIR holds it in memory), though the process itself
# needs a few MiB.  77 MB diverted under 64 MiB ends the run; 38 MB does
# not.
if [ "${QX_SANITIZED:-0}" = 0 ]; then
  for lines in 300000 150000; do
    printf '%s\n' 'define(`fill'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `'"$(printf '%0256d' 0)"'
fill(decr(`$1'"'"'))'"'"')'"'"')divert(1)fill('$lines')divert(-1)undivert(1)' >big.qx
    rm -rf tmp && mkdir tmp
    TMPDIR=$WORK/tmp timeout -s KILL $guard "$QX" --max-memory=64M big.qx </dev/null >out 2>err
    status=$?
    if [ $lines = 300000 ]; then
      [ "$status" = 1 ] || fail "spill over the memory limit: status $status"
      [ "$(cat err)" = "$QX: memory limit of 64 MiB exceeded" ] ||
        fail "spill over the memory limit: stderr: $(head -c 300 err)"
    else
      [ "$status" = 0 ] || fail "spill within the memory limit: status $status: $(head -c 300 err)"
    fi
    [ -z "$(ls -A tmp)" ] || fail "spill and the memory limit: left in TMPDIR: $(ls -A tmp)"
  done
fi

[ "$failed" = 0 ] && echo "limits: every check passed"
[ "$failed" = 0 ]
