#!/bin/bash
# Runs every seed of the fuzzing corpora of the whole program through qx and
# through qx-plain (every fast path off) and fails unless the two agree byte
# for byte in standard output, standard error and exit status.  The program
# seeds are read on standard input with the options of the program fuzz
# target; the frozen seeds are reloaded with -R.  Both binaries run under
# the name "qx", since messages begin with the program name.
#
# Usage: engines_test.sh PATH/TO/qx PATH/TO/qx-plain [CORPUS_DIR]
# (CORPUS_DIR defaults to fuzz/corpus of this source tree.)

set -u
export LC_ALL=C

if [ $# -lt 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 PATH/TO/qx PATH/TO/qx-plain [CORPUS_DIR]" >&2
  exit 2
fi
fast=$(realpath "$1")
plain=$(realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
corpus=$(realpath "${3:-$here/../fuzz/corpus}")
# The options of the program target (program_args).
# shellcheck source=../fuzz/common.sh
. "$here/../fuzz/common.sh"

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

# run_one NAME BINARY INPUT ARGS...: runs BINARY as "qx" on INPUT in a
# scratch directory of its own; leaves out, err and status in $work/NAME.
run_one() {
  local name=$1 bin=$2 input=$3
  shift 3
  local dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir/cwd" "$dir/tmp"
  (cd "$dir/cwd" && TMPDIR=$dir/tmp timeout 10 bash -c 'exec -a qx "$@"' - "$bin" "$@" \
    <"$input" >"$dir/out" 2>"$dir/err")
  echo $? >"$dir/status"
}

# check INPUT ARGS...: both runs, then the comparison.
check() {
  local input=$1
  shift
  run_one fast "$fast" "$input" "$@"
  run_one plain "$plain" "$input" "$@"
  local what bad=""
  for what in status out err; do
    cmp -s "$work/fast/$what" "$work/plain/$what" || bad="$bad $what"
  done
  if [ -z "$bad" ]; then
    passed=$((passed + 1))
    return
  fi
  failed=$((failed + 1))
  echo "FAIL $input: the engines differ in$bad (qx $*)"
  for what in $bad; do
    echo "  $what of qx-plain, then of qx:"
    head -c 2000 "$work/plain/$what" | sed 's/^/    < /'
    head -c 2000 "$work/fast/$what" | sed 's/^/    > /'
  done
}

# shellcheck disable=SC2046
for f in "$corpus"/program/*; do
  [ -f "$f" ] && check "$f" $(program_args)
done
for f in "$corpus"/frozen/*; do
  [ -f "$f" ] && check /dev/null -R "$f" /dev/null
done

echo "$passed passed, $failed failed"
[ "$passed" -gt 0 ] && [ "$failed" -eq 0 ]
