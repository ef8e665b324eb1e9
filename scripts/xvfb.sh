# Sourced: start_xvfb [SIZE] starts a private Xvfb with a screen of SIZE (1920x1080 unless
# given), exports DISPLAY, and stops it when the calling shell exits.
start_xvfb() {
    local number_file
    number_file=$(mktemp)
    # -displayfd: Xvfb picks a free display and names it once it accepts connections.
    # -noreset: otherwise the server resets when its last client leaves and refuses the next.
    Xvfb -displayfd 9 -screen 0 "${1:-1920x1080}x24" -nolisten tcp -noreset 9>"$number_file" >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
    local number="" deadline=$((SECONDS + 30))
    until read -r number <"$number_file"; do
        kill -0 "$XVFB_PID" 2>/dev/null || { echo "Xvfb did not start" >&2; return 1; }
        ((SECONDS < deadline)) || { echo "Xvfb did not answer within 30 s" >&2; return 1; }
        sleep 0.05
    done
    rm -f "$number_file"
    export DISPLAY=":$number"
}
