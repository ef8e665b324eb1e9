#!/usr/bin/env bash
# Explores sessions of the real program: seeded random sequences of what a user does (buttons,
# any answer to any dialog, the chooser, typing into the field, the window manager's close at
# any moment) with the configuration file changed between steps (deleted, read-only, corrupt,
# a byte-order mark, no pantry, restored). A small model predicts, after every step, the windows
# shown, the field, the file's bytes, standard output and the exit status, and the driver checks
# them. A failure prints the seed and the steps that led to it.
# usage: explore.sh PROGRAM XTOOL FIXTURES BOUND [SEED]
#   BOUND: a number of sessions, or seconds with an "s" (sessions start until they have passed);
#   SEED (default: the time) makes the run repeatable.
#   E2E_WM: a window manager's command (openbox) to run on the server as well; bare without it.
set -euo pipefail
PROGRAM=$(realpath "$1") XTOOL=$(realpath "$2") FIXTURES=$(realpath "$3") BOUND=$4
SEED=${5:-$(date +%s)}
[[ $BOUND =~ ^[1-9][0-9]*s?$ ]] ||
    { echo "explore.sh: the bound is a number of sessions or of seconds (\"600s\"), not \"$BOUND\"" >&2; exit 2; }
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8 LANG=C.UTF-8

# ---- The model: what the program shows and holds, and what the file is.
# FIELD: the entry's text. DIALOG_UP: the title of the open dialog, or "". KIND: the file as the
# driver last left it (good, no-pantry, missing, read-only, corrupt, bom). OUT: the expected
# standard output. ERR: the expected standard error, a line for each failed save. REASON: why a
# save of the file as it is fails. SAVED: whether the field was saved. ENDED: the expected exit
# status once the program has ended, or "".
FIELD= DIALOG_UP= KIND= OUT= ERR= REASON= SAVED= ENDED=
STEPS=()
CHOSEN_PATH=/srv/chosen

# The bytes a save of $1 (a text of letters, digits, "/" and spaces, or "" for null) writes over
# the stored fixture, or over the fixture without its pantry member ($2 = no-pantry).
expected_save() {
    local value=\"$1\"
    [[ -z $1 ]] && value=null
    if [[ ${2:-} == no-pantry ]]; then
        sed -e '/"pantry"/d' -e 's/^        \]$/        ],\n        "pantry": '"${value//\//\\/}"'/' \
            "$FIXTURES/saved-kept.json"
    else
        sed -e 's/^\(        "pantry": \).*,$/\1'"${value//\//\\/}"',/' "$FIXTURES/saved-kept.json"
    fi
}

# The file in one of its kinds; its bytes are kept for comparison.
make_file() {
    KIND=$1 REASON=
    rm -f "$CONFIG"
    case $KIND in
    good) cp "$FIXTURES/stored.json" "$CONFIG" ;;
    read-only)
        cp "$FIXTURES/stored.json" "$CONFIG"
        REASON="Permission denied: '$CONFIG'"
        ;;
    no-pantry) grep -v '"pantry"' "$FIXTURES/stored.json" >"$CONFIG" ;;
    corrupt)
        # Cut inside the string that begins at the fifth line's fifth column.
        head -c 60 "$FIXTURES/stored.json" >"$CONFIG"
        REASON="Unterminated string starting at: line 5 column 5 (char 58)"
        ;;
    bom)
        { printf '\xef\xbb\xbf' && cat "$FIXTURES/stored.json"; } >"$CONFIG"
        REASON="Unexpected UTF-8 BOM: line 1 column 1 (char 0)"
        ;;
    missing) REASON="No such file or directory: '$CONFIG'" ;;
    esac
    if [[ $KIND != missing ]]; then
        [[ -n $AS_USER ]] && chown "$AS_USER" "$CONFIG"
        chmod 644 "$CONFIG"
        [[ $KIND == read-only ]] && chmod 444 "$CONFIG"
        cp "$CONFIG" "$WORK/config-before"
    fi
}

# ---- Checks after every step.
explore_fail() {
    echo "FAIL: $*" >&2
    echo "seed $SEED, session $SESSION, steps:" >&2
    printf '  %s\n' "${STEPS[@]}" >&2
    echo "repeat: ${E2E_WM:+E2E_WM=$E2E_WM }bash $0 $PROGRAM $XTOOL $FIXTURES $SESSION $SEED" >&2
    exit 1
}

# lib.sh's failures too name the seed and the steps.
fail() { explore_fail "$@"; }

check_state() {
    if [[ -n $ENDED ]]; then
        # Never a hang: once its window is gone, the program ends within the bound of a wait.
        local status=0 deadline=$((SECONDS + WAIT))
        while kill -0 "$PROGRAM_PID" 2>/dev/null; do
            ((SECONDS < deadline)) || explore_fail "the program did not end within $WAIT s"
            sleep 0.05
        done
        wait "$PROGRAM_PID" || status=$?
        PROGRAM_PID=
        ((status != 124 && status != 137)) || explore_fail "the program did not end within $RUN_LIMIT s"
        ((status == ENDED)) || explore_fail "exit status $status, expected $ENDED"
        cmp -s "$WORK/stdout" <(printf '%s' "$OUT") ||
            explore_fail "standard output [$(cat -A "$WORK/stdout")], expected [$(printf '%s' "$OUT" | cat -A)]"
        cmp -s "$WORK/stderr" <(printf '%s' "$ERR") ||
            explore_fail "standard error [$(cat -A "$WORK/stderr")], expected [$(printf '%s' "$ERR" | cat -A)]"
    else
        kill -0 "$PROGRAM_PID" 2>/dev/null || explore_fail "the program has ended"
        # Exactly the main window and the open dialog: never Tk's background-error dialog.
        local expected="$MAIN_TITLE${DIALOG_UP:+$'\n'$DIALOG_UP}" shown
        shown=$("$XTOOL" shown | cut -d' ' -f2- | sort)
        [[ $shown == "$(sort <<<"$expected")" ]] || explore_fail "windows shown: [$shown], expected [$expected]"
        # The field as the program holds it, where no dialog holds the window.
        if [[ -z $DIALOG_UP ]]; then
            local field
            field=$(read_field) || explore_fail "the field could not be read"
            [[ $field == "$FIELD" ]] || explore_fail "the field holds [$field], expected [$FIELD]"
        fi
    fi
    # The file: the bytes the driver left, or exactly the expected save; nothing beside it.
    if [[ $KIND == missing ]]; then
        [[ ! -e $CONFIG ]] || explore_fail "a file was created"
    elif [[ ${SAVED:-} == yes ]]; then
        cmp -s "$CONFIG" <(expected_save "$FIELD" "$KIND") ||
            explore_fail "saved [$(cat -A "$CONFIG")], expected [$(expected_save "$FIELD" "$KIND" | cat -A)]"
    else
        cmp -s "$CONFIG" "$WORK/config-before" || explore_fail "the file changed: $(cat -A "$CONFIG")"
    fi
    local beside
    beside=$(ls -A "$HOME_DIR" | grep -vx qorConfig.json || true)
    [[ -z $beside ]] || explore_fail "left beside the file: $beside"
}

# The entry's exact text, left as it is: selected whole (Tk's Control-slash) and read through the
# primary selection, which an empty entry does not take. Once the selection has been given up,
# the test tool asks only after the program has handled the click and the key.
read_field() {
    "$XTOOL" unselect
    click field
    xdotool key ctrl+slash
    "$XTOOL" selection "$MAIN" "$WAIT"
}

# Sets PICKED to one of the words. Not in a command substitution: a subshell's generator would
# not advance this shell's, and the run would not repeat.
pick() {
    local words=("$@")
    PICKED=${words[RANDOM % ${#words[@]}]}
}

# ---- The steps.
step() {
    STEPS+=("$*")
    "$@"
    check_state
}

wm_close_main() {
    "$XTOOL" close "$MAIN"
    ENDED=0
}

press() {
    click "$1"
    case $1 in
    Execute | Quit) DIALOG_UP=$1 ;;
    Reference) DIALOG_UP="Choose Directory" ;;
    Reset)
        FIELD=
        # A click has no visible end: the next click waits behind it in the program's queue.
        return
        ;;
    esac
    dialog "$DIALOG_UP"
}

edit() {
    click field
    xdotool key End
    if [[ $1 == type ]]; then
        xdotool type -- "$2"
        FIELD+=$2
    else
        local count=$2
        ((count > ${#FIELD})) && count=${#FIELD}
        local keys=()
        for ((i = 0; i < $2; i++)); do keys+=(BackSpace); done
        xdotool key "${keys[@]}"
        FIELD=${FIELD:0:${#FIELD}-count}
    fi
}

# An answer to the open dialog: yes/ok (Return), no/cancel (Tab Return), Escape, or the box's
# own close.
reply() {
    local how=$1 title=$DIALOG_UP
    case $how in
    default) answer Return ;;
    second) answer Tab Return ;;
    escape) answer Escape ;;
    close)
        "$XTOOL" close "$DIALOG"
        "$XTOOL" gone "$DIALOG" "$WAIT" || explore_fail "the box stayed after its close"
        ;;
    typed)
        xdotool type -- "$CHOSEN_PATH"
        answer Return Return
        ;;
    esac
    DIALOG_UP=
    case $title in
    Execute)
        [[ $how == default ]] || return 0
        case $KIND in
        good | no-pantry)
            SAVED=yes
            ENDED=0
            ;;
        *)
            ERR+="Setup VORANiX: runException $REASON"$'\n'
            DIALOG_UP=Error
            dialog Error
            ;;
        esac
        ;;
    Quit) [[ $how == default ]] && ENDED=0 ;;
    "Choose Directory")
        if [[ $how == typed ]]; then
            FIELD=$CHOSEN_PATH
            OUT+=$CHOSEN_PATH
        fi
        OUT+=$'\n'
        ;;
    esac
    return 0
}

# One random step that the model can follow from where it stands.
random_step() {
    # The window manager's close, sometimes, at any moment.
    if ((RANDOM % 20 == 0)); then
        step wm_close_main
        return
    fi
    case $DIALOG_UP in
    "") ;;
    "Choose Directory") pick escape close typed ;;
    Error) pick default escape close ;;
    *) pick default second escape close ;;
    esac
    if [[ -n $DIALOG_UP ]]; then
        step reply "$PICKED"
        return
    fi
    case $((RANDOM % 10)) in
    0 | 1) step press Execute ;;
    2) step press Quit ;;
    3) step press Reset ;;
    4) step press Reference ;;
    5)
        pick a /b 'c d' 9
        step edit type "$PICKED"
        ;;
    6) step edit delete $((RANDOM % 4 + 1)) ;;
    *)
        pick good good no-pantry missing read-only corrupt bom
        step make_file "$PICKED"
        ;;
    esac
}

session() {
    FIELD=/srv/pantry/old DIALOG_UP= OUT= ERR= ENDED= SAVED=
    STEPS=()
    make_file good
    : >"$WORK/stdout"
    start_program
    main_window
    local count=$((RANDOM % 20 + 2)) i
    for ((i = 0; i < count; i++)); do
        [[ -z $ENDED ]] || break
        random_step
    done
    # What is left open ends with the window manager's close.
    [[ -n $ENDED ]] || step wm_close_main
    local IFS=';'
    note "session $SESSION:${STEPS[*]}"
}

setup
# As root, file permissions are not enforced: the program runs as an unprivileged user, who owns
# the home folder.
AS_USER=
RUN_AS=()
if (($(id -u) == 0)); then
    AS_USER=nobody
    chmod 755 "$WORK"
    chown "$AS_USER" "$HOME_DIR"
    RUN_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
RANDOM=$SEED
note "seed $SEED, bound $BOUND, on display $DISPLAY"
SESSION=0
more() {
    if [[ $BOUND == *s ]]; then
        ((SESSION == 0 || SECONDS < deadline))
    else
        ((SESSION < BOUND))
    fi
}
deadline=$((SECONDS + ${BOUND%s}))
while more; do
    SESSION=$((SESSION + 1))
    session
done
((SESSION > 0)) || explore_fail "no session was explored"
note "passed: $SESSION sessions"
