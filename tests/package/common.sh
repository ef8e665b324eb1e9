# Sourced by the installation and package tests: failing, temporary folders, and starting an
# installed command the way a desktop user would.

COMMAND_NAME=setup-voranix
# The AppStream component's id, which names its metainfo file.
COMPONENT_ID=invalid.voranix.setup_voranix
WINDOW_TITLE="Setup VORANiX"
CONFIG_NAME=qorConfig.json
# How long a start may take on a loaded machine before it counts as failed; the tests wait for
# the window itself and end as soon as it is there.
START_DEADLINE_SECONDS=${START_DEADLINE_SECONDS:-60}

failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

finish() {
    if ((failures > 0)); then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

# Temporary folders, removed when the test ends however it ends.
scratch_root=$(mktemp -d "${TMPDIR:-/tmp}/voranix-package.XXXXXX")
cleanups=()
run_cleanups() {
    local indexes index
    # Latest first; entries may have been unset on the way.
    indexes=("${!cleanups[@]}")
    for ((index = ${#indexes[@]} - 1; index >= 0; index--)); do
        eval "${cleanups[${indexes[index]}]}" || true
    done
    rm -rf "$scratch_root"
}
trap run_cleanups EXIT

scratch() {
    mktemp -d "$scratch_root/$1.XXXXXX"
}

require_display() {
    if [[ -z ${DISPLAY:-} ]]; then
        echo "FAIL: no DISPLAY; run the tests under the test command's Xvfb" >&2
        exit 1
    fi
}

# Windows with the dialog's title that are on screen now, one id a line.
visible_windows() {
    xdotool search --onlyvisible --name "^${WINDOW_TITLE}\$" 2>/dev/null | sort || true
}

# start_dialog HOME WORKDIR PATHDIRS COMMAND: starts COMMAND (a name looked up in PATHDIRS, or a
# path) from WORKDIR with a fresh environment holding HOME and the display, waits until a new
# window with the dialog's title is on screen, and sets DIALOG_PID and DIALOG_WINDOW. Other tests
# may show the same title on the same display, so only a window that was not there before counts.
# Returns 1, with the program's standard error shown, when the program ends first or the window
# does not come.
start_dialog() {
    local home=$1 workdir=$2 pathdirs=$3 command=$4
    local before errors deadline window
    before=$(visible_windows)
    errors="$scratch_root/stderr.$RANDOM"
    # Fonts may cache there: outside the home folder, which must hold nothing but the file.
    local environment=(HOME="$home" XDG_CACHE_HOME="$(scratch cache)" DISPLAY="$DISPLAY"
                       PATH="$pathdirs:/usr/bin:/bin")
    [[ -n ${XAUTHORITY:-} ]] && environment+=(XAUTHORITY="$XAUTHORITY")
    (cd "$workdir" && exec env -i "${environment[@]}" "$command" >/dev/null 2>"$errors") &
    DIALOG_PID=$!
    cleanups+=("kill $DIALOG_PID 2>/dev/null")
    deadline=$((SECONDS + START_DEADLINE_SECONDS))
    DIALOG_WINDOW=
    while [[ -z $DIALOG_WINDOW ]]; do
        if ! kill -0 "$DIALOG_PID" 2>/dev/null; then
            wait "$DIALOG_PID"
            echo "the program ended with status $? before its window opened; its errors:" >&2
            cat "$errors" >&2
            return 1
        fi
        if ((SECONDS > deadline)); then
            echo "no window titled \"$WINDOW_TITLE\" within ${START_DEADLINE_SECONDS}s" >&2
            cat "$errors" >&2
            return 1
        fi
        window=$(comm -13 <(echo "$before") <(visible_windows) | head -n 1)
        if [[ -n $window ]]; then
            DIALOG_WINDOW=$window
        else
            sleep 0.1
        fi
    done
    return 0
}

# Ends the dialog started by start_dialog and waits until the process is gone.
stop_dialog() {
    kill "$DIALOG_PID" 2>/dev/null || true
    wait "$DIALOG_PID" 2>/dev/null || true
}

# check_first_start HOME WORKDIR TEMPLATE: after the window opened, the home folder holds the
# configuration file as a byte-for-byte copy of TEMPLATE and nothing else, and the working
# directory is untouched.
check_first_start() {
    local home=$1 workdir=$2 template=$3 label=$4
    if [[ ! -f $home/$CONFIG_NAME ]]; then
        fail "$label: no $CONFIG_NAME in the fresh home folder"
    elif ! cmp -s "$template" "$home/$CONFIG_NAME"; then
        fail "$label: $home/$CONFIG_NAME is not a byte-for-byte copy of $template"
    fi
    local extra
    extra=$(cd "$home" && find . -mindepth 1 ! -name "$CONFIG_NAME")
    [[ -z $extra ]] || fail "$label: the home folder holds more than $CONFIG_NAME: $extra"
    extra=$(cd "$workdir" && find . -mindepth 1)
    [[ -z $extra ]] || fail "$label: the working directory was written to: $extra"
}

# cmake --install and cpack rewrite the build folder's install_manifest.txt, which a user's own
# install from that build needs for uninstalling; keep it as it was.
keep_install_manifest() {
    local manifest=$1/install_manifest.txt
    if [[ -f $manifest ]]; then
        cp -p "$manifest" "$scratch_root/install_manifest.txt"
        cleanups+=("cp -p $(printf %q "$scratch_root/install_manifest.txt") $(printf %q "$manifest")")
    else
        cleanups+=("rm -f $(printf %q "$manifest")")
    fi
}
