#!/usr/bin/env bash
# The real program under Wine when the configuration file fails it: at start-up the "Error" box
# (Windows' own), then the end with a failure status and nothing changed; at "Execute" the box,
# and the window stays.
source "$(dirname "$0")/common.sh"

map_drive D "$run/drive-d"

# Each case prepares the home folder D:\home\NAME; what is there afterwards must be unchanged.
missing_pantry() { printf '{"option": {"recent": []}}' >"$1/qorConfig.json"; }
byte_order_mark() { printf '\xef\xbb\xbf{"option": {"pantry": null}}' >"$1/qorConfig.json"; }
not_json() { printf '{"option": {"pantry": "C:/a",}}' >"$1/qorConfig.json"; }
folder_at_path() { mkdir "$1/qorConfig.json"; }
no_home_folder() { rmdir "$1"; }

# preparation | what standard error must name, where the process has one: the prefix with the
# member, or the configuration path composed from HOMEDRIVE and HOMEPATH
cases=(
    "missing_pantry|initException 'pantry'"
    'byte_order_mark|initException '
    'not_json|initException '
    'folder_at_path|D:/home/folder_at_path\qorConfig.json'
    'no_home_folder|D:/home/no_home_folder\qorConfig.json'
)

snapshot() { (cd "$run/drive-d/home" && find . -exec ls -ld --time-style=+%s.%N {} + | sort) 2>&1; }

for case in "${cases[@]}"; do
    IFS='|' read -r prepare message <<<"$case"
    home="$run/drive-d/home/$prepare"
    mkdir -p "$home"
    "$prepare" "$home"
    before=$(snapshot)

    start_program "$prepare" "$program_dir" D: "\\home\\$prepare"
    box=$(wait_window Error) ||
        { fail "$prepare: no Error box"; stop_program "$prepare"; continue; }
    send_key "$box" Return Error
    status=$(wait_status "$prepare")
    [[ $status != 0 && $status != timeout ]] || fail "$prepare: exit status $status"
    [[ $(snapshot) == "$before" ]] || fail "$prepare: the home folders changed"
    if [[ -s $run/$prepare.err ]]; then
        grep -F "initException " "$run/$prepare.err" | grep -qF "$message" ||
            fail "$prepare: standard error says $(cat "$run/$prepare.err")"
    fi
done

# The file deleted while the window is open: "Execute" fails, nothing is created, and the
# window goes on until "Quit".
home="$run/drive-d/home/deleted"
mkdir -p "$home"
printf '{"option": {"pantry": "D:/work"}}' >"$home/qorConfig.json"
start_program deleted "$program_dir" D: '\home\deleted'
window=$(wait_window "Setup VORANiX") || { fail "deleted: no window"; finish; }
rm "$home/qorConfig.json"
box=$(press_for "$window" Execute Execute) || { fail "deleted: no Execute box"; finish; }
send_key "$box" Return Execute
box=$(wait_window Error) || { fail "deleted: no Error box"; finish; }
send_key "$box" Return Error
box=$(press_for "$window" Quit Quit) || { fail "deleted: the window did not stay"; finish; }
send_key "$box" Return Quit
status=$(wait_status deleted)
[[ $status == 0 ]] || fail "deleted: exit status $status after Quit"
[[ -z $(ls -A "$home") ]] || fail "deleted: the save left $(ls -A "$home")"
if [[ -s $run/deleted.err ]]; then
    grep -F "runException " "$run/deleted.err" | grep -qF 'D:/home/deleted\qorConfig.json' ||
        fail "deleted: standard error says $(cat "$run/deleted.err")"
fi

finish
