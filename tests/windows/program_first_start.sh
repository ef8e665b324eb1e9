#!/usr/bin/env bash
# The real program under Wine, first start: the configuration file is copied from the Windows
# template path (beside the program, wherever the distribution lies) to HOMEDRIVE + HOMEPATH,
# the window is 700x140 with our icon, and "Quit" at its Windows position closes it without
# touching the new file.
source "$(dirname "$0")/common.sh"

# HOMEDRIVE | HOMEPATH | the home folder under the run folder | a folder under the run folder
# to copy the distribution into (empty: started where it was built)
cases=(
    'D:|\home\user2|drive-d/home/user2|'
    'D:|\Users\José Ñandú|drive-d/Users/José Ñandú|'
    'E:|/home/user3|drive-e/home/user3|'
    'D:|\home\user4|drive-d/home/user4|Prógrams-Ñ/VORANiX'
)
# Characters above U+FFFF stay out of the program's folder: Tcl 8.6 cannot find its script
# library in such a folder.

[[ -f $template ]] || fail "no template at $template"
expected_icon=$(ico_argb "$icon" 32) || fail "no 32x32 image in $icon"

for case in "${cases[@]}"; do
    IFS='|' read -r drive path home copy <<<"$case"
    label="$drive$path${copy:+ from $copy}"
    program_dir=$dist/bin
    if [[ -n $copy ]]; then
        mkdir -p "$run/$copy"
        cp -r "$dist/." "$run/$copy/"
        program_dir=$run/$copy/bin
    fi
    template=$program_dir/Lib/site-packages/voranix/template/qorConfig.json
    letter=${drive%:}
    map_drive "$letter" "$run/drive-${letter,,}"
    mkdir -p "$run/$home"
    config="$run/$home/qorConfig.json"

    start_program first "$program_dir" "$drive" "$path"
    window=$(wait_window "Setup VORANiX") ||
        { fail "$label: no window"; stop_program first; continue; }
    [[ $(size_of "$window") == 700x140 ]] || fail "$label: window is $(size_of "$window")"
    # init runs before the window is laid out, so the copy is there by now.
    cmp -s "$template" "$config" || fail "$label: $config is not a copy of the template"
    [[ $(ls -A "$run/$home") == qorConfig.json ]] ||
        fail "$label: the home folder holds $(ls -A "$run/$home" | tr '\n' ' ')"
    [[ $(window_icon_argb "$window" 32) == "$expected_icon" ]] ||
        fail "$label: the window's icon is not Lib\\QORsetup.ico"

    box=$(press_for "$window" Quit Quit) ||
        { fail "$label: no Quit box"; stop_program first; continue; }
    send_key "$box" Return Quit
    status=$(wait_status first)
    [[ $status == 0 ]] || fail "$label: exit status $status after Quit"
    cmp -s "$template" "$config" || fail "$label: Quit changed $config"
done

finish
