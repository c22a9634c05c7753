#!/bin/bash
# The order of the symbol table's records as the frozen file shows it: a
# program makes a few thousand names (stacks of pushdef, popdef, undefine,
# trace placeholders, names that differ in case or by a suffix), and the
# frozen file it leaves under several -H sizes must be the very file that
# the program has always written, byte for byte (checked against the
# digests below, the version line left out).  Each file must also come back
# unchanged through -R and -F, and a file reloaded under another -H must
# come out as if frozen under that size; dumpdef of every name must list
# the same text.
#
# Usage: symtab_order_test.sh PATH/TO/qx

set -u
export LC_ALL=C

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/qx" >&2
  exit 2
fi
qx=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-symtab-order.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  failed=$((failed + 1))
  printf 'FAIL: %s\n' "$*"
}

cat >"$work/prog.qx" <<'QX'
define(`loop', `ifelse(eval($1 < $2), 1, `$3($1)loop(incr($1), $2, `$3')')')dnl
define(`mk', `define(`n'eval(($1 * 7919) % 3000), `d$1')ifelse(eval($1 % 5), 0, `define(`N$1', `c$1')')')dnl
define(`st', `ifelse(eval($1 % 7), 0, `pushdef(`n$1', `p$1')pushdef(`n$1', `q$1')')dnl
ifelse(eval($1 % 11), 0, `popdef(`n$1')')ifelse(eval($1 % 13), 0, `undefine(`n$1')')dnl
ifelse(eval($1 % 17), 0, `traceon(`t$1')')ifelse(eval($1 % 34), 0, `define(`t$1', `traced')')dnl
ifelse(eval($1 % 51), 0, `pushdef(`t$1', `over')')')dnl
loop(0, 3000, `mk')loop(0, 3000, `st')dnl
undefine(`ifdef')pushdef(`define', `again')dnl
QX
# Names with bytes above 127, which hash as negative numbers.
printf "popdef(\`define')define(\`caf\351', \`1')define(\`\351t\351', \`2')pushdef(\`caf\351', \`3')dnl\n" \
  >>"$work/prog.qx"
printf 'dumpdef\n' >"$work/dump.qx"

# -H value (none: the default), then the digest of the frozen file after
# its first line.
expected="
1 6c35758befd0210ce697270b168b76cd
none 8b3cdbb72a0f35e2b99272d52e1eef40
2 f41135c4110fb3506dfe813de26696a0
7 873e5f52793623b5696105ed2681758d
1000003 c3cd2c10338dd15cd32f6a14d79b9c31
"
first_dump=

digest() {
  tail -n +2 "$1" | md5sum | cut -d' ' -f1
}

while read -r size sum; do
  [ -n "$size" ] || continue
  args=()
  [ "$size" = none ] || args=(-H "$size")
  frozen=$work/$size.frz
  if ! "$qx" "${args[@]}" -F "$frozen" "$work/prog.qx" >"$work/out" 2>"$work/err" ||
    [ -s "$work/out" ] || [ -s "$work/err" ]; then
    fail "-H $size: the program did not run cleanly: $(head -c 300 "$work/err")"
    continue
  fi
  got=$(digest "$frozen")
  [ "$got" = "$sum" ] || fail "-H $size: frozen file digest $got, wanted $sum"

  # Reloaded and frozen again: the same file.
  "$qx" "${args[@]}" -R "$frozen" -F "$work/again.frz" </dev/null
  cmp -s "$frozen" "$work/again.frz" || fail "-H $size: -R then -F changed the file"

  # Frozen under one size, reloaded under this one: as if frozen here.
  "$qx" "${args[@]}" -R "$work/1.frz" -F "$work/moved.frz" </dev/null
  cmp -s "$frozen" "$work/moved.frz" || fail "-H $size: reloaded from -H 1, not the same file"

  # dumpdef of every name, after a reload.
  "$qx" "${args[@]}" -R "$frozen" "$work/dump.qx" >/dev/null 2>"$work/dump.$size"
  if [ -z "$first_dump" ]; then
    first_dump=$work/dump.$size
    [ "$(wc -l <"$first_dump")" -gt 3000 ] || fail "dumpdef listed too little"
  else
    cmp -s "$first_dump" "$work/dump.$size" || fail "-H $size: dumpdef differs"
  fi
done <<<"$expected"

if [ $failed -ne 0 ]; then
  printf '%d checks failed\n' "$failed"
  exit 1
fi
echo "symbol order: all checks passed"
