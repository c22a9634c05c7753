# shellcheck shell=bash
# Shared part of fuzz/run.sh and fuzz/replay.sh: the tools, the two
# instrumented builds and the way each target is run.  Sourced, not run.

fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$fuzz_dir/.." && pwd)
out_dir=$fuzz_dir/out
afl_build=$out_dir/build-afl
afl_diff_build=$out_dir/build-afl-diff
libfuzzer_build=$out_dir/build-libfuzzer
build_jobs=${FUZZ_BUILD_JOBS:-4}

all_targets="program frozen diff evaluate format regex regex_diff regex_spans"
afl_targets="program frozen diff"

# The builtins that could run commands, write or read files outside the test
# case: the program target undefines them before reading its input.
# `builtin' is among them because it reaches any builtin by name.
unsafe_builtins="syscmd esyscmd mkstemp maketemp debugfile include sinclude undivert builtin"

# Options of qx for the program target, reading the test case on standard
# input; -L keeps runaway recursion short.  The diff target gives them to
# both of its runs.
# With FUZZ_SANDBOX=1 they keep every builtin and add --sandbox instead, so
# that the fuzzer tries to get out of the sandbox.
program_args() {
  local args="-L 200"
  local b
  if [ "${FUZZ_SANDBOX:-0}" = 1 ]; then
    echo "--sandbox $args -"
    return
  fi
  for b in $unsafe_builtins; do args="$args -U $b"; done
  echo "$args -"
}

is_afl_target() {
  case " $afl_targets " in *" $1 "*) return 0 ;; esac
  return 1
}

check_target() {
  case " $all_targets " in
    *" $1 "*) ;;
    *)
      echo "unknown target \`$1'; the targets are: $all_targets" >&2
      exit 2
      ;;
  esac
}

# Installs AFL++ and the libFuzzer runtime with apt-get when they are
# missing.
ensure_tools() {
  local missing=""
  command -v afl-fuzz >/dev/null && command -v afl-clang-fast++ >/dev/null || missing="afl++"
  command -v clang++ >/dev/null || missing="$missing clang"
  if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
    missing="$missing libclang-rt-dev"
  fi
  [ -z "$missing" ] && return 0
  echo "fuzz: installing $missing" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq $missing >/dev/null
}

# qx built by afl-clang-fast++ with AddressSanitizer and
# UndefinedBehaviorSanitizer, for the program and frozen targets.
build_afl() {
  export AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1
  cmake -S "$root_dir" -B "$afl_build" -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS="-g -O1 -fno-omit-frame-pointer" \
    -DQX_TESTS=OFF >"$out_dir/build-afl.log" 2>&1 &&
    cmake --build "$afl_build" --target qx -j "$build_jobs" >>"$out_dir/build-afl.log" 2>&1
  local status=$?
  unset AFL_USE_ASAN AFL_USE_UBSAN AFL_QUIET
  if [ $status -ne 0 ]; then
    tail -n 30 "$out_dir/build-afl.log" >&2
    echo "fuzz: the AFL++ build failed (see $out_dir/build-afl.log)" >&2
    exit 1
  fi
}

# The differential harness qx_diff (fuzz/diff_fuzz.cpp) built by
# afl-clang-fast++ with the sanitizers, on a core whose fast paths are a
# run-time switch, for the diff target.
build_afl_diff() {
  export AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1
  cmake -S "$root_dir" -B "$afl_diff_build" -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS="-g -O1 -fno-omit-frame-pointer" \
    -DQX_TESTS=OFF -DQX_FAST_PATHS_SWITCH=ON >"$out_dir/build-afl-diff.log" 2>&1 &&
    cmake --build "$afl_diff_build" --target qx_diff -j "$build_jobs" >>"$out_dir/build-afl-diff.log" 2>&1
  local status=$?
  unset AFL_USE_ASAN AFL_USE_UBSAN AFL_QUIET
  if [ $status -ne 0 ]; then
    tail -n 30 "$out_dir/build-afl-diff.log" >&2
    echo "fuzz: the AFL++ build of the diff harness failed (see $out_dir/build-afl-diff.log)" >&2
    exit 1
  fi
}

# The libFuzzer targets of fuzz/CMakeLists.txt, with AddressSanitizer and
# UndefinedBehaviorSanitizer on the whole core.
build_libfuzzer() {
  if ! {
    cmake -S "$fuzz_dir" -B "$libfuzzer_build" -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Fuzz \
      -DCMAKE_CXX_FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      -DQX_TESTS=OFF >"$out_dir/build-libfuzzer.log" 2>&1 &&
      cmake --build "$libfuzzer_build" -j "$build_jobs" >>"$out_dir/build-libfuzzer.log" 2>&1
  }; then
    tail -n 30 "$out_dir/build-libfuzzer.log" >&2
    echo "fuzz: the libFuzzer build failed (see $out_dir/build-libfuzzer.log)" >&2
    exit 1
  fi
}

# Builds what the given targets need.
build_for() {
  mkdir -p "$out_dir"
  local need_afl=0 need_afl_diff=0 need_libfuzzer=0 t
  for t in "$@"; do
    if [ "$t" = diff ]; then
      need_afl_diff=1
    elif is_afl_target "$t"; then
      need_afl=1
    else
      need_libfuzzer=1
    fi
  done
  [ $need_afl -eq 1 ] && build_afl
  [ $need_afl_diff -eq 1 ] && build_afl_diff
  [ $need_libfuzzer -eq 1 ] && build_libfuzzer
  return 0
}

# Sanitizer settings for the AFL++ builds.  The program installs its own
# handlers for SIGSEGV, SIGABRT, SIGILL, SIGFPE and SIGBUS that end it with
# exit status 2; allow_user_segv_handler=0 with handle_*=1 keeps these
# signals with the sanitizer, so that faults, sanitizer reports and
# UndefinedBehaviorSanitizer traps (SIGILL) end the process by a signal,
# which is what AFL++ counts as a crash.  Leaks are not reported: the
# program leaves its state to the exit.
afl_sanitizer_env() {
  local symbolize=${1:-0}
  export ASAN_OPTIONS="abort_on_error=1:symbolize=$symbolize:detect_leaks=0:allow_user_segv_handler=0:handle_abort=1:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:handle_sigill=1"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:symbolize=$symbolize:print_stacktrace=1"
}

# Sanitizer settings for the libFuzzer targets (leaks count).
libfuzzer_sanitizer_env() {
  export ASAN_OPTIONS="detect_leaks=1:symbolize=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:symbolize=1"
}

# The longest input each libFuzzer target is given (its harness skips
# longer ones).
libfuzzer_max_len() {
  case $1 in
    evaluate) echo 2048 ;;
    regex) echo 1024 ;;
    regex_diff) echo 256 ;;
    regex_spans) echo 512 ;;
    *) echo 4096 ;;
  esac
}

# The longest input AFL++ makes.  Each level of parentheses in an `eval'
# expression takes about 2 KiB of stack in the instrumented build, against
# some 100 bytes in a normal one; inputs are kept short enough that the
# stack below suffices, so that only unbounded recursion overflows it.
# shellcheck disable=SC2034  # used by run.sh
afl_max_len=65536
afl_stack_kib=262144

# Raises the stack limit of this shell (and so of the targets it starts) to
# afl_stack_kib, as far as the hard limit allows.
raise_stack() {
  local hard
  hard=$(ulimit -Hs)
  if [ "$hard" = unlimited ] || [ "$hard" -ge $afl_stack_kib ]; then
    ulimit -s $afl_stack_kib
  else
    ulimit -s "$hard"
  fi
}
