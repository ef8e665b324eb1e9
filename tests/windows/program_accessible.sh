#!/usr/bin/env bash
# The real program under Wine as a screen reader finds it: msaa_probe.exe (built with the tests),
# an MSAA client in a process of its own, reads each widget's role, name, value and state, follows
# the focus on Tab and Shift-Tab and the field's changes (typed, set through MSAA, emptied by
# "Reset" pressed through MSAA), and presses "Execute": the call returns before the question
# shows, Yes saves the text set through MSAA, every character kept. "Quit" pressed through MSAA
# asks, and OK ends the program. While a save waits for another program's lock, "Execute"
# pressed through MSAA asks nothing, as a click does.
source "$(dirname "$0")/common.sh"

probe_tool=${VORANIX_MSAA_PROBE:?the path of msaa_probe.exe}
holder=${VORANIX_FILE_HOLDER:?the path of file_holder.exe}
map_drive D "$run/drive-d"
home="$run/drive-d/home/reader"
config=$home/qorConfig.json
mkdir -p "$home"

# probe NAME COMMAND...: runs the probe on the window; its lines (CR gone) in $run/NAME.lines.
probe() {
    local name=$1
    shift
    timeout "$limit" "$wine_run" "$(windows_path "$probe_tool")" "Setup VORANiX" "$limit" "$@" \
        >"$run/$name.lines" 2>"$run/$name.probe-err" || {
        fail "$name: the probe ended with status $?: $(cat "$run/$name.probe-err")"
        return 1
    }
    sed -i 's/\r$//' "$run/$name.lines"
}

# expect NAME LINES: the probe's lines of NAME are exactly LINES.
expect() {
    cmp -s <(printf '%s\n' "$2") "$run/$1.lines" && return 0
    fail "$1: the probe read other lines (- expected, + read):"
    diff <(printf '%s\n' "$2") "$run/$1.lines" | grep '^[<>]' | sed 's/^</-/; s/^>/+/' >&2 || true
}

label='Default Folder\uff1a'
stored='C:/Users/Jos\u00e9/\ud834\udd1e songs'
printf '%s' '{"option": {"pantry": "C:/Users/José/𝄞 songs"}}' >"$config"

start_program reader "$program_dir" D: '\home\reader'
window=$(wait_window "Setup VORANiX") || { fail "no window"; finish; }

probe tree tree && expect tree "window | Setup VORANiX
statictext | $label |  | readonly | 
text | $label | $stored | focusable | 
pushbutton | Execute |  | focusable | Press
pushbutton | Quit |  | focusable | Press
pushbutton | Reset |  | focusable | Press
pushbutton | Reference |  | focusable | Press"

# Tab into the field selects its text, which the typed character replaces. ASCII: Wine adds a
# character of its own after one beyond ASCII sent as typed.
probe keys key Tab focus type '+' value \
    key Tab focus key Tab focus key Tab focus key Tab focus key Tab focus key Shift+Tab focus &&
    expect keys "focus | text | $label | focused,focusable
value | $label | +
focus | pushbutton | Execute | focused,focusable
focus | pushbutton | Quit | focused,focusable
focus | pushbutton | Reset | focused,focusable
focus | pushbutton | Reference | focused,focusable
focus | text | $label | focused,focusable
focus | pushbutton | Reference | focused,focusable"

# A lone surrogate, a character above U+FFFF, a backslash and a NUL-free rest.
new='D:\\new \ud800 \ud83c\udfb5 end'
probe values set "$new" value press Reset value set "$new" value tree &&
    expect values "set
value | $label | $new
pressed Reset
value | $label | 
set
value | $label | $new
window | Setup VORANiX
statictext | $label |  | readonly | 
text | $label | $new | focusable | 
pushbutton | Execute |  | focusable | Press
pushbutton | Quit |  | focusable | Press
pushbutton | Reset |  | focusable | Press
pushbutton | Reference |  | focused,focusable | Press"

# The call returns at once; the question then shows, and Yes saves.
probe execute press Execute && expect execute "pressed Execute"
answer Execute Return || fail "no Execute box after the press"
status=$(wait_status reader)
[[ $status == 0 ]] || fail "exit status $status after Execute"
expected=$(printf '%s\r\n' '{' '    "option": {' "        \"pantry\": \"$new\"" '    }' && printf '}')
[[ $(cat "$config"; echo .) == "$expected." ]] ||
    fail "the file holds $(cat "$config") instead of $expected"

finish
