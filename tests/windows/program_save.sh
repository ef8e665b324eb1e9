#!/usr/bin/env bash
# The real program under Wine: "Execute" then Yes rewrites the configuration file in the writing
# form with CR LF line ends and \u escapes, after the buttons at their Windows positions have
# done their part ("Reset" empties the field, a cancelled "Reference" leaves it and writes an
# empty line with CR LF) or text was typed into the field at its place.
source "$(dirname "$0")/common.sh"

map_drive D "$run/drive-d"
home="$run/drive-d/home/user2"
config="$home/qorConfig.json"
mkdir -p "$home"

# The stored file, as something else may have written it: UTF-8, LF, compact.
stored='{"version": 3, "option": {"pantry": "C:/Users/José/𝄞 songs", "recent": ["a", "Zoë"], "ratio": 1e2}, "empty": {}}'

# The expected file, given the stored value of pantry, in the writing form with CR LF.
expected_with() {
    local pantry=$1
    printf '%s\r\n' '{' '    "version": 3,' '    "option": {' "        \"pantry\": $pantry," \
        '        "recent": [' '            "a",' '            "Zo\u00eb"' '        ],' \
        '        "ratio": 100.0' '    },'
    printf '%s' '    "empty": {}' $'\r\n' '}'
}

# What happens in the window before "Execute" | the expected pantry
cases=(
    'nothing|"C:/Users/Jos\u00e9/\ud834\udd1e songs"'
    'reset|null'
    'reset-typed|"D:/typed in"'
    'reference-cancelled|"C:/Users/Jos\u00e9/\ud834\udd1e songs"'
)

for case in "${cases[@]}"; do
    IFS='|' read -r before pantry <<<"$case"
    printf '%s\n' "$stored" >"$config"

    start_program save "$program_dir" D: '\home\user2'
    window=$(wait_window "Setup VORANiX") ||
        { fail "$before: no window"; stop_program save; continue; }
    case $before in
        reset) press "$window" Reset ;;
        reset-typed)
            # The field at its place: a click there gives it the keys.
            press "$window" Reset
            click "$window" 104 54
            xdotool type --delay 50 'D:/typed in'
            ;;
        reference-cancelled)
            chooser=$(press_for "$window" Reference "Select Folder") ||
                { fail "$before: no folder chooser"; stop_program save; continue; }
            xdotool key --window "$chooser" Escape
            # The action has ended once its line is out.
            wait_file_content "$run/save.out" $'\r\n' ||
                fail "$before: standard output holds $(od -c "$run/save.out" | head -n 2)"
            ;;
    esac
    box=$(press_for "$window" Execute Execute) ||
        { fail "$before: no Execute box"; stop_program save; continue; }
    send_key "$box" Return Execute
    status=$(wait_status save)
    [[ $status == 0 ]] || fail "$before: exit status $status after Execute"
    if ! cmp -s <(expected_with "$pantry") "$config"; then
        fail "$before: the saved file differs:"
        diff <(expected_with "$pantry" | od -c) <(od -c "$config") >&2 || true
    fi
    # The new file took the old one's place: no temporary file is left beside it.
    [[ $(ls -A "$home") == qorConfig.json ]] ||
        fail "$before: the home folder holds $(ls -A "$home" | tr '\n' ' ')"
done

finish
