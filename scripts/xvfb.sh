# Sourced: starts a private Xvfb, exports DISPLAY, and stops it when the calling shell exits.
start_xvfb() {
    local number=90
    while [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]]; do number=$((number + 1)); done
    Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
    # Wait for the server to answer, not for a fixed time.
    local tries=0
    until xdpyinfo -display ":$number" >/dev/null 2>&1; do
        kill -0 "$XVFB_PID" 2>/dev/null || { echo "Xvfb did not start" >&2; return 1; }
        tries=$((tries + 1))
        ((tries < 600)) || { echo "Xvfb did not answer" >&2; return 1; }
        sleep 0.05
    done
    export DISPLAY=":$number"
}
