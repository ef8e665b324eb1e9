#!/usr/bin/env bash
# Pictures of the real window for the documentation: the program started on an X server of its
# own, once as on a desktop at 96 DPI and once at twice that (Xft.dpi 192, as a desktop scaled to
# 200 % tells it), with a stored default folder in a home folder of its own.
#
# Usage: scripts/screenshot.sh [build folder]      (default: build; configured first if it is not)
# Result: docs/window.png and docs/window@2x.png
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target setupQORV3 e2e_xtool >/dev/null
program=$build/setupQORV3
xtool=$build/tests/e2e_xtool

work=$(mktemp -d)
xvfb_pid=
program_pid=
finish() {
    [[ -z $program_pid ]] || kill "$program_pid" 2>/dev/null || true
    [[ -z $xvfb_pid ]] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

# shoot XFT_DPI PICTURE: the window at that Xft.dpi, on a new server: -noreset keeps the resource,
# which the server would clear when its last client (xrdb) leaves.
shoot() {
    : >"$work/display"
    Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset 9>"$work/display" \
        2>"$work/xvfb.log" &
    xvfb_pid=$!
    local number deadline=$((SECONDS + 30))
    until read -r number <"$work/display"; do
        kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
        ((SECONDS < deadline)) || { echo "Xvfb did not start" >&2; exit 1; }
        sleep 0.05
    done
    export DISPLAY=":$number"
    xrdb -nocpp -merge <<<"Xft.dpi: $1"

    mkdir -p "$work/home" "$work/cache"
    printf '{\n    "option": {\n        "pantry": "/home/alice/VORANiX projects"\n    }\n}' \
        >"$work/home/qorConfig.json"
    (cd "$work" && LC_ALL=C.UTF-8 HOME="$work/home" XDG_CACHE_HOME="$work/cache" \
        exec "$program" </dev/null >/dev/null) &
    program_pid=$!
    local window
    window=$("$xtool" find "Setup VORANiX" 30)
    # The pointer away from the window, which would light a button up.
    xdotool mousemove --sync 1910 1070
    "$xtool" shot "$window" "$2" 30
    echo "$2: $("$xtool" size "$window")"
    "$xtool" close "$window"
    wait "$program_pid" || true
    program_pid=
    kill "$xvfb_pid"
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
}

mkdir -p "$root/docs"
shoot 96 "$root/docs/window.png"
shoot 192 "$root/docs/window@2x.png"
