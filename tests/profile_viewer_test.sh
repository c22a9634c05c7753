#!/usr/bin/env bash
# The time trace of a configure-style library run, opened in speedscope
# (tools/node_modules, from the npm registry) under headless Chromium (the
# Debian package): the flame chart must show the top-level macros of the
# run, which run the checks in their arguments.  The picture of the chart goes to PNG; the guide's doc/flamechart.png
# is one made here (QX_UPDATE_DOC=1 writes it there too).
#
#   profile_viewer_test.sh QX TOOLS_DIR PNG
set -euo pipefail
qx=$(realpath "$1")
tools=$(realpath "$2")
png=$3
here=$(cd "$(dirname "$0")" && pwd)
chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ] || [ ! -d "$tools/node_modules/speedscope" ] ||
  [ ! -d "$tools/node_modules/puppeteer-core" ] || ! command -v node >/dev/null; then
  # A checkout without the viewer's tools skips the test (status 77, which
  # ctest counts as skipped); CI, which installs them, fails without them.
  if [ "${CI:-}" = true ]; then
    echo "FAIL: needs chromium, node and tools/node_modules (.ci/run installs them)"
    exit 1
  fi
  echo "SKIP: needs chromium, node and tools/node_modules: (cd tools && npm ci) and Debian's chromium"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-viewer.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash "$here/make_configure_library.sh" "$work" 3000
(cd "$work" && "$qx" --time-trace=trace.json --time-trace-granularity=1 conf.qx configure.qx >/dev/null)
node "$here/profile_viewer.js" "$tools" "$chromium" "$work/trace.json" "$png" \
  configure.qx QX_GROUP
if [ "${QX_UPDATE_DOC:-}" = 1 ]; then cp "$png" "$here/../doc/flamechart.png"; fi
