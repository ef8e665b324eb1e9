#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

echo "== Unit tests under the address and undefined-behaviour sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize

echo "== Fuzzing the document reader"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash tests/fuzz/run.sh build-fuzz

# --- Windows: the cross build and its tests under Wine, on a display of its own
echo "== The Windows build under Wine"
bash scripts/windows/test.sh build-windows
# --- end of Windows

echo "== Every test"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
source scripts/xvfb.sh
start_xvfb
ctest --preset default
