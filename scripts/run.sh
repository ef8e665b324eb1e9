#!/usr/bin/env bash
# Installs what is missing, builds the program alone, and starts the dialog for the user's own
# home folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake --preset program >/dev/null
cmake --build --preset program -j "$(nproc)"
exec ./build-program/setupQORV3
