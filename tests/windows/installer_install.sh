#!/usr/bin/env bash
# The installer under Wine, in a fresh prefix: a silent install puts the distribution's files at
# their places under Program Files and a Start-menu shortcut that starts the program in bin\ with
# its icon; the program started through that shortcut opens its 700x140 window with the icon,
# copies the template and ends on Quit; a silent uninstall takes away everything the install put there (the
# remembered install folder in the registry too) and leaves the user's qorConfig.json as it is.
source "$(dirname "$0")/common.sh"

[[ -f $msi ]] || { fail "no installer at $msi"; finish; }
fresh_prefix install-prefix
drive_c=$WINEPREFIX/drive_c
# The files and links of drive C:, for what the install leaves behind.
files_of_prefix() {
    (cd "$drive_c" && find . \( -type f -o -type l \) | LC_ALL=C sort)
}
before=$(files_of_prefix)

status=$(run_msiexec install /i "$msi")
[[ $status == 0 ]] || { msi_failed install "$status"; finish; }

# Every file of the distribution, and nothing else, in Program Files\Setup VORANiX; the
# portable copy's README.txt stays out.
installed="$drive_c/Program Files/Setup VORANiX"
wanted=$(cd "$dist" && find bin lib -type f | LC_ALL=C sort)
found=$(cd "$installed" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort) || true
[[ $found == "$wanted" ]] ||
    fail "Program Files\\Setup VORANiX differs from the distribution:$(diff <(echo "$wanted") \
        <(echo "$found") | grep '^[<>]' | head -n 10 | sed 's/^/ /' | tr '\n' ';')"
while read -r file; do
    [[ ! -f $installed/$file ]] || cmp -s "$dist/$file" "$installed/$file" ||
        fail "$file differs from the distribution's"
done <<<"$wanted"

# The shortcut, read back: a normal (not advertised) link to the installed program, started in
# bin\, with the program's icon.
shortcut=$(find "$drive_c" -name 'Setup VORANiX.lnk' -path '*Start Menu/Programs/*' | head -n 1)
[[ -n $shortcut ]] || { fail "no Start-menu shortcut \"Setup VORANiX\""; finish; }
fields=$(lnk_fields "$shortcut")
for want in 'target=C:\Program Files\Setup VORANiX\bin\setupQORV3.exe' 'advertised=no'; do
    grep -qixF "$want" <<<"$fields" ||
        fail "the shortcut lacks $want; it holds: $(tr '\n' ' ' <<<"$fields")"
done
workdir=$(sed -n 's/^workdir=//p' <<<"$fields")
[[ ${workdir%\\} == 'C:\Program Files\Setup VORANiX\bin' ]] ||
    fail "the shortcut starts in \"$workdir\", not in bin\\"
icon_path=$(sed -n 's/^icon=//p' <<<"$fields")
icon_file=$drive_c/${icon_path#[Cc]:\\}
[[ -n $icon_path ]] && cmp -s "$icon" "${icon_file//\\//}" ||
    fail "the shortcut's icon \"$icon_path\" is not Lib\\QORsetup.ico"

# The program as the shortcut starts it: the home folder is Wine's own (C:\users\<user>), where
# the first start copies the template.
home=$(cd "$drive_c/users" && find . -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
home=$drive_c/users/${home#./}
config=$home/qorConfig.json
rm -f "$config"
# Wine 10's start /wait returns as soon as a program started through a shortcut is running: start
# returns at once, and the program's end is waited for by its process.
launch shortcut "$run" start /unix "$shortcut"
window=$(wait_window "Setup VORANiX") || { fail "the shortcut opened no window"; finish; }
[[ $(size_of "$window") == 700x140 ]] || fail "the window is $(size_of "$window")"
[[ $(window_icon_argb "$window" 32) == "$(ico_argb "$icon" 32)" ]] ||
    fail "the window's icon is not Lib\\QORsetup.ico: the shortcut's working folder is wrong"
cmp -s "$template" "$config" || fail "the first start did not copy the template to $config"
box=$(press_for "$window" Quit Quit) || { fail "no Quit box"; finish; }
send_key "$box" Return Quit
status=$(wait_status shortcut)
[[ $status == 0 ]] || fail "start through the shortcut ended with status $status"
wait_program_gone || { fail "the program still runs after Quit"; wineserver -k 2>/dev/null || true; }

# Uninstall: the user's configuration, changed since, stays as it is.
stored='{"option": {"pantry": "C:/Users/me/Documents"}, "kept": true}'
printf '%s' "$stored" >"$config"
status=$(run_msiexec uninstall /x "$msi")
[[ $status == 0 ]] || { msi_failed uninstall "$status"; finish; }
[[ ! -e $installed ]] ||
    fail "uninstall left $(cd "$installed" && find . | head -n 5 | tr '\n' ' ')"
[[ ! -e $shortcut ]] || fail "uninstall left the shortcut"
"${as_user[@]}" timeout "$limit" "$wine_run" reg query 'HKLM\Software\VORANiX' >/dev/null 2>&1 \
    </dev/null && fail "uninstall left the registry key HKLM\\Software\\VORANiX"
[[ -f $config && $(cat "$config") == "$stored" ]] || fail "uninstall changed $config"
left=$(comm -13 <(echo "$before") <(files_of_prefix) | grep -vxF "./${config#"$drive_c/"}") || true
[[ -z $left ]] || fail "uninstall left $(tr '\n' ' ' <<<"$left")"

finish
