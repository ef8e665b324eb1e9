#!/usr/bin/env bash
# The real program under Wine with a read-only configuration file: "Execute" shows the "Error"
# box, the file keeps its content and attributes, and the window stays. Wine maps the read-only
# attribute to the file's permissions, which root passes, so Wine runs unprivileged here.
source "$(dirname "$0")/common.sh"

run_as_unprivileged
map_drive D "$run/drive-d"
home="$run/drive-d/home/ro"
config="$home/qorConfig.json"
mkdir -p "$home"
stored='{"option": {"pantry": "D:/old"}}'
printf '%s' "$stored" >"$config"
chmod a-w "$config"
[[ $(id -u) -ne 0 ]] || chown -R nobody "$run/drive-d"
before=$(stat -c "%i %A %U %s %y" "$config")

start_program ro "$program_dir" D: '\home\ro'
window=$(wait_window "Setup VORANiX") || { fail "no window"; finish; }
box=$(press_for "$window" Execute Execute) || { fail "no Execute box"; finish; }
send_key "$box" Return Execute
box=$(wait_window Error) || { fail "no Error box"; finish; }
send_key "$box" Return Error
[[ $(cat "$config") == "$stored" ]] || fail "the file now holds $(cat "$config")"
[[ $(stat -c "%i %A %U %s %y" "$config") == "$before" ]] || fail "the file was replaced"
[[ $(ls -A "$home") == qorConfig.json ]] || fail "the save left $(ls -A "$home" | tr '\n' ' ')"
if [[ -s $run/ro.err ]]; then
    grep -F "runException " "$run/ro.err" | grep -qF 'D:/home/ro\qorConfig.json' ||
        fail "standard error says $(cat "$run/ro.err")"
fi
box=$(press_for "$window" Quit Quit) || { fail "the window did not stay"; finish; }
send_key "$box" Return Quit
status=$(wait_status ro)
[[ $status == 0 ]] || fail "exit status $status after Quit"

finish
