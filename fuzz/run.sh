#!/usr/bin/env bash
# Fuzzes qx: builds the instrumented binaries and runs each target for
# SECONDS (default 60) from its seed corpus under fuzz/corpus, all targets
# at the same time, one core each.  Findings (crashing inputs, and hanging
# ones under hangs/) are copied to fuzz/out/findings/TARGET/.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# Targets: program (AFL++ on the whole program, input on standard input),
# frozen (AFL++ on the frozen-state reader), diff (AFL++ on the fast and the
# plain engine compared), evaluate, format, regex, regex_diff, regex_spans
# (libFuzzer on single entry points).  See fuzz/README.md.
#
# Environment: FUZZ_AFL_TIMEOUT, the limit of one AFL++ run in ms (1000);
# FUZZ_BUILD_JOBS, the parallel jobs of the builds (4); FUZZ_JOBS, the
# fuzzing processes per target (1), so that a run of SECONDS gives each
# target SECONDS times FUZZ_JOBS of CPU time.
set -u

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=60
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=${*:-$all_targets}
for t in $targets; do check_target "$t"; done

ensure_tools
# shellcheck disable=SC2086
build_for $targets
raise_stack
findings_dir=$out_dir/findings
# The limit of one run of an AFL++ target, in milliseconds.  Loops such as
# define(`a', `a')a never end, and fuzzing the program makes many of them.
afl_timeout=${FUZZ_AFL_TIMEOUT:-1000}
jobs=${FUZZ_JOBS:-1}

# Copies the files of directory $1 (AFL++ names them id:...) to $2.
copy_findings() {
  local from=$1 to=$2 f
  [ -d "$from" ] || return 0
  for f in "$from"/id:*; do
    [ -e "$f" ] || continue
    mkdir -p "$to"
    cp "$f" "$to/$(basename "$f" | tr ':,' '__')"
  done
  return 0
}

run_afl() {
  local t=$1
  local work=$out_dir/work-$t
  rm -rf "$work" "${findings_dir:?}/$t"
  mkdir -p "$work/cwd" "$work/tmp"
  local qx=$afl_build/qx
  local cmd
  if [ "$t" = program ]; then
    # shellcheck disable=SC2207
    cmd=("$qx" $(program_args))
  elif [ "$t" = diff ]; then
    # shellcheck disable=SC2207
    cmd=("$afl_diff_build/qx_diff" $(program_args))
  else
    cmd=("$qx" -R @@ /dev/null)
  fi
  afl_sanitizer_env 0
  # The working directory and TMPDIR are scratch directories of their own,
  # so whatever a test case makes stays under fuzz/out.  With more than one
  # job, a main instance and secondaries share the work directory.
  local i name role
  local instances=()
  for ((i = 0; i < jobs; i++)); do
    if [ "$i" -eq 0 ]; then name=main; role=-M; else name=s$i; role=-S; fi
    [ "$jobs" -eq 1 ] && { name=default; role=""; }
    instances+=("$name")
    (cd "$work/cwd" &&
      TMPDIR=$work/tmp AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 \
        AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
        afl-fuzz ${role:+$role "$name"} -i "$fuzz_dir/corpus/$t" -o "$work/afl" -x "$fuzz_dir/qx.dict" \
        -t "$afl_timeout" -m none -G $afl_max_len -V "$seconds" -- "${cmd[@]}" >"$work/fuzz-$name.log" 2>&1) &
  done
  wait
  local stats_files=()
  for name in "${instances[@]}"; do
    copy_findings "$work/afl/$name/crashes" "$findings_dir/$t"
    copy_findings "$work/afl/$name/hangs" "$findings_dir/$t/hangs"
    [ -f "$work/afl/$name/fuzzer_stats" ] && stats_files+=("$work/afl/$name/fuzzer_stats")
  done
  if [ ${#stats_files[@]} -gt 0 ]; then
    awk -v t="$t" -v jobs="$jobs" -F' *: *' '
      { v[$1] = $2 }
      $1 == "execs_done" { execs += $2 }
      $1 == "execs_per_sec" { rate += $2 }
      $1 == "saved_crashes" || $1 == "unique_crashes" { crashes += $2 }
      $1 == "saved_hangs" || $1 == "unique_hangs" { hangs += $2 }
      $1 == "bitmap_cvg" { cvg = $2 }
      $1 == "corpus_count" { corpus = $2 }
      END {
        printf "%-9s afl++     %d job(s), execs %d, %.0f/s, coverage %s, corpus %s, crashes %d, hangs %d\n",
          t, jobs, execs, rate, cvg, corpus, crashes, hangs
      }' "${stats_files[@]}" >"$work/summary"
  else
    echo "$t: afl-fuzz did not start, see $work/fuzz-*.log" >"$work/summary"
    tail -n 20 "$work"/fuzz-*.log >&2
  fi
}

run_libfuzzer() {
  local t=$1
  local work=$out_dir/work-$t
  rm -rf "$work" "${findings_dir:?}/$t"
  mkdir -p "$work/corpus" "$findings_dir/$t"
  libfuzzer_sanitizer_env
  # New inputs go to the scratch corpus; the seed corpus is only read.
  # Fork mode goes on after a crash, so that one run collects them all.
  (cd "$work" &&
    "$libfuzzer_build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$(libfuzzer_max_len "$t")" -dict="$fuzz_dir/qx.dict" -fork="$jobs" \
      -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -close_fd_mask=3 \
      -artifact_prefix="$findings_dir/$t/" -print_final_stats=1 \
      "$work/corpus" "$fuzz_dir/corpus/$t" >"$work/fuzz.log" 2>&1)
  local status=$?
  local line
  line=$(grep -E '^#[0-9]+: cov:' "$work/fuzz.log" | tail -n 1)
  if [ -n "$line" ]; then
    # A status line of fork mode: "#RUNS: cov: N ft: N corp: N exec/s N
    # oom/timeout/crash: A/B/C time: Ts job: N dft_time: N".
    local findings
    findings=$(find "$findings_dir/$t" -maxdepth 1 -type f | wc -l)
    echo "$line" | awk -v t="$t" -v findings="$findings" '{
        runs = substr($1, 2) + 0
        for (i = 1; i < NF; i++) {
          if ($i == "cov:") cov = $(i + 1)
          if ($i == "time:") time = $(i + 1) + 0
          if ($i == "oom/timeout/crash:") kinds = $(i + 1)
        }
        printf "%-9s libfuzzer execs %d, %.0f/s, coverage %s, oom/timeout/crash %s, findings %d\n",
          t, runs, (time > 0 ? runs / time : 0), cov, kinds, findings
      }' >"$work/summary"
  else
    echo "$t: libFuzzer did not run (exit $status), see $work/fuzz.log" >"$work/summary"
    tail -n 20 "$work/fuzz.log" >&2
  fi
}

echo "fuzz: running $targets for ${seconds}s"
pids=""
for t in $targets; do
  if is_afl_target "$t"; then run_afl "$t" & else run_libfuzzer "$t" & fi
  pids="$pids $!"
done
# shellcheck disable=SC2086
wait $pids

total=0
for t in $targets; do
  cat "$out_dir/work-$t/summary"
  n=$(find "$findings_dir/$t" -maxdepth 1 -type f 2>/dev/null | wc -l)
  total=$((total + n))
done
if [ $total -gt 0 ]; then
  echo "fuzz: $total finding(s) under $findings_dir"
  exit 1
fi
echo "fuzz: no findings"
