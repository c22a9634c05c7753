#!/bin/bash
# The sandbox and the limits where a case file cannot show them: a file
# swapped for a link while a sandboxed run reads it again and again, the
# memory limit (not under the sanitizers, which need more address space
# than any such limit allows), the spill files removed when a limit ends a
# run, the supervisor that puts a sandboxed run's files in place, and,
# given the test build qx-wall whose own checks are off, the kernel's wall
# refusing commands and files outside on its own; given adverse_start, the
# program's own checks holding where the kernel has no Landlock or no
# openat2.
#
# Usage: sandbox_test.sh PATH/TO/qx [PATH/TO/qx-wall [PATH/TO/adverse_start]]

set -u
export LC_ALL=C

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx [PATH/TO/qx-wall]" >&2
  exit 2
fi
QX=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
WALL=
[ $# -ge 2 ] && WALL=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
START=
[ $# -ge 3 ] && START=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")

WORK=$(mktemp -d) || exit 2
SWAPPER=
cleanup() {
  [ -n "$SWAPPER" ] && kill "$SWAPPER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

failed=0
fail() {
  echo "FAIL $*" >&2
  failed=1
}

# The system's text for EPERM, as the messages show it.
eperm=$(perl -e '$! = 1; print "$!"' 2>/dev/null || echo "Operation not permitted")

# ---------------------------------------------------------------- swapped link
# A file beneath the include path turns into a link to a file outside and
# back, all the time, while qx includes it in a loop: every include gives the
# file or a refusal, never the outside text.
mkdir -p "$WORK/swap/in" && cd "$WORK/swap/in" || exit 2
echo SECRET >../secret
echo inside >plain
ln -s ../secret link
cp plain f
(
  while :; do
    cp -P link f.new && mv -f f.new f
    cp plain f.new && mv -f f.new f
  done
) &
SWAPPER=$!
printf 'define(`loop'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `sinclude(`f'"'"')loop(decr(`$1'"'"'))'"'"')'"'"')loop(3000)\n' >prog
# A busy machine may run a whole loop between two swaps, with the link in
# place: the loop runs again until the file itself was read once.
read_inside=false
for _ in 1 2 3 4 5 6 7 8; do
  "$QX" --sandbox prog >out 2>err
  grep -q SECRET out && fail "swap: text from outside the include path was read"
  [ -s err ] && fail "swap: messages: $(head -3 err)"
  grep -q inside out && read_inside=true && break
done
kill "$SWAPPER"
wait "$SWAPPER" 2>/dev/null
SWAPPER=
$read_inside || fail "swap: the file itself was never read"
cd "$WORK" || exit 2

# ---------------------------------------------------------------- include path
# The directories of the include path are those of the start of the run:
# -I theme, swapped for a link to a directory outside once the run has
# started and before its first include, leads nowhere outside, neither for
# include nor for an input file of the command line found through it.  Run plainly,
# and, given adverse_start, on a kernel without Landlock (the program's own
# checks alone) and without openat2 as well (its step-by-step resolution).
mkdir -p "$WORK/dirs/outside" && cd "$WORK/dirs" || exit 2
echo SECRET >outside/b.qx
echo SECRET >outside/c.qx
starts=("")
[ -n "$START" ] && starts+=("-l" "-l -o")
for start in "${starts[@]}"; do
  rm -rf theme theme.orig in out && mkdir theme && mkfifo in
  echo inside >theme/b.qx
  echo inside too >theme/c.qx
  if [ -n "$start" ]; then
    # shellcheck disable=SC2086
    "$START" $start -- "$QX" --sandbox -i -I theme - c.qx <in >out 2>err &
  else
    "$QX" --sandbox -i -I theme - c.qx <in >out 2>err &
  fi
  pid=$!
  exec 8>in
  printf 'started\n' >&8
  n=0
  until grep -q started out 2>/dev/null || [ $n -ge 400 ]; do
    sleep 0.05
    n=$((n + 1))
  done
  mv theme theme.orig && ln -s outside theme
  printf 'include(`b.qx'"'"')\n' >&8
  exec 8>&-
  wait $pid
  grep -q SECRET out && fail "swapped -I directory (${start:-plain}): read outside"
  [ "$(cat out)" = "started
inside

inside too" ] || fail "swapped -I directory (${start:-plain}): $(cat out err)"
done
cd "$WORK" || exit 2

# ---------------------------------------------------------------- descriptors
# Files the parent left open (here on descriptors 3 and 9) are closed at the
# start of a sandboxed run: seen through /proc while the run waits for more
# input, once it has written what came first.  Without the sandbox they
# stay, which shows that the look sees them.
if [ -d /proc/self/fd ]; then
  mkdir -p "$WORK/fds" && cd "$WORK/fds" || exit 2
  echo SECRET >secret
  for mode in --sandbox ""; do
    rm -f in out && mkfifo in
    "$QX" $mode -i <in >out 2>err 3<secret 9<secret &
    pid=$!
    exec 8>in
    printf 'started\n' >&8
    n=0
    until grep -q started out 2>/dev/null || [ $n -ge 400 ]; do
      sleep 0.05
      n=$((n + 1))
    done
    held=$(for f in /proc/$pid/fd/*; do readlink "$f"; done | grep -c "/secret$")
    exec 8>&-
    wait $pid
    if [ -n "$mode" ]; then
      [ "$held" = 0 ] || fail "descriptors: the sandboxed run holds $held inherited descriptors"
    else
      [ "$held" = 2 ] || fail "descriptors: a plain run holds $held of 2 inherited descriptors"
    fi
  done
  cd "$WORK" || exit 2
fi

# ---------------------------------------------------------------- limits
# A run ended by a limit leaves no spill directory behind: each program
# first fills a diversion beyond the memory budget, 600 lines of 1000 bytes.
line=$(printf '%01000d' 0)
fill='define(`fill'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `'"$line"'
fill(decr(`$1'"'"'))'"'"')'"'"')divert(1)fill(600)'
printf '%s\n%s\n' "$fill" 'define(`a'"'"', `a'"'"')a' >"$WORK/loop"
printf '%s\n%s\n' "$fill" 'divert(0)define(`a'"'"', `xyz
a'"'"')a' >"$WORK/print"
printf '%s\n%s\n' "$fill" 'define(`a'"'"', `a(`$1$1'"'"')'"'"')a(`x'"'"')' >"$WORK/grow"
limit_case() { # limit_case NAME PROGRAM EXPECTED-MESSAGE QX-ARGS...
  local name=$1 prog=$2 want=$3
  shift 3
  rm -rf "$WORK/tmp" && mkdir "$WORK/tmp"
  TMPDIR=$WORK/tmp "$QX" "$@" "$WORK/$prog" >"$WORK/out" 2>"$WORK/err"
  local status=$?
  [ "$status" = 1 ] || fail "$name: status $status"
  [ "$(cat "$WORK/err")" = "$QX: $want" ] || fail "$name: stderr: $(head -3 "$WORK/err")"
  [ -z "$(ls -A "$WORK/tmp")" ] || fail "$name: left in TMPDIR: $(ls -A "$WORK/tmp")"
}
# Under the sandbox, and where the kernel's wall is up, diversions still
# spill into the private directory, which goes at the end.
printf '%s\n%s\n' "$fill" 'divert(0)undivert(1)end' >"$WORK/spill"
"$QX" "$WORK/spill" >"$WORK/want" 2>&1
bins=("$QX")
[ -n "$WALL" ] && bins+=("$WALL")
for bin in "${bins[@]}"; do
  rm -rf "$WORK/tmp" && mkdir "$WORK/tmp"
  TMPDIR=$WORK/tmp "$bin" --sandbox "$WORK/spill" 2>&1 | grep -v '^wall:' >"$WORK/out"
  cmp -s "$WORK/want" "$WORK/out" || fail "spill under --sandbox ($bin): output differs"
  [ -z "$(ls -A "$WORK/tmp")" ] || fail "spill under --sandbox ($bin): left $(ls -A "$WORK/tmp")"
done

limit_case output print "output limit of 2 MiB exceeded" --max-output=2M
limit_case time loop "processor time limit of 1 s exceeded" --max-time=1
# The message written from the signal handler names the program whole,
# however long its name.
long_name=$WORK/a-directory-whose-name-alone-runs-past-forty-bytes
mkdir -p "$long_name" && ln -s "$QX" "$long_name/qx"
QX=$long_name/qx limit_case "time, long name" loop "processor time limit of 1 s exceeded" --max-time=1

# --max-output stops the output exactly at the limit, whichever way standard
# output is written: through the program's own buffer (a pipe or a file) or
# through its stream (-i), about the limit and about the buffer's size.
printf '%s\n' 'define(`line'"'"', `ifelse(`$1'"'"', `0'"'"', `'"'"', `[$1] some text, and f(`$1'"'"', `x'"'"')
line(decr(`$1'"'"'))'"'"')'"'"')define(`f'"'"', `($1$2)'"'"')line(4000)' >"$WORK/lines"
"$QX" "$WORK/lines" >"$WORK/full"
full_size=$(wc -c <"$WORK/full")
for n in 1 4095 4096 65535 65536 65537 100000 $((full_size - 1)) $full_size; do
  head -c "$n" "$WORK/full" >"$WORK/want"
  want_status=1
  [ "$n" -ge "$full_size" ] && want_status=0
  for mode in pipe file interactive; do
    case $mode in
      pipe) "$QX" --max-output="$n" "$WORK/lines" 2>/dev/null | cat >"$WORK/out"
        status=${PIPESTATUS[0]} ;;
      file) "$QX" --max-output="$n" "$WORK/lines" >"$WORK/out" 2>/dev/null
        status=$? ;;
      interactive) "$QX" -i --max-output="$n" "$WORK/lines" >"$WORK/out" 2>/dev/null
        status=$? ;;
    esac
    cmp -s "$WORK/want" "$WORK/out" || fail "max-output=$n ($mode): output is not the first $n bytes"
    [ "$status" = "$want_status" ] || fail "max-output=$n ($mode): status $status"
  done
done

sanitized=${QX_SANITIZED:-0}
if [ "$sanitized" = 0 ] && ! (ulimit -v 200000 && exec "$QX" </dev/null >/dev/null 2>&1) 2>/dev/null; then
  sanitized=1
fi
if [ "$sanitized" = 0 ]; then
  limit_case memory grow "memory limit of 64 MiB exceeded" --max-memory=64M
else
  echo "memory limit: skipped under the sanitizers"
fi

# ---------------------------------------------------------------- supervisor
# A sandboxed run that replaces files has a supervisor outside its wall put
# them in place, and only when the run ends with status 0: the run's own
# status, messages and limits come through it unchanged, and every other
# ending leaves the old files as they were and nothing beside them. Under
# the kernel's wall alone (qx-wall) the files are still written, and the
# debug file too: all of them were opened before the wall went up.
for bin in "${bins[@]}"; do
  # NAME|INPUT|OPTIONS|STATUS|STDERR (after the program's name)
  while IFS='|' read -r name input options status message; do
    rm -rf "$WORK/sup" && mkdir "$WORK/sup" && cd "$WORK/sup" || exit 2
    printf '%s\n' "$input" >in
    for f in out out.d st.f; do printf 'old\n' >$f; done
    read -ra words <<<"$options"
    "$bin" --sandbox --output=out --depfile=out.d -F st.f --debugfile=dbg -ttrace "${words[@]}" in 2>err
    got=$?
    where="supervisor, $name ($(basename "$bin"))"
    [ "$got" = "$status" ] || fail "$where: status $got, expected $status"
    [ "$(grep -v '^wall:' err)" = "${message:+$bin$message}" ] || fail "$where: stderr: $(head -3 err)"
    [ "$(echo *)" = "dbg err in out out.d st.f" ] || fail "$where: the directory holds $(echo *)"
    if [ "$status" = 0 ]; then
      [ "$(cat out)" = text ] || fail "$where: out holds $(head -c 100 out)"
      [ "$(cat out.d)" = "out: \\"$'\n'" in" ] || fail "$where: out.d holds $(head -c 100 out.d)"
      grep -q '^T5,4$' st.f || fail "$where: st.f holds $(head -c 200 st.f)"
      [ "$(cat dbg)" = "qxtrace: -1- trace" ] || fail "$where: dbg holds $(head -c 100 dbg)"
    else
      for f in out out.d st.f; do [ "$(cat $f)" = old ] || fail "$where: $f was changed"; done
    fi
  done <<'CASES'
a run that succeeds|define(`trace', `text')trace||0|
qxexit(3)|define(`trace', `text')trace`'qxexit(3)||3|
a fatal error|define(`trace', `text')trace`unterminated||1|:in:1: ERROR: end of file in string
a limit|define(`trace', `text and more')trace|--max-output=3|1|: output limit of 3 bytes exceeded
a warning under -E|define(`trace', `text')trace`'substr(`x')|-E|1|:in:1: Warning: too few arguments to builtin `substr'
CASES
  cd "$WORK" || exit 2
done

# ---------------------------------------------------------------- kernel wall
# qx-wall has the program's own checks off: what is refused here the kernel
# refused.
if [ -n "$WALL" ]; then
  mkdir -p "$WORK/wall/work" "$WORK/wall/outside" && cd "$WORK/wall/work" || exit 2
  echo SECRET >../outside/secret
  ln -s ../outside/secret link
  cat >prog <<'EOF'
syscmd(`echo ran >ran')sysval
esyscmd(`echo ran')sysval
include(`../outside/secret')include(`link')mkstemp(`madeXXXXXX')debugfile(`dbg')done
EOF
  "$WALL" --sandbox prog >out 2>err
  wall=$(head -1 err)
  case "$wall" in
    *exec_filter*)
      grep -q "^127$" out || fail "wall: sysval is not 127: $(cat out)"
      grep -q "syscmd subprocess failed: $eperm" err || fail "wall: syscmd: $(cat err)"
      [ -e ran ] && fail "wall: syscmd ran its command"
      grep -q "^ran" out && fail "wall: esyscmd ran its command"
      ;;
    *) echo "kernel wall: no seccomp filter here, commands not checked" ;;
  esac
  case "$wall" in
    *file_rules*)
      grep -q SECRET out && fail "wall: a file outside was read"
      grep -q "cannot open \`../outside/secret'" err || fail "wall: include: $(cat err)"
      grep -q "cannot open \`link'" err || fail "wall: include of a link: $(cat err)"
      grep -q "cannot create tempfile" err || fail "wall: mkstemp: $(cat err)"
      grep -q "cannot set debug file \`dbg'" err || fail "wall: debugfile: $(cat err)"
      [ -n "$(ls made* dbg 2>/dev/null)" ] && fail "wall: files were made: $(ls made* dbg)"
      ;;
    *) echo "kernel wall: no Landlock here, files not checked" ;;
  esac
  grep -q "done" out || fail "wall: the run did not go on"
  cd "$WORK" || exit 2
fi

exit $failed
