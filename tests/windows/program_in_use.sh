#!/usr/bin/env bash
# The real program under Wine when the failure has a cause the user can act on: another program
# holds the configuration file (file_holder.exe: opened sharing nothing, sharing only reading, or
# locked whole), or a folder stands where the template should be. The start-up and "Execute" say
# so in the system's own words for it, not "Permission denied", and nothing changes.
source "$(dirname "$0")/common.sh"

holder=${VORANIX_FILE_HOLDER:?the path of file_holder.exe}
map_drive D "$run/drive-d"

# system_text CODE: the system's message for the error CODE, on one line, without its full
# stop. Windows says "The process cannot access the file because it is being used by another
# process" for a sharing violation (32); Wine, "Sharing violation".
system_text() {
    "${as_user[@]}" timeout "$limit" "$wine_run" "$(windows_path "$holder")" text "$1" </dev/null |
        tr -d '\r\n' | sed -E 's/[. ]+$//'
}
in_use=$(system_text 32)
locked=$(system_text 33)
[[ -n $in_use && -n $locked && $in_use != "$locked" ]] ||
    { fail "no system texts for a sharing and a lock violation: \"$in_use\", \"$locked\""; finish; }

# expect_error NAME LINE: standard error of NAME holds exactly the program's name and LINE.
expect_error() {
    [[ $(tr -d '\r' <"$run/$1.err") == "Setup VORANiX: $2" ]] ||
        fail "$1: standard error says \"$(cat "$run/$1.err")\", not \"$2\""
}

content='{"option": {"pantry": "D:/work"}}'

# At start-up: the holder's mode | the reason the failure gives. A file open elsewhere sharing
# reading is read as usual.
cases=(
    "none|$in_use"
    "lock|$locked"
)
for case in "${cases[@]}"; do
    IFS='|' read -r mode reason <<<"$case"
    home="$run/drive-d/home/$mode"
    mkdir -p "$home"
    printf '%s' "$content" >"$home/qorConfig.json"
    hold "holder-$mode" "$mode" "$home/qorConfig.json" || continue
    if [[ $mode == lock ]]; then
        readable=$("${as_user[@]}" timeout "$limit" "$wine_run" "$(windows_path "$holder")" try \
            "$(windows_path "$home/qorConfig.json")" </dev/null | tr -d '\r')
        if [[ $readable == 0 ]]; then
            echo "SKIP: $mode: this system lets another program read a locked file (Wine keeps" \
                "locks from other locks only), so no read can fail with a lock violation"
            release "holder-$mode"
            continue
        fi
    fi

    start_program "start-$mode" "$program_dir" D: "\\home\\$mode"
    box=$(wait_window Error) || { fail "$mode: no Error box"; stop_program "start-$mode"; continue; }
    send_key "$box" Return Error
    status=$(wait_status "start-$mode")
    [[ $status != 0 && $status != timeout ]] || fail "$mode: exit status $status"
    expect_error "start-$mode" "initException $reason: 'D:/home/$mode\\qorConfig.json'"
    release "holder-$mode"
    [[ $(cat "$home/qorConfig.json") == "$content" && $(ls -A "$home") == qorConfig.json ]] ||
        fail "$mode: the home folder changed"
done

# At a save: the file taken by another program, sharing only reading, while the window is open.
# Execute fails, and the window stays.
home="$run/drive-d/home/save"
mkdir -p "$home"
printf '%s' "$content" >"$home/qorConfig.json"
start_program save "$program_dir" D: '\home\save'
window=$(wait_window "Setup VORANiX") || { fail "save: no window"; finish; }
hold holder-save read "$home/qorConfig.json" || finish
box=$(press_for "$window" Execute Execute) || { fail "save: no Execute box"; finish; }
send_key "$box" Return Execute
box=$(wait_window Error) || { fail "save: no Error box"; finish; }
send_key "$box" Return Error
release holder-save
box=$(press_for "$window" Quit Quit) || { fail "save: the window did not stay"; finish; }
send_key "$box" Return Quit
status=$(wait_status save)
[[ $status == 0 ]] || fail "save: exit status $status after Quit"
expect_error save "runException $in_use: 'D:/home/save\\qorConfig.json'"
[[ $(cat "$home/qorConfig.json") == "$content" && $(ls -A "$home") == qorConfig.json ]] ||
    fail "save: the home folder changed"

# A folder where the template should be, at a first start: named as on Linux.
copy=$run/folder-template
mkdir -p "$copy"
cp -r "$dist/." "$copy/"
template_copy=$copy/bin/Lib/site-packages/voranix/template/qorConfig.json
rm "$template_copy"
mkdir "$template_copy"
mkdir -p "$run/drive-d/home/first"
program_dir=$copy/bin
start_program first "$program_dir" D: '\home\first'
box=$(wait_window Error) || { fail "folder template: no Error box"; stop_program first; finish; }
send_key "$box" Return Error
status=$(wait_status first)
[[ $status != 0 && $status != timeout ]] || fail "folder template: exit status $status"
# The program runs from drive P:, which shows the folder above the distribution (common.sh).
expect_error first \
    "initException Is a directory: 'P:\\folder-template\\bin\\Lib\\site-packages\\voranix\\template\\qorConfig.json'"
[[ -z $(ls -A "$run/drive-d/home/first") ]] || fail "folder template: the first start made a file"

finish
