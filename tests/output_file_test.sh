#!/bin/bash
# --output=FILE: the output goes to a temporary file beside FILE, which
# replaces FILE, with FILE's mode, only when the run ends with status 0.
# Every other ending (a failure status, qxexit, a fatal message, a fatal
# signal, memory exhaustion, a full disk) leaves FILE as it was and nothing
# beside it. Shell commands write into the file in order with the program.
#
# Where the system has files without a name, the new text has no name
# until it is put in place, so that even SIGKILL leaves nothing behind;
# qx-named-temp, the program built as for a system without them, shows the
# temporary file made under a name removed on every signal that can be
# caught. A directory that takes no new file fails the run at its start
# and leaves FILE untouched (-F then writes FILE in place).
#
# Usage: output_file_test.sh PATH/TO/qx [PATH/TO/qx-named-temp]
#
# The memory limit is skipped for a sanitizer build (QX_SANITIZED=1), which
# reserves far more address space than such a limit allows; the full disk
# on a small tmpfs is skipped where none can be mounted (the full disk is
# also met as a file size limit, which needs nothing).

. "$(dirname "$0")/case_lib.sh"

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx [PATH/TO/qx-named-temp]" >&2
  exit 2
fi
QX=$(absolute_path "$1")
QX_NAMED=
[ $# = 2 ] && QX_NAMED=$(absolute_path "$2")

qx_scratch
MOUNTED=
cleanup() {
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
}

# begin NAME INPUT: a fresh directory $D holding the input file "in" and
# the old output file "out" (mode 640), and an empty TMPDIR $T.
begin() {
  case_begin "$1"
  D=$WORK/d$CASE_NO
  T=$WORK/t$CASE_NO
  mkdir "$D" "$T"
  printf '%s' "$2" >"$D/in"
  printf 'old\n' >"$D/out"
  chmod 640 "$D/out"
}

# finish STATUS WANT [FILES]: the run's status was STATUS, "out" holds WANT
# (the old text when WANT is "old"), keeps mode 640, and the directory and
# TMPDIR hold nothing else than FILES ("in out" by default).
finish() {
  local want=$2 files=${3:-in out}
  [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1 (stderr: $(head -c 300 "$WORK/err"))"
  [ "$want" = old ] && want=$'old\n'
  [ "$(cat "$D/out"; echo .)" = "$want." ] || fail "out holds '$(head -c 200 "$D/out")'"
  [ "$(stat -c %a "$D/out")" = 640 ] || fail "out has mode $(stat -c %a "$D/out")"
  [ "$(cd "$D" && echo *)" = "$files" ] || fail "the directory holds: $(cd "$D" && echo *)"
  [ -z "$(ls -A "$T")" ] || fail "left in TMPDIR: $(ls -A "$T")"
  case_end
}

# run [QX-ARGS...]: qx --output=out in, in $D; sets STATUS.
# The outer subshell keeps the shell's own note on a child killed by a
# signal off the test's output.
run() {
  (cd "$D" && TMPDIR=$T "$QX" --output=out "$@" in >"$WORK/stdout" 2>"$WORK/err"; exit $?) 2>/dev/null
  STATUS=$?
}

# A diversion larger than the memory budget, so that endings also have a
# spill file to remove.
spill=$'\ndivert(1)'$(head -c 600000 /dev/zero | tr '\0' x)'divert(0)'

begin "a run that succeeds replaces the file and keeps its mode" $'a\nb\n'
run
[ -s "$WORK/stdout" ] && fail "standard output got: $(head -c 100 "$WORK/stdout")"
finish 0 $'a\nb\n'

begin "qxexit(0) replaces the file with what was written" "a${spill}qxexit(0)b"
run
finish 0 $'a\n'

begin "qxexit with a failure status leaves the file" "a${spill}qxexit(3)"
run
finish 3 old

begin "qxexit(0) after an error leaves the file" 'include(`missing'"')qxexit(0)"
run
finish 1 old

begin "an error that fails the run leaves the file" 'a include(`missing'"') b"
run
finish 1 old

begin "a warning under -E leaves the file" 'a substr(`x'"') b"
run -E
finish 1 old

begin "a fatal message leaves the file" "a${spill}"'`unterminated'
run
finish 1 old

begin "SIGTERM leaves the file" "a${spill}"'syscmd(`kill -TERM $PPID'"')b"
run
finish 143 old

begin "a program fault leaves the file" "a${spill}"'syscmd(`kill -SEGV $PPID'"')b"
run
finish 2 old

begin "a write past the file size limit leaves the file" "$(seq 1 100000)"
(cd "$D" && trap '' XFSZ && ulimit -f 100 && TMPDIR=$T exec "$QX" --output=out in 2>"$WORK/err")
STATUS=$?
[ "$(cat "$WORK/err")" = "$QX: write error: \`out': File too large" ] || fail "stderr: $(head -c 300 "$WORK/err")"
finish 1 old

begin "SIGXFSZ leaves the file" "$(seq 1 100000)"
(cd "$D" && ulimit -f 100 && TMPDIR=$T "$QX" --output=out in 2>"$WORK/err"; exit $?) 2>/dev/null
STATUS=$?
finish 153 old

if [ "${QX_SANITIZED:-0}" = 1 ]; then
  skip "memory exhaustion" "sanitizer build"
else
  begin "memory exhaustion leaves the file" "a${spill}"'define(`f'"'"',`define(`m$1'"'"',`xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'"'"')f(incr($1))'"')f(0)"
  (cd "$D" && ulimit -v 30000 && TMPDIR=$T exec "$QX" -L 0 --output=out in 2>"$WORK/err")
  STATUS=$?
  [ "$(cat "$WORK/err")" = "$QX: memory exhausted" ] || fail "stderr: $(head -c 300 "$WORK/err")"
  finish 1 old
fi

if mkdir "$WORK/mnt" && mount -t tmpfs -o size=1m tmpfs "$WORK/mnt" 2>/dev/null; then
  MOUNTED=$WORK/mnt
  case_begin "a full disk leaves the file"
  seq 1 300000 >"$WORK/big"
  printf 'old\n' >"$MOUNTED/out"
  (cd "$MOUNTED" && exec "$QX" --output=out "$WORK/big" 2>"$WORK/err")
  STATUS=$?
  [ "$STATUS" = 1 ] || fail "exit status $STATUS"
  [ "$(cat "$WORK/err")" = "$QX: write error: \`out': No space left on device" ] ||
    fail "stderr: $(head -c 300 "$WORK/err")"
  [ "$(cat "$MOUNTED/out")" = old ] || fail "out holds '$(head -c 100 "$MOUNTED/out")'"
  [ "$(ls -A "$MOUNTED")" = out ] || fail "left on the disk: $(ls -A "$MOUNTED")"
  case_end
  umount "$MOUNTED" && MOUNTED=
else
  skip "a full disk" "no tmpfs can be mounted here"
fi

begin "shell commands write into the file in order" \
  "$(seq 1 3000)"$'\nsyscmd(`echo from syscmd\')after\nesyscmd(`echo from esyscmd\')divert(1)held\ndivert(0)syscmd(`echo last\')'
run
finish 0 "$(seq 1 3000)"$'\nfrom syscmd\nafter\nfrom esyscmd\nlast\nheld\n'

begin "the input file may be the output file" $'define(`x\', `y\')x\n'
(cd "$D" && cp in out && chmod 640 out && TMPDIR=$T exec "$QX" --output=out out 2>"$WORK/err")
STATUS=$?
finish 0 $'y\n'

begin "a frozen state and the output file are written together" 'define(`x'"', 1)text"
run -F state.f
finish 0 text "in out state.f"

begin "a symbolic link is written through and stays a link" 'new'
ln -s out "$D/link"
(cd "$D" && TMPDIR=$T exec "$QX" --output=link in 2>"$WORK/err")
STATUS=$?
[ -L "$D/link" ] || fail "link is no longer a link"
finish 0 new "in link out"

# kill_mid_run PROGRAM SIGNAL [QX-ARGS...]: PROGRAM --output=out reads its
# standard input from a fifo (under --sandbox a fifo named as input is
# refused); once it has written part of its output (and spilled a
# diversion) it is sent SIGNAL. Background jobs of a script start with
# SIGINT and SIGQUIT ignored, which the program would keep: env gives them
# their default actions back.
# With --keep-fifo last, the fifo stays open for writing once the signal
# is sent, until the caller closes descriptor 7. CHILDREN: the children
# PROGRAM had then, where the system tells.
kill_mid_run() {
  local program=$1 sig=$2 pid n=0 keep=
  shift 2
  if [ "${*: -1}" = --keep-fifo ]; then
    keep=1
    set -- "${@:1:$#-1}"
  fi
  rm -f "$WORK/fifo" "$WORK/err"
  mkfifo "$WORK/fifo"
  (cd "$D" && TMPDIR=$T exec env --default-signal=INT,QUIT "$program" --output=out "$@" \
    <"$WORK/fifo" 2>"$WORK/err") &
  pid=$!
  # Opened for reading too, so that a program that never opens the fifo
  # fails the case instead of holding the script for ever.
  exec 7<>"$WORK/fifo"
  printf '%s' "$INPUT" >&7
  until grep -q ready "$WORK/err" 2>/dev/null || [ $n -ge 400 ]; do
    sleep 0.05
    n=$((n + 1))
  done
  CHILDREN=$(cat /proc/$pid/task/$pid/children 2>/dev/null)
  kill -"$sig" $pid
  [ -n "$keep" ] || exec 7>&-
  wait $pid 2>/dev/null
  STATUS=$?
}

if env --default-signal=INT true 2>/dev/null; then
  INPUT="a${spill}"$'\n''errprint(`ready'"')"
  programs=("$QX")
  [ -n "$QX_NAMED" ] && programs+=("$QX_NAMED")
  for program in "${programs[@]}"; do
    kind=unnamed
    [ "$program" = "$QX_NAMED" ] && kind=named
    for sig in INT TERM HUP PIPE XCPU XFSZ QUIT USR1 USR2 ALRM VTALRM PROF TRAP SYS RTMIN KILL; do
      # A file with a name cannot outlive SIGKILL: no clean-up runs then.
      [ $kind = named ] && [ $sig = KILL ] && continue
      for mode in plain sandbox; do
        begin "SIG$sig in the middle of the output leaves the file ($kind temporary file, $mode)" ""
        # The sandboxed run spills nothing: its spill storage is made at
        # its start, and must leave nothing either.
        if [ $mode = sandbox ]; then
          INPUT=$'a\nerrprint(`ready\')' kill_mid_run "$program" $sig --sandbox
        else
          kill_mid_run "$program" $sig
        fi
        finish $((128 + $(kill -l $sig))) old
      done
    done
  done
else
  skip "signals in the middle of the output" "env cannot give a signal its default action"
fi

# The sandboxed run ends with its supervisor: killed with SIGKILL, the
# supervisor cannot pass the signal on, and the run, still reading its
# input, must not go on alone (Linux, where /proc names the children).
if [ -e /proc/self/task/$$/children ] && env --default-signal=INT true 2>/dev/null; then
  begin "SIGKILL to the supervisor ends the sandboxed run with it" ""
  INPUT=$'a\nerrprint(`ready\')' kill_mid_run "$QX" KILL --sandbox --keep-fifo
  [ -n "$CHILDREN" ] || fail "no sandboxed child was seen"
  n=0
  while kill -0 $CHILDREN 2>/dev/null && [ $n -lt 100 ]; do
    sleep 0.05
    n=$((n + 1))
  done
  kill -0 $CHILDREN 2>/dev/null && fail "the sandboxed run goes on"
  exec 7>&-
  finish 137 old
fi

# A user who may write FILE but not its directory: as root, the program
# runs as another user (nobody) in a directory of root's own; otherwise
# the directory is made read-only. No temporary file can be made beside
# FILE: --output and --depfile fail at the start, FILE untouched; -F, whose
# state file has always been written where it could be, writes it in place.
AS_USER=()
[ "$(id -u)" = 0 ] && AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
mkdir "$WORK/bin" && cp "$QX" "$WORK/bin/qx" && chmod 755 "$WORK" "$WORK/bin"
"$WORK/bin/qx" -F "$WORK/frozen" /dev/null
if [ "$(id -u)" != 0 ] || "${AS_USER[@]}" "$WORK/bin/qx" --version >/dev/null 2>&1; then
  # NAME|ARGS|STATUS|MESSAGE|WHAT out HOLDS AFTER ("old", or "frozen")
  while IFS='|' read -r name args status message after; do
    begin "a directory that takes no new file: $name" ''
    chmod 755 "$D"
    chmod 644 "$D/in"
    printf 'old\n' >"$D/w.d"
    chmod 666 "$D/out" "$D/w.d"
    [ "$(id -u)" = 0 ] || chmod 555 "$D"
    read -ra words <<<"$args"
    (cd "$D" && TMPDIR=$T exec "${AS_USER[@]}" "$WORK/bin/qx" "${words[@]}" in >"$WORK/stdout" 2>"$WORK/err")
    STATUS=$?
    chmod 755 "$D"
    chmod 640 "$D/out"
    [ "$(cat "$WORK/err")" = "${message:+$WORK/bin/qx: $message}" ] || fail "stderr: $(head -c 300 "$WORK/err")"
    [ "$(cat "$D/w.d")" = old ] || fail "w.d holds '$(head -c 100 "$D/w.d")'"
    [ "$after" = frozen ] && after=$(cat "$WORK/frozen"; echo .) && after=${after%.}
    finish "$status" "$after" "in out w.d"
  done <<'CASES'
--output|--output=out|1|cannot write output file `out': Permission denied|old
--depfile|--depfile=w.d --deptarget=t|1|cannot write dependency file `w.d': Permission denied|old
--output and --depfile|--output=out --depfile=w.d|1|cannot write output file `out': Permission denied|old
-F writes in place|-F out|0||frozen
CASES
else
  skip "a directory that takes no new file" "the program cannot be run as another user"
fi

case_summary
