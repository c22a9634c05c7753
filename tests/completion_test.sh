#!/bin/bash
# The bash completion of qx: options, their values and file names, as bash
# asks for them (the current word, and the word split at "=").
#
# Usage: completion_test.sh PATH/TO/completion/qx.bash

set -u
export LC_ALL=C

if [ $# -ne 1 ] || [ ! -r "$1" ]; then
  echo "usage: $0 PATH/TO/qx.bash" >&2
  exit 2
fi
# shellcheck source=/dev/null
source "$1" || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-completion-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
mkdir inc incl
: >main.qx
: >macros.qx

passed=0
failed=0

# expect "EXPECTED REPLIES" WORD...: completes the last word of the line.
expect() {
  local expected=$1
  shift
  COMP_WORDS=(qx "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _qx
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" == "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: qx %s\n    expected: %s\n    got:      %s\n' "$*" "$expected" "$got"
  fi
}

expect "--depfile= --deptarget=" --dep
expect "--phony-targets" --ph
expect "--debug --debug= --debugfile --debugfile=" --deb
expect "--help" --he
expect "-D -E -F -G -H -I -L -P -Q -R -U -d -g -i -l -o -s -t" -
expect "-I" -I
expect "inc incl" -I in
expect "inc incl" --include=in
expect "inc incl" --include = in
expect "macros.qx main.qx" m
expect "main.qx" --depfile=mai
expect "main.qx" --depfile = mai
expect "macros.qx main.qx" -R m
expect "" -D m
expect "a aeq" --debug=a
expect "" --deptarget=m

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
