#!/bin/bash
# The packages: cpack makes a .deb and a .tar.gz of the build; the .deb,
# unpacked into a scratch root with dpkg -x, holds qx, the compressed manual
# page, the guide, the bash completion, the copyright file and the
# changelogs under /usr, and the qx it installs gives the same output on the
# example as the build's own; `cmake --install` installs the same files
# under any prefix. The .deb has a Debian revision, a description within 80
# columns and a machine-readable copyright file with the licence, and
# lintian, where it is installed, finds no error and no warning but the one
# that only Debian's archive can settle. Skips (with success) where cpack or
# dpkg is missing.
#
# Usage: package_test.sh PATH/TO/cpack PATH/TO/cmake BUILD_DIR SOURCE_DIR PATH/TO/qx

set -u
export LC_ALL=C

if [ $# -ne 5 ]; then
  echo "usage: $0 CPACK CMAKE BUILD_DIR SOURCE_DIR QX" >&2
  exit 2
fi
cpack=$1
cmake=$2
build=$3
source=$4
qx=$5

if ! command -v "$cpack" >/dev/null; then
  echo "SKIP: cpack is not installed"
  exit 0
fi
if ! command -v dpkg >/dev/null; then
  echo "SKIP: dpkg is not installed"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-package-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

fail() {
  failed=$((failed + 1))
  printf 'FAIL: %s\n' "$1"
  shift
  for line in "$@"; do
    printf '    %s\n' "$line"
  done
}

# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    fail "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"
  fi
}

installed_files="bin/qx
share/bash-completion/completions/qx
share/doc/qx/changelog.gz
share/doc/qx/copyright
share/doc/qx/guide.md
share/man/man1/qx.1.gz"
# The .deb alone also has the Debian changelog.
deb_files=$(printf '%s\nshare/doc/qx/changelog.Debian.gz\n' "$installed_files" | sort)

# lintian tags that the project cannot settle: a first upload to Debian
# closes its "intent to package" bug, which only Debian's archive has.
lintian_allowed='initial-upload-closes-no-bugs'


# The files under a prefix, one per line, sorted.
files_under() {
  (cd "$1" && find . -type f | sed 's|^\./||' | sort)
}

# The output of a qx on the example, called by the same name whatever its
# path, since the example prints the name the program was called by.
run_example() {
  (cd "$source" && exec -a qx "$1" examples/config.qx 2>&1)
}

expected_output=$(run_example "$qx")

if ! (cd "$build" && "$cpack" -G "DEB;TGZ" -B "$work/packages") >"$work/cpack.log" 2>&1; then
  fail "cpack failed" "$(tail -n 20 "$work/cpack.log")"
  printf '%d passed, %d failed\n' "$passed" "$failed"
  exit 1
fi

debs=("$work"/packages/qx_*.deb)
tars=("$work"/packages/qx-*.tar.gz)
check "one .deb" 1 "${#debs[@]}"
check "one .tar.gz" 1 "${#tars[@]}"

if [ -f "${debs[0]}" ]; then
  check "package name" "qx" "$(dpkg-deb -f "${debs[0]}" Package)"
  maintainer=$(dpkg-deb -f "${debs[0]}" Maintainer)
  case $maintainer in
    *@*) passed=$((passed + 1)) ;;
    *) fail "the maintainer has an address" "$maintainer" ;;
  esac
  mkdir "$work/root"
  dpkg -x "${debs[0]}" "$work/root"
  check ".deb: the installed files" "$deb_files" "$(files_under "$work/root/usr")"
  check ".deb: the installed qx runs the example" "$expected_output" \
    "$(run_example "$work/root/usr/bin/qx")"
  version=$(dpkg-deb -f "${debs[0]}" Version)
  case $version in
    *-[0-9]*) passed=$((passed + 1)) ;;
    *) fail "the version has a Debian revision" "$version" ;;
  esac
  check ".deb: no description line of 80 columns or more" "" \
    "$(dpkg-deb -f "${debs[0]}" Description | awk 'length >= 80')"
  doc=$work/root/usr/share/doc/qx
  check ".deb: the manual page is the page compressed" "$(cat "$source/doc/qx.1")" \
    "$(gzip -dc "$work/root/usr/share/man/man1/qx.1.gz")"
  check ".deb: the copyright file is machine-readable" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$(head -n 1 "$doc/copyright")"
  # The licence text of the copyright file is LICENSE's, each line indented.
  check ".deb: the copyright file carries the licence" \
    "$(sed -n '/^Permission/,$p' "$source/LICENSE")" \
    "$(sed -n '/^License: Expat$/,$p' "$doc/copyright" | sed '1d; s/^ //; s/^\.$//')"
  check ".deb: the Debian changelog names the version" "qx ($version) unstable; urgency=medium" \
    "$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)"
  if command -v lintian >/dev/null; then
    # lintian leaves files of its own in the temporary directory: it gets
    # one inside the scratch directory.
    mkdir "$work/lintian-tmp"
    TMPDIR=$work/lintian-tmp lintian --info --display-info --pedantic "${debs[0]}" >"$work/lintian.log" 2>&1
    check ".deb: lintian finds no error or warning" "" \
      "$(grep -E '^[EW]: ' "$work/lintian.log" | grep -vwE "$lintian_allowed")"
    if [ "${QX_HARDENED:-0}" = 1 ]; then
      check ".deb: lintian finds the binary hardened and stripped of notes" "" \
        "$(grep -E '^[EWIP]: .*(hardening-|binary-has-unneeded-section)' "$work/lintian.log")"
    fi
  else
    echo "SKIP: lintian is not installed"
  fi
  # The hardening that the compiler leaves visible in the binary: the
  # stack protector, the checked functions, PIE, full RELRO and binding at
  # start. (Control-flow protection is compiled in, but the statically
  # linked C++ library carries no marks of it, so the linker drops them.)
  if [ "${QX_HARDENED:-0}" != 1 ]; then
    echo "SKIP: the build is not hardened (a sanitizer build)"
  elif command -v hardening-check >/dev/null; then
    if hardening-check --nocfprotection "$work/root/usr/bin/qx" >"$work/hardening.log" 2>&1; then
      passed=$((passed + 1))
    else
      fail ".deb: hardening-check passes" "$(cat "$work/hardening.log")"
    fi
  else
    echo "SKIP: hardening-check is not installed"
  fi
fi

if [ -f "${tars[0]}" ]; then
  mkdir "$work/tar"
  tar -xzf "${tars[0]}" -C "$work/tar"
  top=("$work"/tar/*)
  check ".tar.gz: the files" "$installed_files" "$(files_under "${top[0]}")"
  check ".tar.gz: its qx runs the example" "$expected_output" \
    "$(run_example "${top[0]}/bin/qx")"
fi

if "$cmake" --install "$build" --prefix "$work/prefix with space" >"$work/install.log" 2>&1; then
  check "cmake --install: the files" "$installed_files" "$(files_under "$work/prefix with space")"
  check "cmake --install: its qx runs the example" "$expected_output" \
    "$(run_example "$work/prefix with space/bin/qx")"
else
  fail "cmake --install failed" "$(tail -n 20 "$work/install.log")"
fi

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
