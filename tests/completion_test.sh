#!/bin/bash
# The bash completion of qx: options, their values, the debug flags and file
# names, as bash asks for them: the line typed so far, split into words the
# way bash splits it (at blanks outside quotes, with "=" and ":" words of
# their own), and the options the function sets for the replies.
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
complete -p qx | grep -q -- '-o filenames' &&
  echo "FAIL: qx is completed with -o filenames for every reply, which escapes the = of options"

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-completion-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
mkdir inc incl "sub dir"
: >main.qx
: >macros.qx
: >"my notes.qx"
: >"it's & \$x.qx"
: >a:b.qx
: >'c"d.qx'

passed=0
failed=0

# compopt only works inside a completion; here it records what is asked.
compopt() {
  opts+=" $1 $2"
}

# split LINE: sets COMP_WORDS and COMP_CWORD as bash does for LINE typed
# with the cursor at its end.
split() {
  local line=$1 c quote= word= in_breaks=0
  COMP_WORDS=()
  flush() {
    COMP_WORDS+=("$word")
    word=
  }
  while [[ -n $line ]]; do
    c=${line:0:1}
    line=${line:1}
    if [[ -z $quote && $c == ' ' ]]; then
      [[ -n $word ]] && flush
      in_breaks=0
      continue
    fi
    if [[ -z $quote && $COMP_WORDBREAKS == *"$c"* && $c != "'" && $c != '"' ]]; then
      ((in_breaks)) || { [[ -n $word ]] && flush; }
      in_breaks=1
      word+=$c
      continue
    fi
    ((in_breaks)) && flush
    in_breaks=0
    word+=$c
    if [[ $c == '\' && $quote != "'" && -n $line ]]; then
      word+=${line:0:1}
      line=${line:1}
    elif [[ -z $quote && ($c == "'" || $c == '"') ]]; then
      quote=$c
    elif [[ $c == "$quote" ]]; then
      quote=
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# expect "EXPECTED REPLIES" LINE [OPTIONS]: completes "qx LINE"; the replies,
# sorted, joined by "|". OPTIONS, when given, are the compopt options that
# must have been set ("filenames", "nospace" or "none").
expect() {
  local expected=$1 line="qx $2" want_opts=${3-}
  split "$line"
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  opts=
  _qx
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|')
  local ok=1
  [ "$got" == "$expected" ] || ok=0
  case $want_opts in
    "") ;;
    none) [ -z "$opts" ] || ok=0 ;;
    *) [[ $opts == *"-o $want_opts"* ]] || ok=0 ;;
  esac
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: %s\n    expected: %s (%s)\n    got:      %s (%s)\n' "$line" "$expected" \
      "$want_opts" "$got" "$opts"
  fi
}

COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

# Options: names that take a value end in "=" and get no space; none is
# treated as a file name, so bash quotes nothing in them.
expect "--depfile=|--deptarget=" --dep none
expect "--depfile=" --depf nospace
expect "--include=" --incl nospace
expect "--output=" --outp nospace
expect "--phony-targets" --ph none
expect "--sandbox" --sa none
expect "--max-memory=|--max-output=|--max-time=|--max-wall-time=" --max none
expect "--max-time=" --max-t nospace
expect "--max-wall-time=" --max-w nospace
expect "" "--max-memory=m"
expect "" "--max-output m"
expect "--debug|--debug=|--debugfile|--debugfile=" --deb
expect "-D|-E|-F|-G|-H|-I|-L|-P|-Q|-R|-U|-d|-g|-i|-l|-o|-s|-t" -
expect "-I" -I

# Values after "--opt=" (split by bash at "=") and in the next word, for
# every option that takes a file or a directory.
expect "inc|incl" "-I in" filenames
expect "inc|incl" "--include=in" filenames
expect "inc|incl|sub dir" "--include=" filenames
expect "main.qx" "--depfile=mai" filenames
expect "main.qx" "--output=mai" filenames
expect "main.qx" "--freeze-state=mai" filenames
expect "main.qx" "--reload-state=mai" filenames
expect "main.qx" "--error-output=mai" filenames
expect "main.qx" "--debugfile=mai" filenames
expect "macros.qx|main.qx|my notes.qx" "-R m" filenames
expect "macros.qx|main.qx|my notes.qx" "-F m" filenames
expect "macros.qx|main.qx|my notes.qx" "-o m" filenames
expect "macros.qx|main.qx|my notes.qx" m filenames
expect "" "-D m"
expect "" "--deptarget=m"
expect "" "--deptarget m"
# A value after "=" in a word that bash does not split: the reply is the
# whole word.
COMP_WORDBREAKS=$' \t\n"\'><;|&(:'
expect "--depfile=main.qx" "--depfile=mai" filenames
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

# File names with spaces and special characters are one word each, however
# much of them is typed and however it is quoted; bash quotes the reply.
expect "my notes.qx" "my" filenames
expect "my notes.qx" 'my\ n' filenames
expect "my notes.qx" '"my n' filenames
expect "my notes.qx" "'my n" filenames
expect "my notes.qx" '--output=my\ n' filenames
expect "my notes.qx" '--output="my n' filenames
expect "it's & \$x.qx" "it" filenames
expect "it's & \$x.qx" "it\\'s\\ \\&\\ \\\$" filenames
expect "sub dir" "-I su" filenames
expect 'c"d.qx' 'c\"' filenames
# ":" splits the word for bash: only the part after it is replaced.
expect "b.qx" "a:" filenames
expect "b.qx" "a:b" filenames
expect "b.qx" "--depfile=a:" filenames

# Debug flags after -d in the same word and after --debug=: the flags so
# far and each one more.
expect "-d|-dV|-da|-dc|-de|-df|-di|-dl|-dp|-dq|-dt|-dx" -d nospace
expect "-dae|-daeV|-daec|-daef|-daei|-dael|-daep|-daeq|-daet|-daex" -dae nospace
expect "|V|a|c|e|f|i|l|p|q|t|x" "--debug=" nospace
expect "q|qV|qa|qc|qe|qf|qi|ql|qp|qt|qx" "--debug=q" nospace
# A value after -d or --debug in the next word is a file, not flags.
expect "macros.qx|main.qx|my notes.qx" "-d m" filenames

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
