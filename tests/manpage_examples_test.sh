#!/bin/bash
# The EXAMPLES section of the manual page shows the guide's examples: every
# example block of the page (its commands and what they print) must appear
# in the guide as it stands, where the guide's own test runs it.
#
# Usage: manpage_examples_test.sh PATH/TO/qx.1 PATH/TO/guide.md

set -u
export LC_ALL=C

if [ $# -ne 2 ] || [ ! -r "$1" ] || [ ! -r "$2" ]; then
  echo "usage: $0 PATH/TO/qx.1 PATH/TO/guide.md" >&2
  exit 2
fi
guide=$(cat "$2")

# The no-fill blocks of the EXAMPLES section, as the page shows them: a
# command line ".RB "$ " "COMMAND"" becomes "$ COMMAND", the escapes the page
# uses become their characters, and blocks are separated by a NUL.
blocks=$(awk '
  /^\.SH/ { in_examples = ($0 ~ /^\.SH EXAMPLES/); next }
  !in_examples { next }
  /^\.nf/ { in_block = 1; block = ""; next }
  /^\.fi/ { if (in_block) printf "%s%c", block, 0; in_block = 0; next }
  !in_block { next }
  {
    line = $0
    if (line ~ /^\.RB "\$ " "/) {
      sub(/^\.RB "\$ " "/, "$ ", line)
      sub(/"$/, "", line)
      gsub(/""/, "\"", line)
    }
    gsub(/\\\(aq/, "\047", line)
    gsub(/\\\(ga/, "`", line)
    gsub(/\\-/, "-", line)
    gsub(/\\&/, "", line)
    gsub(/\\e/, "\\", line)
    block = block line "\n"
  }
' "$1" | tr '\0' '\001')

passed=0
failed=0
IFS=$'\001' read -r -d '' -a list <<<"$blocks"
for block in "${list[@]}"; do
  [ -n "${block//[$'\n']/}" ] || continue
  if [[ $guide == *"${block%$'\n'}"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: this example of the manual page is not in the guide:\n%s\n' "$block"
  fi
done
if [ $passed -eq 0 ] && [ $failed -eq 0 ]; then
  echo "FAIL: no example found in the manual page"
  failed=1
fi
printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
