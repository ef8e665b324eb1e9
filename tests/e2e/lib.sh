# Sourced by run.sh: a private X server, a fresh HOME, the program started in the background,
# and the ways a user reaches it (clicks on the layout's buttons, keys into its dialogs).
# Every wait is for a condition with a deadline; nothing waits for a fixed time.

# How long any one condition may take on a loaded machine, and the whole program run.
WAIT=${E2E_WAIT:-30}
RUN_LIMIT=${E2E_RUN_LIMIT:-150}

MAIN_TITLE="Setup VORANiX"

# Where each control stands in the window (its top-left corner, from the layout); a click lands
# a few pixels inside.
declare -A AT=([field]="100 50" [Execute]="528 90" [Quit]="630 90" [Reset]="732 90"
               [Reference]="732 50")

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

note() { echo "-- $*"; }

# Runs at exit: on failure shows what the program said; then stops what we started.
finish() {
    local status=$?
    if ((status != 0)) && [[ -n ${WORK:-} ]]; then
        for stream in stdout stderr; do
            [[ -s $WORK/$stream ]] && { echo "--- program $stream:"; cat -A "$WORK/$stream"; }
        done
    fi
    if [[ -n ${PROGRAM_PID:-} ]] && kill -0 "$PROGRAM_PID" 2>/dev/null; then
        kill "$PROGRAM_PID" 2>/dev/null || true
        wait "$PROGRAM_PID" 2>/dev/null || true
    fi
    if [[ -n ${READER_PID:-} ]]; then
        kill "$READER_PID" 2>/dev/null || true
        wait "$READER_PID" 2>/dev/null || true
    fi
    stop_display
    [[ -n ${WORK:-} ]] && rm -rf "$WORK"
    exit "$status"
}

# start_display [DPI] [SCREEN]: a server of our own, at the density given (else Xvfb's, 100 DPI)
# and with a screen of that size (else 1920x1080): no other test's windows, focus or pointer
# position can reach this one. Xvfb picks a free display itself
# and names it once it accepts connections. Without -noreset it would reset whenever its last
# client leaves, and refuse the next one for a moment. With E2E_WM set (a window manager's
# command), that manager runs on it, in a home of its own; bare, the tests do the manager's part.
# The screen holds the window at twice its size: a window past the screen's edge has no picture.
start_display() {
    local number_file=$WORK/display
    : >"$number_file"
    Xvfb -displayfd 9 -screen 0 "${2:-1920x1080}x24" ${1:+-dpi "$1"} -nolisten tcp -noreset \
        9>"$number_file" 2>"$WORK/xvfb.log" &
    XVFB_PID=$!
    local deadline=$((SECONDS + WAIT)) number
    # read succeeds only on a whole line, which Xvfb writes once it is ready.
    until read -r number <"$number_file"; do
        kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
        ((SECONDS < deadline)) || fail "Xvfb did not name its display within $WAIT s"
        sleep 0.05
    done
    export DISPLAY=":$number"
    if [[ -n ${E2E_WM:-} ]]; then
        mkdir -p "$WORK/wm"
        env HOME="$WORK/wm" XDG_CONFIG_HOME="$WORK/wm" XDG_CACHE_HOME="$WORK/wm" "$E2E_WM" \
            >"$WORK/wm.log" 2>&1 &
        WM_PID=$!
        "$XTOOL" manager "$WAIT" || fail "$E2E_WM did not start: $(cat "$WORK/wm.log")"
    fi
}

stop_display() {
    local pid
    for pid in ${WM_PID:-} ${XVFB_PID:-}; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    WM_PID= XVFB_PID=
}

# The fixture: a work folder, a HOME inside it, a display.
setup() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/voranix-e2e.XXXXXX")
    trap finish EXIT
    HOME_DIR=$WORK/home
    mkdir "$HOME_DIR"
    # Fonts may cache there: outside the home folder, which must hold nothing but the file.
    CACHE_DIR=$WORK/cache
    mkdir -m 1777 "$CACHE_DIR"
    CONFIG=$HOME_DIR/qorConfig.json
    start_display
    # The characters beyond the keymap that the cases type.
    "$XTOOL" keys udiaeresis eacute U1F600 U1D11E UD800 UDBFF UDFFF ||
        fail "cannot bind the keys to type"
}

# Puts a fixture in place as the configuration file and keeps its bytes for later comparison.
store_config() {
    cp "$FIXTURES/$1" "$CONFIG"
    cp "$CONFIG" "$WORK/config-before"
}

# start_program [--program PATH] [env arguments...]: the program in the background, from the
# work folder, with HOME set (env arguments may change it: -u HOME), stdout and stderr captured,
# and a bound on its whole run.
# LIMIT_NOFILE, when set, is the program's limit of descriptors (soft:hard, or one for both);
# RUN_AS, an array, a command that runs the program as another user.
# STDOUT chooses standard output: "file" ($WORK/stdout), "closed", or "gone" (a pipe whose reader
# the test ends with end_reader).
start_program() {
    local program=$PROGRAM
    if [[ ${1:-} == --program ]]; then
        program=$2
        shift 2
    fi
    local -a run=(env HOME="$HOME_DIR" XDG_CACHE_HOME="$CACHE_DIR" env "$@" timeout -k 5 "$RUN_LIMIT")
    [[ -n ${LIMIT_NOFILE:-} ]] && run+=(prlimit --nofile="$LIMIT_NOFILE")
    run+=(${RUN_AS[@]+"${RUN_AS[@]}"})
    run+=("$program")
    case ${STDOUT:-file} in
    file) (cd "$WORK" && exec "${run[@]}" >"$WORK/stdout" 2>"$WORK/stderr" </dev/null) & ;;
    closed) (cd "$WORK" && exec "${run[@]}" >&- 2>"$WORK/stderr" </dev/null) & ;;
    gone)
        mkfifo "$WORK/stdout.pipe"
        cat "$WORK/stdout.pipe" >/dev/null &
        READER_PID=$!
        (cd "$WORK" && exec "${run[@]}" >"$WORK/stdout.pipe" 2>"$WORK/stderr" </dev/null) &
        ;;
    *) fail "unknown STDOUT=$STDOUT" ;;
    esac
    PROGRAM_PID=$!
}

# Ends the reader of the program's standard output; from then on a write there fails (EPIPE, or
# SIGPIPE for a program that does not ignore it).
end_reader() {
    kill "$READER_PID"
    wait "$READER_PID" 2>/dev/null || true
    READER_PID=
}

# Waits for the program to end and checks its exit status.
expect_exit() {
    local expected=$1 status=0
    wait "$PROGRAM_PID" || status=$?
    PROGRAM_PID=
    ((status != 124 && status != 137)) || fail "the program did not end within $RUN_LIMIT s"
    ((status == expected)) || fail "exit status $status, expected $expected"
}

expect_running() {
    kill -0 "$PROGRAM_PID" 2>/dev/null || fail "the program has ended"
}

# Waits for the main window and gives it the keyboard (without a window manager nobody else
# would); sets MAIN.
main_window() {
    MAIN=$("$XTOOL" find "$MAIN_TITLE" "$WAIT") || fail "no main window"
    "$XTOOL" focus "$MAIN" "$WAIT" || fail "the main window did not take the focus"
}

# Clicks a control of the main window. The pointer first leaves the window so that the button
# sees it enter, as it would under a user's hand.
click() {
    local x y
    read -r x y <<<"${AT[$1]}"
    xdotool mousemove --sync 1270 1010
    xdotool mousemove --sync --window "$MAIN" $((x + 8)) $((y + 8)) click 1
}

# Waits for a dialog by its title and gives it the keyboard; sets DIALOG. Over the laid-out main
# window, the dialog belongs to it and stays above it.
dialog() {
    DIALOG=$("$XTOOL" find "$1" "$WAIT") || fail "no dialog titled \"$1\""
    if [[ -n ${MAIN:-} ]]; then
        "$XTOOL" above "$DIALOG" "$MAIN" "$WAIT" || fail "the dialog \"$1\" is not held above the main window"
    fi
    "$XTOOL" focus "$DIALOG" "$WAIT" || fail "the dialog \"$1\" did not take the focus"
}

# Presses keys in the open dialog and waits for it to close.
answer() {
    xdotool key "$@"
    "$XTOOL" gone "$DIALOG" "$WAIT" || fail "the dialog stayed open after: $*"
}

# The message boxes put the focus on their default button, and "no"/"cancel" follow it.
answer_default() { answer Return; }
answer_second() { answer Tab Return; }

expect_config() {
    [[ -f $CONFIG ]] || fail "no configuration file"
    if ! cmp -s "$CONFIG" "$1"; then
        echo "--- expected (${1##*/}):"
        cat -A "$1"
        echo
        echo "--- found:"
        cat -A "$CONFIG"
        echo
        fail "the configuration file differs from ${1##*/}"
    fi
}

expect_config_untouched() { expect_config "$WORK/config-before"; }

expect_stdout() {
    local expected=$1
    if ! cmp -s "$WORK/stdout" <(printf '%s' "$expected"); then
        fail "standard output is [$(cat -A "$WORK/stdout")], expected [$(printf '%s' "$expected" | cat -A)]"
    fi
}
