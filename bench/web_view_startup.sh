#!/usr/bin/env bash
# Time to first paint, event-loop stalls, progress update cost and memory of the
# launcher window with and without the hidden web view, under Xvfb and under
# the offscreen platform.
#   bench/web_view_startup.sh [runs]     (after a build of the default preset;
#                                         QUEN_BUILD_DIR names another build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUEN_BUILD_DIR:-build/default}
bench=$build/bench/web_view_startup
[ -x "$bench" ] || bench=$build/quenautopatch/web_view_startup
runs=${1:-7}
# Chromium runs as root only with its sandbox off; the benchmark says so, the
# launcher never does.
export QTWEBENGINE_DISABLE_SANDBOX=1
echo "== Xvfb (xcb)"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$bench" "$runs" 2>/dev/null
echo "== offscreen"
QT_QPA_PLATFORM=offscreen "$bench" "$runs" 2>/dev/null
