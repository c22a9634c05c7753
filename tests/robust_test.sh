#!/bin/bash
# Robustness checks of qx against failures of the system around it: memory
# limits, spill files that cannot be written, planted symlinks, signals sent
# twice, odd signal dispositions and masks inherited from the parent, a
# frozen file that cannot be written completely, and input files that are
# the output file. Each run gets a fresh TMPDIR of its own, which must be
# empty again after the run, whatever ended it.
#
# Usage: robust_test.sh PATH/TO/qx
#
# The checks under `ulimit -v` skip themselves for a sanitizer build, which
# reserves far more address space than any such limit allows: CMake sets
# QX_SANITIZED=1 for that build, and a qx that cannot even start under a
# generous limit is taken for one as well.

. "$(dirname "$0")/case_lib.sh"

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx" >&2
  exit 2
fi
QX=$(absolute_path "$1")

qx_scratch
QXPID=
MOUNTED=
cleanup() {
  [ -n "$QXPID" ] && kill -KILL "$QXPID" 2>/dev/null
  exec 3>&-
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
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

# expect_out TEXT: standard output is exactly TEXT.
expect_out() {
  if [ "$(cat "$WORK/out")" != "$1" ]; then
    fail "stdout is '$(head -c 300 "$WORK/out")', expected '$1'"
  fi
}

# expect_clean: nothing is left in the case's TMPDIR.
expect_clean() {
  if [ -n "$(ls -A "$T" 2>/dev/null)" ]; then
    fail "left behind in TMPDIR: $(cd "$T" && find . | head -5 | tr '\n' ' ')"
  fi
}

# expect_err_like PATTERN: standard error is one line matching PATTERN.
expect_err_like() {
  case $(cat "$WORK/err") in
    *$'\n'*) fail "stderr has more than one line: '$(head -c 300 "$WORK/err")'" ;;
    $1) ;;
    *) fail "stderr is '$(head -c 300 "$WORK/err")', expected $1" ;;
  esac
}

# expect_signal SIG: qx died of SIG.
expect_signal() {
  if [ "$STATUS" -le 128 ] || [ "$(kill -l $((STATUS - 128)))" != "$1" ]; then
    fail "exit status $STATUS, expected death by SIG$1"
  fi
}

Q="'"
# A block of about 600000 bytes: diverted, it goes past the memory budget
# and moves to a spill file.
seq 1 70000 | sed 's/^/aa /' >"$WORK/a600"
spill_first() { printf 'divert(1)dnl\n'; cat "$WORK/a600"; printf 'divert(-1)\n'; }

# ---------------------------------------------------------------- memory

sanitized=${QX_SANITIZED:-0}
if [ "$sanitized" = 0 ] && ! (ulimit -v 200000 && exec "$QX" </dev/null >/dev/null 2>&1) 2>/dev/null; then
  sanitized=1
fi

# Every limit of a sweep must end either in a complete run or in exactly
# "memory exhausted" with status 1, the spill directory removed. Where the
# allocation fails differs from one limit to the next: in the program's own
# allocator, in the C++ library, or in the message routine itself.
# The output of a complete run is "done" and the diverted block.
{ echo done; cat "$WORK/a600"; } >"$WORK/want_done"
memory_sweep() { # memory_sweep NAME LIMIT... (input in $WORK/in)
  local name=$1 limit exhausted=0
  shift
  begin "$name"
  for limit in "$@"; do
    rm -rf "$T" && mkdir "$T"
    (ulimit -v "$limit" && TMPDIR=$T exec "$QX" -I /nonexistent <"$WORK/in" >"$WORK/out" 2>"$WORK/err")
    STATUS=$?
    if [ "$STATUS" = 127 ] && grep -q 'error while loading shared libraries' "$WORK/err"; then
      continue # too little even to start
    elif [ "$STATUS" = 0 ]; then
      cmp -s "$WORK/out" "$WORK/want_done" || fail "limit $limit: output '$(head -c 100 "$WORK/out")'"
    else
      exhausted=1
      [ "$STATUS" = 1 ] || fail "limit $limit: exit status $STATUS, expected 1"
      [ "$(cat "$WORK/err")" = "$QX: memory exhausted" ] ||
        fail "limit $limit: stderr '$(head -c 300 "$WORK/err")'"
    fi
    expect_clean
    [ "$CASE_OK" = 1 ] || break
  done
  [ "$exhausted" = 1 ] || fail "no limit exhausted the memory"
  finish
}

if [ "$sanitized" = 1 ]; then
  skip "memory limits" "sanitizer build"
else
  # Two million small definitions: the last small allocations fail, also
  # the one a formatted message would need.
  { spill_first
    printf 'define(`f%s,`ifelse($1,0,,`define(`m$1%s,`xxxxxxxxxxxxxxxxxxxxxxx%s)f(decr($1))%s)%s)\n' \
      "$Q" "$Q" "$Q" "$Q" "$Q"
    printf 'divert(0)f(2000000)done\n'; } >"$WORK/in"
  memory_sweep "definitions until memory runs out" 16000 24000 32000 48000

  # A name and a pattern of 3 MB: the candidate names of the include path
  # and the pattern are built in C++ library strings.
  { spill_first
    printf 'define(`s%s,`' "$Q"; head -c 3000000 /dev/zero | tr '\0' a
    printf '%s)sinclude(s)regexp(`b%s,s)divert(0)done\n' "$Q" "$Q"; } >"$WORK/in"
  memory_sweep "long strings in the C++ library" $(seq 12000 1000 44000)
fi

# ---------------------------------------------------------------- spill writes

seq 1 70000 | sed 's/^/bb /' >"$WORK/b600"
seq 1 70000 | sed 's/^/cc /' >"$WORK/c600"

# A diversion that moves to its spill file past the file-size limit, and
# one that grows past it while diversions 2 and 3 push its stream out of
# the cache. The failed write must end the run with its reason at once,
# not be found later (or never) while the rest goes on.
{ printf 'divert(1)dnl\n'; cat "$WORK/a600"; printf 'divert(0)done\n'; } >"$WORK/in.moved"
{ printf 'divert(1)dnl\n'; cat "$WORK/a600" "$WORK/a600"; printf 'divert(2)dnl\n'; cat "$WORK/b600"
  printf 'divert(3)dnl\n'; cat "$WORK/c600"; printf 'divert(0)done\n'; } >"$WORK/in.grown"
for how in moved:100 grown:1000; do
  begin "a spill file past the file-size limit fails the run (${how%:*})"
  (trap '' XFSZ && ulimit -f "${how#*:}" &&
    TMPDIR=$T exec "$QX" <"$WORK/in.${how%:*}" >/dev/null 2>"$WORK/err")
  STATUS=$?
  expect_status 1
  expect_err_like "$QX:stdin:*: ERROR: cannot flush diversion to temporary file: File too large"
  expect_clean
  finish
done

# A disk that is full for a moment: a small file system is filled while a
# spilled diversion is written to, and emptied again before the end.
mkdir "$WORK/mnt"
if mount -t tmpfs -o size=2m tmpfs "$WORK/mnt" 2>/dev/null; then
  MOUNTED=$WORK/mnt
  begin "a spill file on a disk that is full for a moment fails the run"
  { printf 'divert(1)dnl\n'; cat "$WORK/a600"
    printf 'divert(0)syscmd(`dd if=/dev/zero of=$TMPDIR/fill bs=64k 2>/dev/null%s)dnl\n' "$Q"
    printf 'divert(1)dnl\n'; cat "$WORK/b600"
    printf 'divert(0)syscmd(`rm $TMPDIR/fill%s)dnl\n' "$Q"
    printf 'divert(1)dnl\n'; cat "$WORK/c600"; printf 'divert(0)done\n'; } >"$WORK/in"
  TMPDIR=$MOUNTED "$QX" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
  STATUS=$?
  expect_status 1
  expect_err_like "$QX:stdin:*: ERROR: cannot flush diversion to temporary file: No space left on device"
  rm -f "$MOUNTED/fill"
  [ -z "$(ls -A "$MOUNTED")" ] || fail "left behind: $(ls -A "$MOUNTED")"
  finish
  umount "$MOUNTED" && MOUNTED=
else
  skip "a disk that is full for a moment" "no tmpfs can be mounted here"
fi

# ---------------------------------------------------------------- symlinks

echo precious >"$WORK/victim"
export VICTIM=$WORK/victim MOVED=$WORK/moved

# The spill file has no name and its private directory is gone once the
# file is made: links and directories planted in TMPDIR meanwhile, where
# spill files once had their names, are never used.
begin "nothing planted in TMPDIR is written into"
{ printf 'divert(1)dnl\n'; cat "$WORK/a600"; printf 'divert(2)dnl\n'; cat "$WORK/b600"
  printf 'divert(0)syscmd(`ls -A $TMPDIR; mkdir -m 700 $TMPDIR/qx-AAAAAA && ln -s $VICTIM $TMPDIR/qx-AAAAAA/qx-1 && ln -s $VICTIM $TMPDIR/qx-AAAAAA/qx-3%s)dnl\n' "$Q"
  printf 'divert(1)more\ndivert(3)dnl\n'; cat "$WORK/c600"; printf 'divert(0)done\n'; } >"$WORK/in"
run
{ echo done; cat "$WORK/a600"; echo more; cat "$WORK/b600" "$WORK/c600"; } >"$WORK/want"
expect_status 0; expect_err
[ "$(cat "$VICTIM")" = precious ] || fail "the file behind the link was changed"
cmp -s "$WORK/out" "$WORK/want" || fail "output of $(wc -c <"$WORK/out") bytes differs"
rm -rf "$T"/qx-AAAAAA
expect_clean
finish

# ---------------------------------------------------------------- freezing

# A frozen file that cannot be written completely leaves the previous one
# as it was, and no temporary file beside it.
begin "-F failing midway keeps the old frozen file"
printf 'define(`old%s,`state%s)\n' "$Q" "$Q" >"$WORK/in"
run -F "$T/state.f"
cp "$T/state.f" "$WORK/state.before"
{ printf 'define(`big%s,`' "$Q"; cat "$WORK/a600" "$WORK/b600"; printf '%s)\n' "$Q"; } >"$WORK/in"
(trap '' XFSZ && ulimit -f 500 && TMPDIR=$T exec "$QX" -F "$T/state.f" <"$WORK/in" >/dev/null 2>"$WORK/err")
STATUS=$?
expect_status 1
expect_err_like "$QX: unable to create frozen state*"
cmp -s "$T/state.f" "$WORK/state.before" || fail "the old frozen file was changed"
[ "$(ls -A "$T")" = state.f ] || fail "left beside it: $(ls -A "$T" | tr '\n' ' ')"
finish

begin "-F replacing a frozen file keeps its mode"
printf 'define(`old%s,`state%s)\n' "$Q" "$Q" >"$WORK/in"
touch "$T/state.f" && chmod 640 "$T/state.f"
run -F "$T/state.f"
expect_status 0; expect_err
[ "$(stat -c %a "$T/state.f")" = 640 ] || fail "mode $(stat -c %a "$T/state.f"), expected 640"
grep -q '^oldstate$' "$T/state.f" || fail "the new state was not written"
[ "$(ls -A "$T")" = state.f ] || fail "left beside it: $(ls -A "$T" | tr '\n' ' ')"
finish

# ---------------------------------------------------------------- signals

# start_on_fifo [WRAPPER...]: starts qx reading $WORK/fifo with TMPDIR=$T,
# feeds it $WORK/in and keeps the fifo open on descriptor 3; the input is
# to touch $WORK/ready once it has been read up to where qx is to wait.
mkfifo "$WORK/fifo"
start_on_fifo() {
  rm -f "$WORK/ready"
  TMPDIR=$T "$@" "$QX" <"$WORK/fifo" >"$WORK/out" 2>"$WORK/err" &
  QXPID=$!
  exec 3>"$WORK/fifo"
  cat "$WORK/in" >&3
  local i
  for i in $(seq 1 1000); do
    [ -e "$WORK/ready" ] && return 0
    kill -0 "$QXPID" 2>/dev/null || break
    sleep 0.01
  done
  fail "qx did not get ready"
  return 1
}

# end_on_fifo: closes the fifo and waits for qx; sets STATUS.
end_on_fifo() {
  exec 3>&-
  wait "$QXPID" 2>/dev/null
  STATUS=$?
  QXPID=
}

# Thousands of spilled diversions, all in one spill file; signals keep
# coming during the clean-up, as from a second Ctrl-C or a signal sent to
# the whole group.
awk 'BEGIN { line = sprintf("%0999d", 0); for (i = 1; i <= 3000; i++) print "divert(" i ")" line }' \
  >"$WORK/many"
{ cat "$WORK/many"; printf 'divert(0)syscmd(`touch %s%s)dnl\n' "$WORK/ready" "$Q"; } >"$WORK/in"
for sig in TERM INT; do
  begin "SIG$sig sent again and again during the clean-up"
  if start_on_fifo env --default-signal="$sig"; then
    n=$(for f in /proc/$QXPID/fd/*; do readlink "$f"; done 2>/dev/null | grep -c "(deleted)")
    [ "$n" = 1 ] || fail "$n spill files open, expected 1"
    kill -"$sig" "$QXPID"
    sleep 0.002
    for i in $(seq 1 300); do kill -"$sig" "$QXPID" 2>/dev/null || break; done
  fi
  end_on_fifo
  expect_signal "$sig"; expect_err; expect_clean
  finish
done

# ---------------------------------------------------------------- children

# Both wrappers are options of env that older systems lack.
if env --ignore-signal=CHLD --block-signal=TERM true 2>/dev/null; then
  begin "children are waited for with SIGCHLD ignored by the parent"
  printf 'syscmd(`exit 3%s)sysval esyscmd(`echo hi%s)sysval\n' "$Q" "$Q" >"$WORK/in"
  TMPDIR=$T env --ignore-signal=CHLD "$QX" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
  STATUS=$?
  expect_status 0; expect_err; expect_out "$(printf '3 hi\n0')"
  finish

  # SIGTERM blocked by the parent stays blocked after every spawn: qx's own
  # mask, read while its second child runs, is the one it was given. While
  # the C library starts a child it blocks every signal for a moment, which
  # shows as SIGINT (2 in the last hex digit) blocked too: read again.
  begin "a signal blocked by the parent stays blocked"
  mask='for i in $(seq 1 100); do m=$(grep SigBlk /proc/$PPID/status); case $m in *[2367abef]) sleep 0.05 ;; *) break ;; esac; done; echo "$m"'
  printf 'syscmd(`true%s)syscmd(`%s%s)syscmd(`kill -TERM $PPID%s)after\n' \
    "$Q" "$mask" "$Q" "$Q" >"$WORK/in"
  TMPDIR=$T env --block-signal=TERM "$QX" <"$WORK/in" >"$WORK/out" 2>"$WORK/err"
  STATUS=$?
  expect_status 0; expect_err; expect_out "$(printf 'SigBlk:\t0000000000004000\nafter')"
  finish
else
  skip "inherited signal dispositions and masks" "env cannot set them here"
fi

# ---------------------------------------------------------------- faults

# The paths that end the process without the at-exit handlers: a stack
# overflow, and the internal-error report of a program fault.
begin "a stack overflow removes the spill files"
{ spill_first; printf 'define(`f%s, `f(f($1))%s)f(1)\n' "$Q" "$Q"; } >"$WORK/in"
run
expect_status 1; expect_err "$QX: stack overflow"; expect_clean
finish

for sig in SEGV ABRT; do
  begin "the internal-error report on SIG$sig removes the spill files"
  { spill_first; printf 'syscmd(`kill -%s $PPID%s)\n' "$sig" "$Q"; } >"$WORK/in"
  run
  expect_status 2
  expect_err_like "$QX: internal error detected; please report this bug to <*>: *"
  expect_clean
  finish
done

# ---------------------------------------------------------------- output file

# Reading the file that standard output writes to would copy the output
# into itself without end; the file-size limit only bounds a qx that does.
begin "the output file is refused as input"
seq 1 20000 >"$T/a" # more than the buffer of standard output
printf 'second\ninclude(`%s%s)sinclude(`%s%s)undivert(`%s%s)last\n' "$T/out" "$Q" "$T/out" "$Q" \
  "$T/out" "$Q" >"$T/b"
(trap '' XFSZ && ulimit -f 4000 &&
  exec timeout 20 "$QX" "$T/a" "$T/b" "$T/out" -- "$T/out" >"$T/out" 2>"$WORK/err")
STATUS=$?
expect_status 1
expect_err "$QX:$T/b:2: input file \`$T/out' is output file
$QX:$T/b:2: input file \`$T/out' is output file
$QX:$T/b:2: input file \`$T/out' is output file
$QX: input file \`$T/out' is output file
$QX: input file \`$T/out' is output file"
{ seq 1 20000; printf 'second\nlast\n'; } >"$WORK/want"
cmp -s "$T/out" "$WORK/want" || fail "output of $(wc -c <"$T/out") bytes differs"
finish

begin "standard input that is the output file is refused"
seq 1 20000 >"$T/out"
(trap '' XFSZ && ulimit -f 4000 && exec timeout 20 "$QX" <"$T/out" >>"$T/out" 2>"$WORK/err")
STATUS=$?
expect_status 1
expect_err "$QX: input file \`-' is output file"
seq 1 20000 >"$WORK/want"
cmp -s "$T/out" "$WORK/want" || fail "output of $(wc -c <"$T/out") bytes differs"
finish

case_summary
