# The set-up that the scripted checks share, sourced by them: the C locale,
# paths made absolute, a scratch directory removed at exit, and the counting
# of cases.
#
# A script calls qx_scratch once (WORK is then its scratch directory, and
# the function `cleanup`, if the script defines one, runs first at exit),
# starts each case with case_begin NAME, reports what went wrong with fail,
# ends the case with case_end, and closes with case_summary, which prints
# "N passed, N failed[, N skipped]" and returns the script's status.

set -u
export LC_ALL=C

passed=0
failed=0
skipped=0
CASE=
CASE_OK=1
CASE_NO=0

# absolute_path PATH: PATH made absolute, for use after a cd.
absolute_path() {
  printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"
}

qx_scratch() {
  WORK=$(mktemp -d) || exit 2
  trap 'declare -F cleanup >/dev/null && cleanup; rm -rf "$WORK"' EXIT
}

case_begin() {
  CASE=$1
  CASE_OK=1
  CASE_NO=$((CASE_NO + 1))
}

fail() {
  echo "FAIL $CASE: $*" >&2
  CASE_OK=0
}

case_end() {
  if [ "$CASE_OK" = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}

skip() {
  echo "SKIP $1: $2" >&2
  skipped=$((skipped + 1))
}

case_summary() {
  if [ "$skipped" -gt 0 ]; then
    echo "$passed passed, $failed failed, $skipped skipped"
  else
    echo "$passed passed, $failed failed"
  fi
  [ "$failed" = 0 ]
}
