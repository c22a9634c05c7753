#!/bin/bash
# Spill tests of qx: diversions that outgrow the memory budget move to one
# spill file without a name, made in $TMPDIR itself (where the system has
# no such files, in a private directory under it, removed at once). Each run gets a fresh TMPDIR of its own; the output
# must match the expected bytes exactly, and during and after the run
# (normal end, qxexit, fatal error, fatal signal or SIGKILL) TMPDIR must be
# empty.
#
# Usage: spill_test.sh PATH/TO/qx

. "$(dirname "$0")/case_lib.sh"

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx" >&2
  exit 2
fi
QX=$1

qx_scratch
QXPID=
cleanup() {
  [ -n "$QXPID" ] && kill -KILL "$QXPID" 2>/dev/null
  exec 3>&-
}

# begin NAME: starts a case with a fresh, empty TMPDIR in $T.
begin() {
  case_begin "$1"
  T=$WORK/tmp$CASE_NO
  mkdir "$T"
}

finish() {
  case_end
}

# run [QX-ARGS...]: runs qx on $WORK/in with TMPDIR=$T; sets STATUS and
# leaves the output in $WORK/out and $WORK/err.
run() {
  TMPDIR=$T "$QX" "$@" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
  STATUS=$?
}

# expect_out FILE: the output is byte for byte the content of FILE.
expect_out() {
  if ! cmp -s "$1" "$WORK/out"; then
    local line where=
    line=$(cmp "$1" "$WORK/out" 2>/dev/null | sed -n 's/.* line \([0-9]*\).*/\1/p')
    if [ -n "$line" ]; then
      where=" at line $line: expected '$(sed -n "${line}p" "$1")'"
      where="$where, got '$(sed -n "${line}p" "$WORK/out")'"
    fi
    fail "output of $(wc -c <"$WORK/out") bytes differs from the expected $(wc -c <"$1")$where"
  fi
}

# expect_err TEXT: standard error is exactly TEXT (empty by default).
expect_err() {
  local want=${1-}
  if [ "$(cat "$WORK/err")" != "$want" ]; then
    fail "stderr is '$(head -c 300 "$WORK/err")', expected '$want'"
  fi
}

expect_status() {
  if [ "$STATUS" != "$1" ]; then fail "exit status $STATUS, expected $1"; fi
}

# expect_clean: nothing is left in the case's TMPDIR.
expect_clean() {
  if [ -n "$(ls -A "$T" 2>/dev/null)" ]; then
    fail "left behind in TMPDIR: $(cd "$T" && find . | tr '\n' ' ')"
  fi
}

# The blocks of text diverted below: lines of words and digits that name no
# macro, each block with its own word so that misplaced bytes show.
block() { # block WORD FIRST LAST
  seq "$2" "$3" | sed "s/^/$1 /"
}
block big 1 500000 >"$WORK/big"        # about 5 MB
block one 1 31000 >"$WORK/one300"      # about 300000 bytes
block two 1 11000 >"$WORK/two100"      # about 100000 bytes
block mm 1 24000 >"$WORK/m200"         # about 200000 bytes
block bb 1 17000 >"$WORK/b140"         # about 140000 bytes
block pp 1 20000 >"$WORK/p175"         # these two of the same size
block qq 1 20000 >"$WORK/q175"
block three 1 36000 >"$WORK/three400"  # about 420000 bytes
block aa 1 70000 >"$WORK/a600"         # each of these about 600000 bytes
block bb 1 70000 >"$WORK/b600"
block cc 1 70000 >"$WORK/c600"
block dd 1 70000 >"$WORK/d600"
for w in x1 x2 x3 y1 y2 y3 z1; do block "$w" 1 200 >"$WORK/$w"; done

# LIST expands to a line with the number of entries in TMPDIR and the
# words of the big blocks in the spill file, in the order in which they
# were first written there, read by a child process while qx runs (the
# spill file is the one qx holds open that has no name: "(deleted)").
# CHILDFDS expands to the number of such files open in a child process,
# OPEN to the number qx itself holds open, DIRS to the entries in TMPDIR
# and that number (where freed text left in the file may read either way).
PROLOGUE='define(`LIST'"'"', `esyscmd(`echo "dirs=$(ls -A $TMPDIR | wc -l) spilled=$(for f in /proc/$PPID/fd/*; do case $(readlink $f) in *"(deleted)") cat $f;; esac; done | awk "\$ 1 ~ /^[a-z]+\$/ && \$ 2 ~ /^[0-9]+\$/ && !seen[\$ 1]++ { printf \"%s \", \$ 1 }")"'"'"')'"'"')dnl
define(`CHILDFDS'"'"', `esyscmd(`for f in /proc/$$/fd/*; do readlink $f; done 2>/dev/null | grep -c "(deleted)"'"'"')'"'"')dnl
define(`OPEN'"'"', `esyscmd(`echo "open=$(readlink /proc/$PPID/fd/* | grep -c "(deleted)")"'"'"')'"'"')dnl
define(`DIRS'"'"', `esyscmd(`echo "dirs=$(ls -A $TMPDIR | wc -l) open=$(readlink /proc/$PPID/fd/* | grep -c "(deleted)")"'"'"')'"'"')dnl'

# input PART...: builds $WORK/in from the prologue and the parts; a part
# naming a file in $WORK is copied, any other part is a line of input.
input() {
  {
    printf '%s\n' "$PROLOGUE"
    local p
    for p in "$@"; do
      if [ -f "$WORK/$p" ]; then cat "$WORK/$p"; else printf '%s\n' "$p"; fi
    done
  } >"$WORK/in"
}

# expected PART...: builds $WORK/want the same way, without the prologue.
expected() {
  local p
  for p in "$@"; do
    if [ -f "$WORK/$p" ]; then cat "$WORK/$p"; else printf '%s\n' "$p"; fi
  done >"$WORK/want"
}

# ---------------------------------------------------------------- normal runs

begin "a run that never spills creates no directory"
input 'divert(1)dnl' x1 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=' x1
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "a diversion of several MB spills to one file and comes back intact"
input 'divert(1)dnl' big 'divert(0)LIST`'"'"'dnl' 'head'
expected 'dirs=0 spilled=big ' 'head' big
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "spill files are not open in child processes"
input 'divert(1)dnl' a600 'divert(0)CHILDFDS`'"'"'dnl'
expected '0' a600
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "the bigger of two diversions moves to a file, the other stays in memory"
input 'divert(1)dnl' one300 'divert(2)dnl' two100 'divert(0)LIST`'"'"'dnl' \
  'divert(1)dnl' x1 'divert(2)dnl' x2 'divert(1)dnl' y1 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=one ' 'dirs=0 spilled=one ' one300 x1 y1 two100 x2
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "the current diversion moves itself when it holds the most"
input 'divert(1)dnl' two100 'divert(2)dnl' three400 'divert(0)LIST`'"'"'dnl' \
  'divert(1)dnl' x1 'divert(2)dnl' x2 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=three ' 'dirs=0 spilled=three ' two100 x1 three400 x2
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "switching back to spilled diversions appends at their ends"
input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(3)dnl' c600 \
  'divert(0)LIST`'"'"'dnl' \
  'divert(1)dnl' x1 'divert(2)dnl' x2 'divert(3)dnl' x3 \
  'divert(1)dnl' y1 'divert(3)dnl' y3 'divert(2)dnl' y2 'divert(1)dnl' z1
expected 'dirs=0 spilled=aa bb cc ' a600 x1 y1 z1 b600 x2 y2 c600 x3 y3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

# However many diversions are spilled and whichever is written, qx holds
# the one spill file open.
begin "all spilled diversions share one open file"
input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(3)dnl' c600 'divert(4)dnl' d600 \
  'divert(1)dnl' x1 'divert(2)dnl' x2 'divert(3)dnl' x3 'divert(0)OPEN`'"'"'dnl' \
  'divert(3)dnl' y3 'divert(0)OPEN`'"'"'dnl' 'divert(1)dnl' y1 'divert(0)OPEN`'"'"'dnl' \
  'divert(2)dnl' y2 'divert(0)OPEN`'"'"'dnl'
expected 'open=1' 'open=1' 'open=1' 'open=1' \
  a600 x1 y1 b600 x2 y2 c600 x3 y3 d600
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "undivert into an empty diversion takes over a memory buffer"
input 'divert(1)dnl' x1 'divert(3)undivert(1)dnl' x3 'divert(1)dnl' y1 \
  'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=' y1 x1 x3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

# Diversion 1 outgrows its 131072-byte buffer while diversion 2 holds more
# text than diversion 1 is about to: diversion 2 moves, whatever the size
# of the pieces in which plain text is written.
begin "the diversion with the most text moves, not the one being written"
input 'divert(3)dnl' x3 'divert(2)dnl' b140 'divert(1)dnl' m200 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=bb ' m200 b140 x3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "of two diversions holding the same amount the lower number moves"
input 'divert(2)dnl' p175 'divert(1)dnl' q175 'divert(3)dnl' x3 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=qq ' q175 p175 x3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

# The memory budget counts each buffer once: a buffer handed over stays
# counted, one copied out or thrown away stops counting.
begin "a buffer handed over by undivert still counts against the budget"
input 'divert(1)dnl' one300 'divert(2)undivert(1)dnl' two100 'divert(0)LIST`'"'"'dnl' \
  'divert(3)dnl' x3 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=' 'dirs=0 spilled=one two ' one300 two100 x3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "a buffer copied out by undivert no longer counts against the budget"
input 'divert(1)dnl' m200 'divert(2)dnl' x2 'undivert(1)dnl' 'divert(0)LIST`'"'"'dnl' \
  'divert(3)dnl' three400 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=' 'dirs=0 spilled=three ' x2 m200 three400
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "a buffer discarded by undivert no longer counts against the budget"
input 'divert(1)dnl' one300 'divert(-1)undivert(1)dnl' 'divert(2)dnl' three400 \
  'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=' three400
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "undivert into an empty diversion takes over a spilled text"
input 'divert(1)dnl' a600 'divert(3)undivert(1)dnl' x3 'divert(1)dnl' x1 \
  'divert(0)LIST`'"'"'dnl' 'divert(3)dnl' y3
expected 'dirs=0 spilled=aa ' x1 a600 x3 y3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "undivert into an empty diversion takes over a spilled text not written last"
input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(3)dnl' c600 \
  'divert(4)undivert(1)dnl' x1 'divert(0)LIST`'"'"'dnl' \
  'divert(5)undivert(2)dnl' x2 'divert(0)LIST`'"'"'dnl' 'divert(4)dnl' y1
expected 'dirs=0 spilled=aa bb cc ' 'dirs=0 spilled=aa bb cc ' \
  c600 a600 x1 y1 b600 x2
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "undivert into a diversion that has text copies it"
input 'divert(1)dnl' a600 'divert(2)dnl' x2 'undivert(1)dnl' y2 \
  'divert(0)DIRS`'"'"'dnl' \
  'divert(3)dnl' b600 'divert(4)dnl' c600 'divert(3)undivert(4)dnl' x3 \
  'divert(5)dnl' d600 'divert(0)undivert(5)DIRS`'"'"'dnl' 'divert(1)dnl' x1
expected 'dirs=0 open=1' d600 'dirs=0 open=1' x1 x2 a600 y2 \
  b600 c600 x3
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "a spilled diversion undiverted while discarding is thrown away"
input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(-1)undivert(1)dnl' \
  'divert(0)DIRS`'"'"'dnl' 'divert(-1)undivert`'"'"'dnl' \
  'divert(0)LIST`'"'"'undivert(1)undivert(2)dnl' 'divert(1)dnl' x1
expected 'dirs=0 open=1' 'dirs=0 spilled=' x1
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

# The spill file keeps the place where it was made in its link under /proc.
begin "TMPDIR with trailing slashes names the directory with one slash"
input 'divert(1)dnl' a600 \
  'divert(0)esyscmd(`readlink /proc/$PPID/fd/* | grep "(deleted)" | sed "s|^$BASE|TMP|; s|/#[0-9]* (deleted)$|/FILE|; s|/qx-....../.*|/FILE|"'"'"')dnl'
expected 'TMP/FILE' a600
BASE=$T TMPDIR=$T/// "$QX" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
STATUS=$?
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "undivert of a file of several MB into a diversion spills it"
cp "$WORK/big" "$WORK/bigfile"
input 'divert(2)dnl' x2 'undivert(`'"$WORK/bigfile"''"'"')dnl' y2 'divert(0)LIST`'"'"'dnl'
expected 'dirs=0 spilled=big ' x2 big y2
run
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

# TMPDIR naming a regular file, a missing directory or a directory too long
# for the name of a private directory is ignored: the file is made in
# /var/tmp, or in /tmp where that is missing.
if [ -d /var/tmp ]; then base=/var/tmp; else base=/tmp; fi
for what in file missing long; do
  begin "TMPDIR naming a $what falls back to $base"
  touch "$T/file"
  dir=$T/$what
  if [ "$what" = long ]; then
    for i in 1 2 3 4 5; do dir=$dir/$(printf 'd%.0s' $(seq 1 220)); done
    mkdir -p "$dir"
  fi
  input 'divert(1)dnl' a600 \
    'divert(0)esyscmd(`readlink /proc/$PPID/fd/* | grep "(deleted)"'"'"')dnl'
  TMPDIR=$dir "$QX" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
  STATUS=$?
  used=$(head -1 "$WORK/out")
  tail -n +2 "$WORK/out" >"$WORK/rest"
  case $used in
    "$base"/#*" (deleted)" | "$base"/qx-??????/*" (deleted)") ;;
    *) fail "spill file was '$used', expected one in $base" ;;
  esac
  case $used in
    "$base"/qx-??????/*)
      used=${used% (deleted)}
      if [ -e "${used%/*}" ]; then
        fail "${used%/*} is left behind"
        rm -rf "${used%/*}"
      fi ;;
  esac
  expect_status 0; expect_err
  cmp -s "$WORK/rest" "$WORK/a600" || fail "diverted text differs"
  if [ "$what" = long ]; then
    if [ -n "$(find "$T" -name 'qx-*')" ]; then fail "a directory was made under TMPDIR"; fi
  elif [ "$(ls -A "$T")" != file ]; then
    fail "TMPDIR was used"
  fi
  finish
done

# ---------------------------------------------------------------- abnormal ends

# Nothing of the spill file can be removed while qx runs: emptying TMPDIR
# changes nothing, whether the spilled diversion is then written to or
# undiverted.
for how in 'divert(1)' 'divert(0)undivert(1)'; do
  begin "emptying TMPDIR changes nothing on $how"
  input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(3)dnl' c600 \
    'divert(0)syscmd(`rm -rf $TMPDIR/* $TMPDIR/.??*'"'"')dnl' "$how"'dnl' 'after'
  expected a600 after b600 c600
  run
  expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
  finish
done

# No private directory can be made: the reason, then a fatal error located
# at the input line whose text first went past the 524288-byte budget.
first=$(awk -v skip="$(printf '%s\n' "$PROLOGUE" | wc -l)" \
  '{ b += length($0) + 1; if (b > 524288) { print skip + 1 + NR; exit } }' "$WORK/a600")

begin "a TMPDIR in which no directory can be made is fatal"
input 'divert(1)dnl' a600 'divert(0)done'
TMPDIR=/proc "$QX" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
STATUS=$?
sed -i 's|/proc/qx-......|/proc/qx-XXXXXX|' "$WORK/err"
expect_status 1
expect_err "$QX: cannot create a temporary directory using template \"/proc/qx-XXXXXX\": No such file or directory
$QX:stdin:$first: cannot create temporary file for diversion: No such file or directory"
[ -s "$WORK/out" ] && fail "output written: $(head -c 100 "$WORK/out")"
finish

begin "qxexit removes the spill files and the directory"
input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(0)shown' 'qxexit(4)' 'after'
expected 'shown'
run
expect_status 4; expect_err; expect_out "$WORK/want"; expect_clean
finish

begin "a fatal error removes the spill files and the directory"
input 'divert(1)dnl' a600 'divert(0)shown' '`unterminated'
lines=$(wc -l <"$WORK/in")
expected 'shown'
run
expect_status 1; expect_err "$QX:stdin:$lines: ERROR: end of file in string"
expect_out "$WORK/want"; expect_clean
finish

# A fatal signal sent to a qx that has spilled and still waits for input on
# a fifo: the process dies of that signal and its directory is removed.
mkfifo "$WORK/fifo"
input 'divert(1)dnl' a600 'divert(2)dnl' b600 'divert(1)dnl'

# start_on_fifo [WRAPPER...]: starts qx reading the fifo, feeds it the input,
# keeps the fifo open and waits until qx holds its spill file and the
# private directory is gone again.
start_on_fifo() {
  TMPDIR=$T "$@" "$QX" <"$WORK/fifo" >"$WORK/out" 2>"$WORK/err" &
  QXPID=$!
  exec 3>"$WORK/fifo"
  cat "$WORK/in" >&3
  local i
  for i in $(seq 1 500); do
    if for f in /proc/$QXPID/fd/*; do readlink "$f"; done 2>/dev/null | grep -q "(deleted)" &&
      [ -z "$(ls -A "$T")" ]; then
      return 0
    fi
    kill -0 "$QXPID" 2>/dev/null || break
    sleep 0.01
  done
  fail "qx made no spill file while running"
  return 1
}

for sig in INT TERM HUP; do
  begin "SIG$sig removes the spill files and the directory"
  if start_on_fifo env --default-signal="$sig"; then
    kill -"$sig" "$QXPID"
  fi
  # The signal is pending before the end of input can be seen, and a qx
  # that failed to die of it still ends here instead of waiting forever.
  exec 3>&-
  wait "$QXPID" 2>/dev/null
  STATUS=$?
  QXPID=
  if [ "$STATUS" -le 128 ] || [ "$(kill -l $((STATUS - 128)))" != "$sig" ]; then
    fail "exit status $STATUS, expected death by SIG$sig"
  fi
  expect_err; expect_clean
  finish
done

begin "a signal ignored at start stays ignored"
start_on_fifo bash -c 'trap "" HUP; exec "$0" "$@"' env && kill -HUP "$QXPID"
printf 'divert(0)LIST`'"'"'dnl\n' >&3
exec 3>&-
wait "$QXPID"
STATUS=$?
QXPID=
expected 'dirs=0 spilled=aa bb ' a600 b600
expect_status 0; expect_err; expect_out "$WORK/want"; expect_clean
finish

# SIGKILL cannot be caught: nothing may be there to clean up. qx kills
# itself through a child at points where diversions are spilled: while
# writing a spilled diversion, while another is current, and in the middle
# of copying spilled text out.
for at in 'divert(1)' 'divert(3)x ' 'divert(3)undivert(1)'; do
  begin "SIGKILL after $at leaves nothing behind"
  input 'divert(1)dnl' a600 'divert(2)dnl' b600 "$at"'syscmd(`kill -KILL $PPID'"'"')dnl' 'after'
  run
  if [ "$STATUS" -le 128 ] || [ "$(kill -l $((STATUS - 128)))" != KILL ]; then
    fail "exit status $STATUS, expected death by SIGKILL"
  fi
  expect_clean
  finish
done

case_summary
