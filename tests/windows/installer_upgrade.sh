#!/usr/bin/env bash
# The installer over an older version, under Wine in a fresh prefix: an older installer made here
# from the same distribution (a lower version, a product code of its own) is installed first,
# then the built one over it. Add/Remove Programs then holds one entry, with the new version, the
# publisher and the icon, and the files are in place; the older installer refuses to go back over
# the newer one and changes nothing.
source "$(dirname "$0")/common.sh"

[[ -f $msi ]] || { fail "no installer at $msi"; finish; }
older_version=0.0.1
version=$(msiinfo export "$msi" Property | tr -d '\r' |
    awk -F '\t' '$1 == "ProductVersion" { print $2 }')
[[ $(printf '%s\n' "$older_version" "$version" | sort -V | tail -n 1) == "$version" &&
    $version != "$older_version" ]] ||
    { fail "the installer's version \"$version\" is not above $older_version"; finish; }
older=$run/older.msi
bash "$root/scripts/windows/msi.sh" "$dist" "$older_version" "$older" >"$run/older.build" 2>&1 ||
    { fail "no older installer: $(tail -n 5 "$run/older.build")"; finish; }

fresh_prefix upgrade-prefix
installed="$WINEPREFIX/drive_c/Program Files/Setup VORANiX"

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

status=$(run_msiexec older /i "$(windows_path "$older")")
[[ $status == 0 ]] || { msi_failed older "$status"; finish; }
listed=$(entries)
[[ $listed == "$older_version|"* ]] ||
    fail "after the older install, Add/Remove Programs lists: $listed"

status=$(run_msiexec upgrade /i "$(windows_path "$msi")")
[[ $status == 0 ]] || { msi_failed upgrade "$status"; finish; }
listed=$(entries)
IFS='|' read -r listed_version publisher icon_path <<<"$listed"
[[ $(wc -l <<<"$listed") == 1 && $listed_version == "$version" ]] ||
    fail "after the upgrade, Add/Remove Programs lists (version|publisher|icon):" \
        "$(tr '\n' ' ' <<<"$listed")"
[[ $publisher == VORANiX ]] || fail "the publisher is \"$publisher\""
icon_file=$WINEPREFIX/drive_c/${icon_path#[Cc]:\\}
[[ -n $icon_path ]] && cmp -s "$icon" "${icon_file//\\//}" ||
    fail "the entry's icon \"$icon_path\" is not Lib\\QORsetup.ico"
cmp -s "$dist/bin/setupQORV3.exe" "$installed/bin/setupQORV3.exe" &&
    cmp -s "$template" "$installed/bin/Lib/site-packages/voranix/template/qorConfig.json" ||
    fail "after the upgrade the program or its template is missing"

# Back to the older version: refused, and the newer one stays.
status=$(run_msiexec downgrade /i "$(windows_path "$older")")
[[ $status != 0 ]] || fail "the older installer went over the newer one"
[[ $(entries) == "$listed" ]] ||
    fail "the refused downgrade left Add/Remove Programs with: $(entries)"
[[ -f $installed/bin/setupQORV3.exe ]] || fail "the refused downgrade removed the program"

finish
