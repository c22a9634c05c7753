#!/usr/bin/env bash
# Replays test cases through qx --sandbox under strace and reports every
# file that a run opened, created, renamed or removed outside the run's own
# scratch directory, and every program it started: the check that a fuzzing
# run of the program target under FUZZ_SANDBOX=1 touched nothing outside.
# Reads through the include path ("." and below) and the private spill
# directory in TMPDIR are the run's own; so are the files the dynamic
# loader maps before main and /dev/null.
#
#   fuzz/sandbox_audit.sh path/to/qx CASE-DIRECTORY...
#
# Exits 1 when anything was found; the findings are listed on standard
# output, one "case: system call line" each.
set -u

qx=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/cwd" "$work/tmp"
found=0
count=0
for dir in "$@"; do
  dir=$(realpath "$dir")
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    count=$((count + 1))
    rm -f "$work/trace"
    (cd "$work/cwd" && TMPDIR=$work/tmp timeout 2 strace -f -qq -o "$work/trace" \
      -e trace=%file,execve,execveat "$qx" --sandbox -L 200 - <"$f" >/dev/null 2>&1)
    if [ ! -s "$work/trace" ]; then
      echo "$f: not replayed"
      found=1
      continue
    fi
    # A successful call on a path: an absolute path outside the scratch
    # directory, or a relative one that climbs out of it.  Calls that failed
    # (the sandbox refusing, a missing file) are fine.
    if awk -v work="$work" '
      / = -1 / || /<unfinished/ || /resumed>/ { next }
      /execve\(/ { if (++execs > 1) { print; bad = 1 } ; next }
      {
        line = $0
        while (match(line, /"[^"]*"/)) {
          path = substr(line, RSTART + 1, RLENGTH - 2)
          line = substr(line, RSTART + RLENGTH)
          if (path ~ /^\// && index(path, work) != 1 && path != "/dev/null" &&
              path !~ /^\/(etc\/ld\.so|lib|usr\/lib|proc\/self|sys\/)/ ) { print; bad = 1 }
          if (path ~ /(^|\/)\.\.(\/|$)/) { print; bad = 1 }
        }
      }
      END { exit bad ? 0 : 1 }' "$work/trace" >"$work/bad"; then
      found=1
      sed "s|^|$f: |" "$work/bad"
    fi
    rm -rf "${work:?}/cwd/"* "${work:?}/cwd/".[!.]* "${work:?}/tmp/"* 2>/dev/null
  done
done
echo "$count cases replayed under strace" >&2
exit $found
