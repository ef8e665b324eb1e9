#!/usr/bin/env bash
# Installs what is missing, builds, and starts the dialog for the user's own home folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake --preset default -DVORANIX_TESTS=OFF -DVORANIX_BENCH=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target setupQORV3
exec ./build/setupQORV3
