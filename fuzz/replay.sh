#!/usr/bin/env bash
# Builds the fuzzing targets and runs every file of each seed corpus once
# through its target; fails when any of them crashes, hangs or draws a
# sanitizer report.  A regression check for the inputs in fuzz/corpus (and
# for findings added there once fixed).
#
#   fuzz/replay.sh [TARGET...]
set -u

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

targets=${*:-$all_targets}
for t in $targets; do check_target "$t"; done

ensure_tools
# shellcheck disable=SC2086
build_for $targets
raise_stack

failures=0
passed=0

# Runs one AFL++ target's binary on one corpus file.  Exit statuses of the
# program itself (0, 1, 63, the value of qxexit) are fine; death by a
# signal (for the diff target: the two engines differ), a time-out or a
# sanitizer report is not.
replay_afl_file() {
  local t=$1 file=$2 work=$3 status
  local log=$work/last.log
  if [ "$t" = program ]; then
    # shellcheck disable=SC2046
    (cd "$work/cwd" && TMPDIR=$work/tmp timeout 10 "$afl_build/qx" $(program_args) \
      <"$file" >/dev/null 2>"$log")
  elif [ "$t" = diff ]; then
    # shellcheck disable=SC2046
    (cd "$work/cwd" && TMPDIR=$work/tmp timeout 20 "$afl_diff_build/qx_diff" $(program_args) \
      <"$file" >/dev/null 2>"$log")
  else
    (cd "$work/cwd" && TMPDIR=$work/tmp timeout 10 "$afl_build/qx" -R "$file" /dev/null \
      </dev/null >/dev/null 2>"$log")
  fi
  status=$?
  if [ $status -ge 124 ] || grep -qE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|Sanitizer:DEADLYSIGNAL|runtime error:' "$log"; then
    echo "FAIL $t: $file (exit $status)"
    tail -n 40 "$log"
    return 1
  fi
  return 0
}

replay_afl() {
  local t=$1 file n=0 bad=0
  local work=$out_dir/replay-$t
  rm -rf "$work"
  mkdir -p "$work/cwd" "$work/tmp"
  afl_sanitizer_env 1
  for file in "$fuzz_dir/corpus/$t"/*; do
    [ -f "$file" ] || continue
    n=$((n + 1))
    replay_afl_file "$t" "$file" "$work" || bad=$((bad + 1))
  done
  echo "$t: $n inputs, $bad failed"
  failures=$((failures + bad))
  passed=$((passed + n - bad))
}

replay_libfuzzer() {
  local t=$1
  local work=$out_dir/replay-$t
  rm -rf "$work"
  mkdir -p "$work"
  libfuzzer_sanitizer_env
  local n
  n=$(find "$fuzz_dir/corpus/$t" -maxdepth 1 -type f | wc -l)
  # -runs=0 executes the corpus once and stops; crashes, leaks and
  # sanitizer reports end it with a non-zero status.
  if (cd "$work" && "$libfuzzer_build/${t}_fuzz" -runs=0 -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(libfuzzer_max_len "$t")" -close_fd_mask=1 -artifact_prefix="$work/" \
    "$fuzz_dir/corpus/$t" >"$work/replay.log" 2>&1); then
    echo "$t: $n inputs, 0 failed"
    passed=$((passed + n))
  else
    echo "FAIL $t:"
    grep -vE '^qx: ' "$work/replay.log" | tail -n 40
    echo "$t: $n inputs, replay failed"
    failures=$((failures + 1))
  fi
}

for t in $targets; do
  if is_afl_target "$t"; then replay_afl "$t"; else replay_libfuzzer "$t"; fi
done
echo "fuzz: $passed passed, $failures failed"
[ $failures -eq 0 ]
