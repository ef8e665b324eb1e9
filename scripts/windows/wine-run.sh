#!/usr/bin/env bash
# Runs a Windows program under Wine in the test prefix: WINEPREFIX if set, otherwise
# build-windows/wine. A missing prefix is created first (wineboot, once).
# Usage: scripts/windows/wine-run.sh program.exe [arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$(dirname "$0")/wine-env.sh"
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wine}
export WINEARCH=win64
# Wine's own chatter would bury the program's output; a test that needs it sets WINEDEBUG.
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs for a new prefix: our programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}

if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    timeout 600 wineboot --init >/dev/null 2>&1
    timeout 120 wineserver --wait
fi
exec wine "$@"
