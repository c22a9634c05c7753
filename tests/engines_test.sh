#!/bin/bash
# Runs every seed of the fuzzing corpora of the whole program through qx and
# through qx-plain (every fast path off) and fails unless the two agree byte
# for byte in standard output, standard error and exit status.  The program
# seeds are read on standard input with the options of the program fuzz
# target; the frozen seeds are reloaded with -R; the seeds of the diff
# target are run as that target runs them, their first byte choosing more
# options (see fuzz/diff_fuzz.cpp).  Both binaries run under the name "qx",
# since messages begin with the program name.
#
# Usage: engines_test.sh PATH/TO/qx PATH/TO/qx-plain [TARGET...]
# The TARGETs are the corpora to run (program frozen diff by default), from
# fuzz/corpus of this source tree, or from ENGINES_CORPUS/TARGET when that
# is set.  With ENGINES_TIMEOUT=SECONDS each run is stopped after that
# long (status 124), and two runs stopped agree whatever they wrote, so that
# inputs that never end in either engine (the hangs of the diff fuzz target,
# fuzz/out/findings/diff/hangs) pass and one that ends in one engine only is
# a difference.

set -u
export LC_ALL=C

if [ $# -lt 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 PATH/TO/qx PATH/TO/qx-plain [TARGET...]" >&2
  exit 2
fi
fast=$(realpath "$1")
plain=$(realpath "$2")
shift 2
targets=${*:-program frozen diff}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
corpus=$(realpath "${ENGINES_CORPUS:-$here/../fuzz/corpus}")
time_limit=${ENGINES_TIMEOUT:-}
# The options of the program target (program_args).
# shellcheck source=../fuzz/common.sh
. "$here/../fuzz/common.sh"

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

mkdir -p "$work/fast/cwd" "$work/fast/tmp" "$work/plain/cwd" "$work/plain/tmp"

# run_one NAME BINARY INPUT ARGS...: runs BINARY as "qx" on INPUT in the
# scratch directory NAME; leaves out, err and status in $work/NAME.  (The
# program seeds cannot make files: the builtins that could are undefined.)
run_one() {
  local name=$1 bin=$2 input=$3
  shift 3
  local dir=$work/$name
  if [ -n "$time_limit" ]; then
    (cd "$dir/cwd" && TMPDIR=$dir/tmp timeout "$time_limit" bash -c 'exec -a qx "$@"' - "$bin" "$@" \
      <"$input" >"$dir/out" 2>"$dir/err")
  else
    (cd "$dir/cwd" && TMPDIR=$dir/tmp exec -a qx "$bin" "$@" <"$input" >"$dir/out" 2>"$dir/err")
  fi
  echo $? >"$dir/status"
}

# check LABEL INPUT ARGS...: both runs, then the comparison.
check() {
  local label=$1 input=$2
  shift 2
  run_one fast "$fast" "$input" "$@"
  run_one plain "$plain" "$input" "$@"
  local what bad=""
  # Runs stopped in both engines agree whatever they wrote by then.
  if [ -n "$time_limit" ] && [ "$(cat "$work/fast/status")" = 124 ] &&
    [ "$(cat "$work/plain/status")" = 124 ]; then
    passed=$((passed + 1))
    return
  fi
  for what in status out err; do
    cmp -s "$work/fast/$what" "$work/plain/$what" || bad="$bad $what"
  done
  if [ -z "$bad" ]; then
    passed=$((passed + 1))
    return
  fi
  failed=$((failed + 1))
  echo "FAIL $label: the engines differ in$bad (qx $*)"
  for what in $bad; do
    echo "  $what of qx-plain, then of qx:"
    head -c 2000 "$work/plain/$what" | sed 's/^/    < /'
    head -c 2000 "$work/fast/$what" | sed 's/^/    > /'
  done
}

wanted() {
  case " $targets " in *" $1 "*) return 0 ;; esac
  return 1
}

if wanted program; then
  # shellcheck disable=SC2046
  for f in "$corpus"/program/*; do
    [ -f "$f" ] && check "$f" "$f" $(program_args)
  done
fi
if wanted frozen; then
  for f in "$corpus"/frozen/*; do
    [ -f "$f" ] && check "$f" /dev/null -R "$f" /dev/null
  done
fi

padding=$work/padding
head -c 65536 /dev/zero | tr '\0' '\n' >"$padding"

# diff_check SEED: the options the first byte of SEED chooses (as
# option_arguments and main of fuzz/diff_fuzz.cpp do), then the program
# target's options, on the rest of SEED.
diff_check() {
  local seed=$1 bits=0 k=0 opts=() a prefix=""
  read -r bits k < <(od -An -tu1 -N2 "$seed")
  bits=${bits:-0}
  k=${k:-0}
  ((bits & 1)) && opts+=(-s)
  ((bits & 2)) && { opts+=(-P); prefix=qx_; }
  case $(((bits >> 2) & 3)) in
    1) opts+=(-dV) ;;
    2) opts+=(-daeq) ;;
    3) opts+=(-dV -l 8) ;;
  esac
  ((bits & 16)) && opts+=(-H 7)
  ((bits & 32)) && opts+=(-G)
  if ((bits & 64)) && [ "$(stat -c %s "$seed")" -gt 1 ]; then
    { head -c $((65536 - k)) "$padding"; tail -c +3 "$seed"; } >"$work/input"
  else
    tail -c +2 "$seed" >"$work/input"
  fi
  local next_is_name=0
  for a in $(program_args); do
    if [ $next_is_name -eq 1 ]; then a=$prefix$a; fi
    next_is_name=0
    [ "$a" = -U ] && next_is_name=1
    opts+=("$a")
  done
  check "$seed" "$work/input" "${opts[@]}"
}
if wanted diff; then
  for f in "$corpus"/diff/*; do
    [ -f "$f" ] && diff_check "$f"
  done
fi

echo "$passed passed, $failed failed"
[ "$passed" -gt 0 ] && [ "$failed" -eq 0 ]
