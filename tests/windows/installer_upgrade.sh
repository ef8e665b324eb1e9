#!/usr/bin/env bash
# The installer over an older version, under Wine in a fresh prefix. The older installer is made
# here with a lower version, a product code of its own and different bytes in every file (a
# marker appended), and installed to a folder of the user's choice; the built one then goes over
# it without being told where. Afterwards every file in that folder is the new one, and there is
# nothing else, nor anything under Program Files; Add/Remove Programs holds one entry, with the
# new version, the publisher and the icon, and not the older product; the user's configuration
# is as it was. The older installer refuses to go back over the newer one and changes nothing; a
# newer one given another folder moves the install there.
source "$(dirname "$0")/common.sh"

[[ -f $msi ]] || { fail "no installer at $msi"; finish; }
older_version=0.0.1
# property MSI NAME: the value of the installer's property NAME.
property() {
    msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' -v name="$2" '$1 == name { print $2 }'
}
version=$(property "$msi" ProductVersion)
[[ $(printf '%s\n' "$older_version" "$version" | sort -V | tail -n 1) == "$version" &&
    $version != "$older_version" ]] ||
    { fail "the installer's version \"$version\" is not above $older_version"; finish; }
older_dist=$run/older-dist
cp -r "$dist" "$older_dist"
while read -r file; do
    printf '\nolder %s\n' "$older_version" >>"$file"
done < <(find "$older_dist" -type f)
older=$run/older.msi
bash "$root/scripts/windows/msi.sh" "$older_dist" "$older_version" "$older" >"$run/older.build" 2>&1 ||
    { fail "no older installer: $(tail -n 5 "$run/older.build")"; finish; }
older_product=$(property "$older" ProductCode)

fresh_prefix upgrade-prefix
drive_c=$WINEPREFIX/drive_c
default_folder="$drive_c/Program Files/Setup VORANiX"
chosen='C:\Apps\VORANiX Setup'
installed="$drive_c/Apps/VORANiX Setup"

# registered KEY NAME-VALUE VALUE...: for each subkey of the registry KEY whose NAME-VALUE is
# "Setup VORANiX", a line with its VALUEs, joined by "|".
registered() {
    local key=$1
    shift
    "${as_user[@]}" timeout "$limit" "$wine_run" reg query "$key" /s 2>/dev/null </dev/null |
        tr -d '\r' | awk -v wanted="$*" '
            BEGIN { n = split(wanted, names, " ") }
            function flush(   line, i) {
                if (value[names[1]] == "Setup VORANiX") {
                    line = value[names[2]]
                    for (i = 3; i <= n; i++) line = line "|" value[names[i]]
                    print line
                }
                split("", value)
            }
            /^HKEY_/ { flush() }
            /^    [^ ]/ {
                name = $1
                sub(/^    [^ ]+    REG_[A-Z_]+    ?/, "")
                value[name] = $0
            }
            END { flush() }'
}
# entries: the Add/Remove Programs entries, one line each: version|publisher|icon, the icon from
# the product's registration, where Add/Remove Programs reads it.
entries() {
    local icons
    icons=$(registered 'HKLM\Software\Classes\Installer\Products' ProductName ProductIcon)
    registered 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' DisplayName \
        DisplayVersion Publisher | while read -r line; do echo "$line|$icons"; done
}

# The user's own configuration, which no install is to touch.
home=$(cd "$drive_c/users" && find . -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
config=$drive_c/users/${home#./}/qorConfig.json
stored='{"option": {"pantry": "C:/Users/me/Documents"}, "kept": true}'
printf '%s' "$stored" >"$config"

status=$(run_msiexec older /i "$older" "INSTALLDIR=$chosen")
[[ $status == 0 ]] || { msi_failed older "$status"; finish; }
listed=$(entries)
[[ $listed == "$older_version|"* ]] ||
    fail "after the older install, Add/Remove Programs lists: $listed"
cmp -s "$older_dist/bin/setupQORV3.exe" "$installed/bin/setupQORV3.exe" ||
    fail "the older install is not in $chosen"

# files_in FOLDER: the files under FOLDER, one path each, relative to it.
files_in() { (cd "$1" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort) || true; }

status=$(run_msiexec upgrade /i "$msi")
[[ $status == 0 ]] || { msi_failed upgrade "$status"; finish; }
listed=$(entries)
IFS='|' read -r listed_version publisher icon_path <<<"$listed"
[[ $(wc -l <<<"$listed") == 1 && $listed_version == "$version" ]] ||
    fail "after the upgrade, Add/Remove Programs lists (version|publisher|icon):" \
        "$(tr '\n' ' ' <<<"$listed")"
"${as_user[@]}" timeout "$limit" "$wine_run" reg query \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\'"$older_product" \
    >/dev/null 2>&1 </dev/null && fail "the older product $older_product is still registered"
[[ $publisher == VORANiX ]] || fail "the publisher is \"$publisher\""
icon_file=$drive_c/${icon_path#[Cc]:\\}
[[ -n $icon_path ]] && cmp -s "$icon" "${icon_file//\\//}" ||
    fail "the entry's icon \"$icon_path\" is not Lib\\QORsetup.ico"
# Every file of the distribution, the new one, and nothing of the older one left.
wanted=$(cd "$dist" && find bin lib -type f | LC_ALL=C sort)
[[ $(files_in "$installed") == "$wanted" ]] ||
    fail "after the upgrade $chosen differs from the distribution:$(diff <(echo "$wanted") \
        <(files_in "$installed") | grep '^[<>]' | head -n 10 | sed 's/^/ /' | tr '\n' ';')"
stale=$(while read -r file; do
    [[ ! -f $installed/$file ]] || cmp -s "$dist/$file" "$installed/$file" || echo "$file"
done <<<"$wanted")
[[ -z $stale ]] || fail "after the upgrade $(wc -l <<<"$stale") file(s) are not the new ones:" \
    "$(head -n 5 <<<"$stale" | tr '\n' ' ')"
[[ ! -e $default_folder ]] ||
    fail "the upgrade put $(files_in "$default_folder" | head -n 3 | tr '\n' ' ')in Program Files"
[[ $(cat "$config") == "$stored" ]] || fail "the upgrade changed $config"

# Back to the older version: refused, and the newer one stays.
status=$(run_msiexec downgrade /i "$older")
[[ $status != 0 ]] || fail "the older installer went over the newer one"
[[ $(entries) == "$listed" ]] ||
    fail "the refused downgrade left Add/Remove Programs with: $(entries)"
cmp -s "$dist/bin/setupQORV3.exe" "$installed/bin/setupQORV3.exe" ||
    fail "the refused downgrade changed the program"

# A folder given on the command line wins over the remembered one: a newer version goes there,
# and nothing stays in the old folder.
newer_version=$(awk -F . -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
newer=$run/newer.msi
bash "$root/scripts/windows/msi.sh" "$dist" "$newer_version" "$newer" >"$run/newer.build" 2>&1 ||
    { fail "no newer installer: $(tail -n 5 "$run/newer.build")"; finish; }
moved='C:\Apps\Moved'
status=$(run_msiexec moved /i "$newer" "INSTALLDIR=$moved")
[[ $status == 0 ]] || { msi_failed moved "$status"; finish; }
[[ $(files_in "$drive_c/Apps/Moved") == "$wanted" ]] ||
    fail "the upgrade given INSTALLDIR=$moved did not install there"
[[ ! -e $installed ]] ||
    fail "the upgrade to $moved left $(files_in "$installed" | head -n 3 | tr '\n' ' ')in $chosen"

finish
