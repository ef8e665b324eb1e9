#!/usr/bin/env bash
# The real program on an X server of its own, driven as a user drives it: clicks on its buttons,
# keys into Tk's own message boxes and folder chooser, the window manager's close request.
# usage: run.sh PROGRAM XTOOL FIXTURES SCREENSHOT CASE [VARIANT]
#   E2E_WM: a window manager's command (openbox) to run on that server as well; bare without it.
set -euo pipefail
PROGRAM=$1 XTOOL=$2 FIXTURES=$3 SCREENSHOT=$4 CASE=$5 VARIANT=${6:-}
source "$(dirname "$0")/lib.sh"

# Tk's dialogs take their titles and button texts from the locale; these are the English ones.
export LC_ALL=C.UTF-8 LANG=C.UTF-8

# The window as a window manager sees it, and a picture of what the user sees.
case_window() {
    store_config stored.json
    start_program
    main_window
    # The picture first, so that it is there to look at whatever fails below.
    xdotool mousemove --sync 1270 1010
    "$XTOOL" shot "$MAIN" "$SCREENSHOT" "$WAIT" || fail "no screenshot"
    note "screenshot: $SCREENSHOT"
    [[ $(xprop -id "$MAIN" WM_NAME _NET_WM_NAME) == "WM_NAME(STRING) = \"$MAIN_TITLE\""$'\n'"_NET_WM_NAME(UTF8_STRING) = \"$MAIN_TITLE\"" ]] ||
        fail "titles: $(xprop -id "$MAIN" WM_NAME _NET_WM_NAME)"
    # The class that the desktop entry's StartupWMClass names.
    [[ $(xprop -id "$MAIN" WM_CLASS) == 'WM_CLASS(STRING) = "setup-voranix", "Setup-voranix"' ]] ||
        fail "class: $(xprop -id "$MAIN" WM_CLASS)"
    # Tk draws at idle time, so the main loop has run by now: no nudge of the size on this system.
    [[ $("$XTOOL" size "$MAIN") == 850x140 ]] || fail "size $("$XTOOL" size "$MAIN")"
    # Not resizable: the size hints pin the minimum and the maximum to the size itself.
    [[ $("$XTOOL" hints "$MAIN") == "min 850x140 max 850x140" ]] ||
        fail "size hints: $("$XTOOL" hints "$MAIN")"
    # No icon of its own on this system.
    if xprop -id "$MAIN" WM_HINTS | grep -qi icon; then
        fail "an icon is set: $(xprop -id "$MAIN" WM_HINTS)"
    fi
    # A window manager may give a window without an icon one of its own (openbox does).
    [[ -n ${E2E_WM:-} || $(xprop -id "$MAIN" _NET_WM_ICON) != *=* ]] || fail "_NET_WM_ICON is set"

    "$XTOOL" close "$MAIN"
    expect_exit 0
    expect_config_untouched
}

# The same window at every density the X server may report, whose fonts and padding X11's Tk
# would otherwise size from it: every widget where it stands at 96 DPI, at its size there, and
# inside the window. Pictures at 96, 100 and 144 DPI, beside the case's own.
case_density() {
    local dpi layout reference= x y width height
    for dpi in 96 75 100 120 144 192; do
        stop_display
        start_display "$dpi"
        store_config stored.json
        start_program
        main_window
        layout=$("$XTOOL" layout "$MAIN") || fail "no layout at $dpi DPI"
        if [[ $dpi == @(96|100|144) ]]; then
            xdotool mousemove --sync 1270 1010
            "$XTOOL" shot "$MAIN" "${SCREENSHOT%.png}-${dpi}dpi.png" "$WAIT" || fail "no screenshot"
        fi
        while read -r x y width height; do
            ((x >= 0 && y >= 0 && x + width <= 850 && y + height <= 140)) ||
                fail "at $dpi DPI a widget passes the window's edge: $x $y $width $height"
        done <<<"$layout"
        : "${reference:=$layout}"
        [[ $layout == "$reference" ]] ||
            fail "at $dpi DPI the layout differs from 96 DPI:"$'\n'"$(diff <(echo "$reference") <(echo "$layout"))"
        "$XTOOL" close "$MAIN"
        expect_exit 0
    done
    note "screenshots: ${SCREENSHOT%.png}-{96,100,144}dpi.png"
}

# The window at the desktop's scale, which desktops tell X clients through the resource Xft.dpi
# (the server's own density stays as it is), on a screen of the variant's size: the largest
# quarter step not above the desktop's at which the window fits the screen, never below 1. Each
# row: Xft.dpi, the server's density ("-": not given), the scale the window takes. The first row
# is the 96-DPI window, which every other grows (scaled.awk); at scale 1 (the server at 144 DPI
# and no resource among them, and every scale on a screen too small for more) all is as at 96 DPI
# to the pixel. Every widget lies on the screen. A picture of each.
case_scale() {
    local -a rows
    case $VARIANT in
    1920x1080) rows=("96 - 1" "120 - 1.25" "144 - 1.5" "168 - 1.75" "192 - 2" "- 144 1") ;;
    1366x768) rows=("96 - 1" "120 - 1.25" "144 - 1.5" "168 - 1.5" "192 - 1.5") ;;
    1024x768) rows=("96 - 1" "120 - 1" "144 - 1" "168 - 1" "192 - 1") ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    local row resource server scale measured reference= width height picture
    local x y w h left top screen_width screen_height
    for row in "${rows[@]}"; do
        read -r resource server scale <<<"$row"
        stop_display
        start_display "${server#-}" "$VARIANT"
        if [[ $resource != - ]]; then
            xrdb -nocpp -merge <<<"Xft.dpi: $resource" || fail "xrdb could not set Xft.dpi"
        fi
        store_config stored.json
        start_program
        main_window
        # Before any picture, which a window past the screen's edge does not give.
        read -r left top screen_width screen_height < <("$XTOOL" place "$MAIN") ||
            fail "at \"$row\" the window has no place"
        [[ ${screen_width}x$screen_height == "$VARIANT" ]] || fail "the screen is not $VARIANT"
        while read -r x y w h; do
            ((left + x >= 0 && top + y >= 0 && left + x + w <= screen_width &&
                top + y + h <= screen_height)) ||
                fail "at \"$row\" a widget passes the screen's edge: $x $y $w $h" \
                    "in the window at $left $top"
        done < <("$XTOOL" layout "$MAIN")
        xdotool mousemove --sync 1270 1010
        picture="${SCREENSHOT%.png}-$VARIANT-xft${resource}-dpi${server}.png"
        "$XTOOL" shot "$MAIN" "$picture" "$WAIT" || fail "no screenshot at \"$row\""
        measured=$("$XTOOL" text "$MAIN" "$WAIT") || fail "no layout at \"$row\""
        read -r width height < <(awk -v s="$scale" 'BEGIN { printf "%d %d\n", 850 * s + 0.5, 140 * s + 0.5 }')
        [[ $("$XTOOL" size "$MAIN") == "${width}x$height" ]] ||
            fail "at \"$row\" on $VARIANT the window is $("$XTOOL" size "$MAIN"), not ${width}x$height"
        [[ $("$XTOOL" hints "$MAIN") == "min ${width}x$height max ${width}x$height" ]] ||
            fail "at \"$row\" the size hints are $("$XTOOL" hints "$MAIN")"
        if [[ -z $reference ]]; then
            reference=$measured
        elif [[ $scale == 1 ]]; then
            [[ $measured == "$reference" ]] ||
                fail "at \"$row\" the window differs from 96 DPI:"$'\n'"$(diff <(echo "$reference") <(echo "$measured"))"
        else
            [[ $(wc -l <<<"$measured") == $(wc -l <<<"$reference") ]] ||
                fail "at \"$row\" other widgets:"$'\n'"$measured"
            paste -d ' ' <(echo "$reference") <(echo "$measured") |
                awk -v s="$scale" -v W="$width" -v H="$height" -v field="${AT[field]}" \
                    -f "$(dirname "$0")/../scaled.awk" >&2 ||
                fail "at \"$row\" the window is not the 96-DPI one grown (reference, then measured)"
        fi
        "$XTOOL" close "$MAIN"
        expect_exit 0
    done
    note "screenshots: ${SCREENSHOT%.png}-$VARIANT-xft*.png"
}

# The first start copies the template beside the program byte for byte and shows an empty field:
# the template's own default folder does not reach the field, so "Execute" stores null.
case_first_start() {
    local program=$PROGRAM template
    case $VARIANT in
    shipped) template="$(dirname "$PROGRAM")/template/qorConfig.json" ;;
    crlf)
        # A template the program must not look at: CR LF, UTF-8, tabs, no final line end.
        mkdir -p "$WORK/app/template"
        cp "$PROGRAM" "$WORK/app/"
        cp "$FIXTURES/template-crlf.json" "$WORK/app/template/qorConfig.json"
        program="$WORK/app/${PROGRAM##*/}"
        template="$WORK/app/template/qorConfig.json"
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    [[ -f $template ]] || fail "no template at $template"
    start_program --program "$program"
    main_window
    cmp "$template" "$CONFIG" || fail "the configuration file is not the template's copy"
    case $VARIANT in
    shipped)
        "$XTOOL" close "$MAIN"
        expect_exit 0
        cmp "$template" "$CONFIG" || fail "closing changed the copy"
        ;;
    crlf)
        click Execute
        dialog Execute
        answer_default
        expect_exit 0
        expect_config "$FIXTURES/template-crlf-saved.json"
        ;;
    esac
    expect_stdout ""
}

# A copy of the program whose folder's parent anyone may write to: Tcl would look in its lib/
# for an autoload index, package indexes and modules. Each of the planted scripts would leave a
# file named after itself in the working folder; none may run, and the window works.
case_planted_scripts() {
    mkdir -p "$WORK/app/build" "$WORK/app/lib/planted" "$WORK/app/lib/tcl8/8.5"
    cp "$PROGRAM" "$WORK/app/build/"
    cp -r "$(dirname "$PROGRAM")/template" "$WORK/app/build/"
    local planted='close [open [file join [pwd] ran-%s] w]'
    { echo '# Tcl autoload index file, version 2.0' && printf "$planted\n" tclIndex; } \
        >"$WORK/app/lib/tclIndex"
    printf "$planted\n" pkgIndex >"$WORK/app/lib/planted/pkgIndex.tcl"
    printf "$planted\npackage provide msgcat 9.0\n" module >"$WORK/app/lib/tcl8/8.5/msgcat-9.0.tm"
    store_config stored.json
    start_program --program "$WORK/app/build/${PROGRAM##*/}"
    main_window
    click Quit
    dialog Quit
    answer_default
    expect_exit 0
    [[ -z $(ls "$WORK" | grep '^ran-') ]] || fail "planted scripts ran: $(ls "$WORK" | grep '^ran-')"
    expect_config_untouched
}

# A configuration that init cannot load, or a home folder that cannot be worked out: the "Error"
# box, then exit status 1 after OK, the failure reported on standard error, nothing written.
case_broken() {
    local reported="initException "
    local -a env_args=()
    case $VARIANT in
    json) store_config broken-json.json ;;
    pantry)
        store_config no-pantry.json
        reported="initException 'pantry'"
        ;;
    home)
        # HOME names a folder that does not exist: the copy fails and no folder is created.
        HOME_DIR=$WORK/nowhere
        CONFIG=$HOME_DIR/qorConfig.json
        ;;
    no-home | empty-home)
        store_config stored.json
        [[ $VARIANT == no-home ]] && env_args=(-u HOME) || env_args=(HOME=)
        reported="cannot find the home folder: The environment variable HOME is"
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    start_program "${env_args[@]}"
    dialog Error
    # Nothing stands beside the box: neither the laid-out window nor an empty main window.
    [[ $("$XTOOL" shown) == "$DIALOG Error" ]] || fail "shown beside the box: $("$XTOOL" shown)"
    answer_default
    expect_exit 1
    grep -qF -- "$reported" "$WORK/stderr" || fail "standard error does not report \"$reported\""
    if [[ $VARIANT == home ]]; then
        [[ ! -e $HOME_DIR ]] || fail "the missing home folder was created"
    else
        expect_config_untouched
    fi
    expect_stdout ""
}

# A start-up that cannot reach the display: one line on standard error, exit status 1, nothing
# written.
case_refused() {
    local -a env_args
    local named
    case $VARIANT in
    no-display)
        env_args=(-u DISPLAY)
        named=DISPLAY
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    start_program "${env_args[@]}"
    expect_exit 1
    [[ $(wc -l <"$WORK/stderr") -eq 1 ]] || fail "standard error is not one line"
    grep -qF "$named" "$WORK/stderr" || fail "standard error does not name $named"
    [[ -z $(ls -A "$HOME_DIR") ]] || fail "something was written: $(ls -A "$HOME_DIR")"
    [[ -z $(ls -A "$WORK" | grep -vx -e home -e stdout -e stderr -e display -e xvfb.log -e wm -e wm.log -e cache) ]] ||
        fail "something was written in the working folder"
    expect_stdout ""
}

# Too few descriptors: with a limit that leaves too few free, one line on standard error and
# exit status 1 before Tcl starts (which would abort, or fail an action silently).
case_descriptors() {
    store_config stored.json
    case $VARIANT in
    panic | silent)
        LIMIT_NOFILE=$([[ $VARIANT == panic ]] && echo 5 || echo 7) start_program
        expect_exit 1
        [[ $(wc -l <"$WORK/stderr") -eq 1 ]] || fail "standard error is not one line"
        grep -qF "too few file descriptors" "$WORK/stderr" || fail "standard error does not say why"
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    expect_config_untouched
    expect_stdout ""
}

# The window manager's close control: no question, exit status 0, nothing saved.
case_close() {
    store_config stored.json
    start_program
    main_window
    "$XTOOL" close "$MAIN"
    expect_exit 0
    expect_config_untouched
    expect_stdout ""
}

# "Execute", Yes: the field's text saved, every other member kept in its place, then exit 0.
# With the variant raised-limit, a soft limit of descriptors too low to start is raised towards
# the hard one.
case_execute_yes() {
    store_config stored.json
    [[ $VARIANT == raised-limit ]] && local LIMIT_NOFILE=5:256
    start_program
    main_window
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_config "$FIXTURES/saved-kept.json"
    expect_stdout ""
}

# "Execute" answered otherwise: the window stays and nothing is written. "Quit" afterwards shows
# that the program still answers; the file still holds the original bytes (a save would have
# rewritten its layout).
case_execute_declined() {
    store_config stored.json
    start_program
    main_window
    click Execute
    dialog Execute
    case $VARIANT in
    no) answer_second ;;
    escape) answer Escape ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    expect_running
    expect_config_untouched
    click Quit
    dialog Quit
    answer_default
    expect_exit 0
    expect_config_untouched
}

# "Quit", OK: exit 0 without saving.
case_quit_ok() {
    store_config stored.json
    start_program
    main_window
    click Quit
    dialog Quit
    answer_default
    expect_exit 0
    expect_config_untouched
    expect_stdout ""
}

# "Quit" answered otherwise: the window stays with its field, and "Execute" still saves it.
case_quit_declined() {
    store_config stored.json
    start_program
    main_window
    click Quit
    dialog Quit
    case $VARIANT in
    cancel) answer_second ;;
    escape) answer Escape ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    expect_running
    expect_config_untouched
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_config "$FIXTURES/saved-kept.json"
}

# A save that fails while the window is open: the "Error" box, a report on standard error, the
# window and its field stay, nothing is created or changed; once the cause is gone, "Execute"
# saves.
case_save_fails() {
    store_config stored.json
    start_program
    main_window
    case $VARIANT in
    missing) rm "$CONFIG" ;;
    bom)
        { printf '\xef\xbb\xbf' && cat "$FIXTURES/stored.json"; } >"$CONFIG"
        cp "$CONFIG" "$WORK/config-before"
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    click Execute
    dialog Execute
    answer_default
    dialog Error
    answer_default
    expect_running
    if [[ $VARIANT == missing ]]; then
        [[ ! -e $CONFIG ]] || fail "the failed save created the file"
    else
        expect_config_untouched
    fi

    cp "$FIXTURES/stored.json" "$CONFIG"
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_config "$FIXTURES/saved-kept.json"
    # The report may follow the box's closing; by now it is written.
    grep -qF "runException " "$WORK/stderr" || fail "standard error does not report runException"
}

# The window manager's close while a dialog is up: the program ends with status 0 and writes
# nothing. The chooser is also closed over on its second use, after a cancelled first one, when
# Tk shows the same chooser again. A failed save's "Error" box still has its failure reported.
# While a save waits for another program's lock, the close takes the window away at once, and the
# program ends with the save: status 0 once it has saved, after the lock is let go; status 1, the
# failure on standard error, when the lock outlasts the wait.
case_close_during() {
    store_config stored.json
    start_program
    main_window
    case $VARIANT in
    lock-saved | lock-failed)
        # Another program holds the file's lock until told, or until the case's folder is gone.
        "$XTOOL" lock "$CONFIG" "$WORK" &
        HOLDER_PID=$!
        local deadline=$((SECONDS + WAIT))
        until [[ -e $WORK/locked ]]; do
            ((SECONDS < deadline)) || fail "the lock holder did not start"
            sleep 0.05
        done
        click Execute
        dialog Execute
        answer_default
        ;;
    execute | quit)
        click "${VARIANT^}"
        dialog "${VARIANT^}"
        ;;
    error)
        rm "$CONFIG"
        click Execute
        dialog Execute
        answer_default
        dialog Error
        ;;
    chooser | chooser-again)
        click Reference
        dialog "Choose Directory"
        if [[ $VARIANT == chooser-again ]]; then
            answer Escape
            click Reference
            dialog "Choose Directory"
        fi
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
    "$XTOOL" close "$MAIN"
    case $VARIANT in
    lock-saved)
        "$XTOOL" gone "$MAIN" "$WAIT" || fail "the window stayed while the save waited"
        expect_running
        touch "$WORK/release"
        wait "$HOLDER_PID"
        expect_exit 0
        expect_config "$FIXTURES/saved-kept.json"
        [[ ! -s $WORK/stderr ]] || fail "a report on standard error"
        ;;
    lock-failed)
        "$XTOOL" gone "$MAIN" "$WAIT" || fail "the window stayed while the save waited"
        expect_exit 1
        touch "$WORK/release"
        wait "$HOLDER_PID"
        expect_config_untouched
        [[ $(cat "$WORK/stderr") == "Setup VORANiX: runException Another program is saving the file (waited 10 s): '$CONFIG'" ]] ||
            fail "standard error: $(cat -A "$WORK/stderr")"
        ;;
    *) expect_exit 0 ;;
    esac
    case $VARIANT in
    lock-*) ;;
    error)
        [[ ! -e $CONFIG ]] || fail "the failed save created the file"
        grep -qF "runException " "$WORK/stderr" || fail "standard error does not report runException"
        ;;
    *)
        expect_config_untouched
        [[ ! -s $WORK/stderr ]] || fail "a report on standard error"
        ;;
    esac
    # Only a cancelled chooser's line: the closed one gave no answer.
    if [[ $VARIANT == chooser-again ]]; then expect_stdout $'\n'; else expect_stdout ""; fi
    [[ $(ls -A "$HOME_DIR") == qorConfig.json || $VARIANT == error ]] ||
        fail "something beside the file: $(ls -A "$HOME_DIR")"
}

# "Reset", then "Execute": the stored default folder becomes null.
case_reset_execute() {
    store_config stored.json
    start_program
    main_window
    click Reset
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_config "$FIXTURES/saved-null.json"
    expect_stdout ""
}

# "Reference" cancelled: one empty line on standard output, the field as it was.
case_reference_cancel() {
    store_config stored.json
    start_program
    main_window
    click Reference
    dialog "Choose Directory"
    answer Escape
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_stdout $'\n'
    expect_config "$FIXTURES/saved-kept.json"
}

# "Reference" with a folder typed into the chooser (one that does not exist: the chooser takes it
# at the second Return): the field holds exactly that path, and it goes to standard output. With
# standard output closed, or a pipe whose reader is gone, the field changes all the same, the
# program goes on, and the line lands nowhere else (not in the configuration file).
case_reference_choose() {
    store_config stored.json
    STDOUT=$VARIANT start_program
    main_window
    [[ $VARIANT == gone ]] && end_reader
    click Reference
    dialog "Choose Directory"
    xdotool type '/srv/chosen ü'
    answer Return Return
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    [[ $VARIANT == file ]] && expect_stdout $'/srv/chosen ü\n'
    expect_config "$FIXTURES/saved-chosen.json"
}

# A folder typed into the empty field is stored as typed; text that Tcl would run stays text.
case_type_execute() {
    store_config saved-null.json
    start_program
    main_window
    click field
    xdotool type '/srv/[exec touch pwned] $HOME {ü\'
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_config "$FIXTURES/saved-typed.json"
    [[ ! -e $WORK/pwned && ! -e $HOME_DIR/pwned ]] || fail "the typed text was run"
    expect_stdout ""
}

# Characters above U+FFFF and lone surrogates (keys bound to their keysyms) typed beside the lone
# surrogates that the file held: each is saved as itself. A lone low surrogate typed after a lone
# high one makes one character with it, as the two halves of a pair do anywhere.
case_type_surrogates() {
    store_config stored-surrogates.json
    start_program
    main_window
    click field
    xdotool key End
    xdotool type $'\U1F600\U1D11E\u00e9'
    xdotool key UD800
    xdotool type x
    xdotool key UDBFF UDFFF
    xdotool key Home
    xdotool type $'\u00fc'
    click Execute
    dialog Execute
    answer_default
    expect_exit 0
    expect_config "$FIXTURES/saved-surrogates.json"
}

# The keyboard alone. Nothing has the focus at start, so the first Tab reaches the field; then Tab
# goes to "Execute", "Quit", "Reset" and only then to "Reference" (which stands on the field's
# row), Shift-Tab the other way, and the space bar runs the button that has the focus.
case_keyboard() {
    store_config stored.json
    start_program
    main_window
    xdotool key Tab
    case $VARIANT in
    execute)
        xdotool key Tab space
        dialog Execute
        answer_default
        expect_exit 0
        expect_config "$FIXTURES/saved-kept.json"
        ;;
    quit)
        xdotool key Tab Tab space
        dialog Quit
        answer_default
        expect_exit 0
        expect_config_untouched
        ;;
    reset)
        # Reset, then back two to "Execute".
        xdotool key Tab Tab Tab space shift+Tab shift+Tab space
        dialog Execute
        answer_default
        expect_exit 0
        expect_config "$FIXTURES/saved-null.json"
        ;;
    reference | backwards)
        if [[ $VARIANT == reference ]]; then
            xdotool key Tab Tab Tab Tab space
        else
            xdotool key shift+Tab space
        fi
        dialog "Choose Directory"
        answer Escape
        "$XTOOL" close "$MAIN"
        expect_exit 0
        expect_stdout $'\n'
        expect_config_untouched
        ;;
    *) fail "unknown variant $VARIANT" ;;
    esac
}

declare -F "case_$CASE" >/dev/null || fail "unknown case $CASE"
setup
note "case $CASE${VARIANT:+ ($VARIANT)} on display $DISPLAY"
"case_$CASE"
note "passed"
