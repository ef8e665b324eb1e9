#!/usr/bin/env bash
# The real program under Wine as a screen reader finds it: msaa_probe.exe (built with the tests),
# an MSAA client in a process of its own, reads each widget's role, name, value and state, follows
# the focus on Tab and Shift-Tab (and moves it through MSAA) and the field's changes (typed, set through MSAA, emptied by
# "Reset" pressed through MSAA), and presses "Execute": the call returns before the question
# shows, "Quit" behind the question refuses a press, and Yes saves the text set through MSAA,
# every character kept. "Quit" pressed through MSAA asks, and OK ends the program. While a save
# waits for another program's lock, "Execute" pressed through MSAA asks nothing, as a click does.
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
    # Each of its waits has a quarter of the limit, which is also the program's whole run: a
    # missing event fails its own step, and the program is still there for the next.
    timeout "$limit" "$wine_run" "$(windows_path "$probe_tool")" "Setup VORANiX" $((limit / 4)) "$@" \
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

# Tab into the field selects its text, which the typed character replaces. It is ASCII: one
# beyond ASCII sent as typed (KEYEVENTF_UNICODE) arrives under Wine with another after it.
probe keys key Tab focus type '+' value \
    key Tab focus key Tab focus key Tab focus key Tab focus key Tab focus key Shift+Tab focus \
    select Execute focus &&
    expect keys "focus | text | $label | focused,focusable
value | $label | +
focus | pushbutton | Execute | focused,focusable
focus | pushbutton | Quit | focused,focusable
focus | pushbutton | Reset | focused,focusable
focus | pushbutton | Reference | focused,focusable
focus | text | $label | focused,focusable
focus | pushbutton | Reference | focused,focusable
selected Execute
focus | pushbutton | Execute | focused,focusable"

# A lone surrogate, a character above U+FFFF, a backslash and a NUL.
new='D:\\new \ud800 \ud83c\udfb5 \u0000 end'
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
pushbutton | Execute |  | focused,focusable | Press
pushbutton | Quit |  | focusable | Press
pushbutton | Reset |  | focusable | Press
pushbutton | Reference |  | focusable | Press"

# The call returns at once; the question then shows. The window behind it takes no click, and
# no press either. Yes saves.
probe execute press Execute && expect execute "pressed Execute"
if box=$(wait_window Execute); then
    probe behind refused Quit && expect behind "refused Quit"
    send_key "$box" Return Execute
else
    fail "no Execute box after the press"
fi
status=$(wait_status reader)
[[ $status == 0 ]] || fail "exit status $status after Execute"
expected=$(printf '%s\r\n' '{' '    "option": {' "        \"pantry\": \"$new\"" '    }' && printf '}')
[[ $(cat "$config"; echo .) == "$expected." ]] ||
    fail "the file holds $(cat "$config") instead of $expected"

# "Quit" through MSAA: its question, and OK ends the program without saving.
printf '%s' '{"option": {"pantry": "C:/kept"}}' >"$config"
start_program quit "$program_dir" D: '\home\reader'
if wait_window "Setup VORANiX" >/dev/null; then
    probe quit set 'D:/not saved' press Quit && expect quit "set
pressed Quit"
    answer Quit Return || fail "no Quit box after the press"
    status=$(wait_status quit)
    [[ $status == 0 ]] || fail "exit status $status after Quit"
    [[ $(cat "$config") == '{"option": {"pantry": "C:/kept"}}' ]] ||
        fail "Quit changed the file: $(cat "$config")"
else
    fail "quit: no window"
    stop_program quit
fi

# The guard a click goes through: while the save waits for another program's lock (at most its
# 10 s), "Execute" pressed again through MSAA asks nothing, and the one save ends as usual.
printf '%s' '{"option": {"pantry": "C:/old"}}' >"$config"
start_program waiting "$program_dir" D: '\home\reader'
wait_window "Setup VORANiX" >/dev/null || { fail "waiting: no window"; finish; }
probe waiting set 'D:/once' || finish
hold holder lock "$config" || finish
probe first press Execute && expect first "pressed Execute"
box=$(wait_window Execute) || { fail "no Execute box before the wait"; finish; }
send_key "$box" Return Execute
deadline=$((SECONDS + limit))
while xwininfo -id "$box" 2>/dev/null | grep -q IsViewable; do
    ((SECONDS < deadline)) || { fail "the Execute box stayed after Yes"; finish; }
    sleep 0.05
done
probe second press Execute && expect second "pressed Execute"
# The press runs once the waiting save next lets the window handle its events, at once.
if find_window Execute 2 >/dev/null; then
    fail "Execute pressed through MSAA asked to run again while the save waited"
    finish
fi
[[ ! -f $run/waiting.status ]] || fail "the program ended during the wait"
release holder
status=$(wait_status waiting)
[[ $status == 0 ]] || fail "exit status $status after the holder let go"
expected=$(printf '%s\r\n' '{' '    "option": {' '        "pantry": "D:/once"' '    }' && printf '}')
[[ $(cat "$config"; echo .) == "$expected." ]] || fail "the wait's save wrote $(cat "$config")"

finish
