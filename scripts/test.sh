#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, runs every suite.
#   scripts/test.sh            the normal build and all tests
#   scripts/test.sh --quick    the normal build only (no sanitizer builds)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Chromium refuses to run as root without this; only tests and CI set it.
export QTWEBENGINE_DISABLE_SANDBOX=1
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)

run_preset() {
    cmake --preset "$1" -G Ninja >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

run_preset ci
if [ "${1:-}" != "--quick" ]; then
    run_preset asan
    run_preset tsan
    # Each libFuzzer target for a short while on its kept corpus (clang).
    run_preset fuzz
fi
echo "all tests passed"
