#!/usr/bin/env bash
# Builds the Windows distribution (scripts/windows/build.sh) and runs its tests under Wine on a
# private Xvfb display: the unit tests built for Windows, then the real program from the
# distribution folder. A fresh Wine prefix for each run, initialised once.
#
# Usage: scripts/windows/test.sh [build folder]      (default: build-windows)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
started=$SECONDS

source "$root/scripts/windows/wine-env.sh"

# The build reads Debian's sources through an apt configuration of its own: the machine's stays
# as it was.
apt_sources() {
    # Either may be missing.
    { find /etc/apt/sources.list /etc/apt/sources.list.d -printf '%p %s %T@\n' 2>/dev/null || true; } |
        sort
}
apt_before=$(apt_sources)
VORANIX_WARNINGS_AS_ERRORS=ON bash "$root/scripts/windows/build.sh" "$build"
built=$SECONDS
if [[ $(apt_sources) != "$apt_before" ]]; then
    echo "[windows] FAIL: the build changed the machine's apt sources:" >&2
    diff <(echo "$apt_before") <(apt_sources) >&2 || true
    exit 1
fi

# The display: our own, so that Wine's windows meet no window manager and no other test.
source "$root/scripts/xvfb.sh"
start_xvfb

export WINEPREFIX="$build/wine"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine's server outlives each program while the run lasts; it and the display end with it.
trap 'wineserver -k 2>/dev/null || true; kill "$XVFB_PID" 2>/dev/null || true' EXIT

rm -rf "$WINEPREFIX"
echo "[windows] initialising the Wine prefix $WINEPREFIX"
timeout 600 wineboot --init >/dev/null 2>&1
# The server that wineboot started ends on its own; the next one stays until the trap.
timeout 120 wineserver --wait
wineserver -p
# Wine's helper processes (services, devices, desktop) start with the first program and live
# as long as the server; started here, they hold no test's output pipe open.
timeout 300 wine cmd /c rem >/dev/null 2>&1 </dev/null
booted=$SECONDS

status=0
ctest --test-dir "$build/project" -L windows --output-on-failure --timeout 600 || status=$?
printf '[windows] build %ds, Wine prefix %ds, tests %ds, in all %ds\n' $((built - started)) \
    $((booted - built)) $((SECONDS - booted)) $((SECONDS - started))
exit "$status"
