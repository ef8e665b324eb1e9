#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

# A stage whose tests fail does not stop the others: every failure is seen in one run, and the
# status at the end says whether any stage failed.
failed=()
run_stage() {
    local name=$1
    shift
    "$@" || failed+=("$name")
}

echo "== Unit tests under the address and undefined-behaviour sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
run_stage sanitizers ctest --preset sanitize

# Built only: every build type must build without warnings, and Release is the one whose
# optimiser warns where the others do not. The tests themselves run once, in the last stage.
echo "== A Release build of the whole tree"
cmake --preset release >/dev/null
run_stage release cmake --build --preset release -j "$jobs"

echo "== Fuzzing the document reader"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
run_stage fuzzing bash tests/fuzz/run.sh build-fuzz

# --- Windows: the cross build and its tests under Wine, on a display of its own
echo "== The Windows build under Wine"
run_stage windows bash scripts/windows/test.sh build-windows
# --- end of Windows

echo "== Every test"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
source scripts/xvfb.sh
start_xvfb
run_stage tests ctest --preset default

if ((${#failed[@]} > 0)); then
    echo "== Failed: ${failed[*]}" >&2
    exit 1
fi
