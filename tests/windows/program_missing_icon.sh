#!/usr/bin/env bash
# The real program under Wine, started from a working directory without Lib\QORsetup.ico: the
# window still opens at 700x140, without our icon, and "Execute" still saves.
source "$(dirname "$0")/common.sh"

map_drive D "$run/drive-d"
home="$run/drive-d/home/user2"
config="$home/qorConfig.json"
elsewhere="$run/elsewhere"
mkdir -p "$home" "$elsewhere"
printf '{"option": {"pantry": "D:/work"}}' >"$config"

start_program noicon "$elsewhere" D: '\home\user2'
window=$(wait_window "Setup VORANiX") || { fail "no window"; finish; }
[[ $(size_of "$window") == 700x140 ]] || fail "window is $(size_of "$window")"
[[ $(window_icon_argb "$window" 32) != "$(ico_argb "$icon" 32)" ]] ||
    fail "the window has our icon, though .\\Lib\\QORsetup.ico is not there"

box=$(press_for "$window" Execute Execute) || { fail "no Execute box"; finish; }
send_key "$box" Return Execute
status=$(wait_status noicon)
[[ $status == 0 ]] || fail "exit status $status after Execute"
expected=$(printf '%s\r\n' '{' '    "option": {' '        "pantry": "D:/work"' '    }'; printf '}')
[[ $(cat "$config") == "$expected" ]] || fail "saved as: $(od -c "$config" | head -n 4)"

finish
