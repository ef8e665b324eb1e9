#!/usr/bin/env bash
# Installs the package that deb_build.sh left (as root, through apt so that its dependencies are
# resolved), starts /usr/bin's command once as a desktop user would, and removes the package again
# so that the machine is left as it was. Needs a display.
# Usage: deb_install.sh OUT_DIR
# Exits 77 (skipped) where it cannot run: not root, or the package was already installed
# (removing it afterwards would change the machine).
set -uo pipefail
out_dir=$1
source "$(dirname "$0")/common.sh"

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
status=$(dpkg-query -W -f='${Status}' "$COMMAND_NAME" 2>/dev/null || true)
[[ $status != *" installed" ]] || skip "$COMMAND_NAME is already installed here; leaving it alone"
require_display

packages=("$out_dir"/*.deb)
if [[ ! -f ${packages[0]} ]]; then
    fail "no package in $out_dir (the package-building test makes it)"
    finish
fi
deb=$(readlink -f "${packages[0]}")

# Another apt may hold the lock for a while on a shared machine: wait for it rather than fail.
apt_options=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
cleanups+=("apt-get purge ${apt_options[*]} $COMMAND_NAME >/dev/null </dev/null")
if ! apt-get install "${apt_options[@]}" "$deb" </dev/null >"$scratch_root/apt.log" 2>&1; then
    cat "$scratch_root/apt.log" >&2
    fail "apt-get install of $(basename "$deb") failed"
    finish
fi
status=$(dpkg-query -W -f='${Status}' "$COMMAND_NAME" 2>/dev/null || true)
[[ $status == "install ok installed" ]] || fail "after installing, dpkg says: $status"

installed=/usr/bin/$COMMAND_NAME
[[ -L $installed && -x $installed ]] || fail "$installed is not a link to an executable"
desktop-file-validate "/usr/share/applications/$COMMAND_NAME.desktop" >&2 ||
    fail "desktop-file-validate rejects the installed desktop entry"
template=/usr/lib/$COMMAND_NAME/template/$CONFIG_NAME
[[ -f $template ]] || fail "no $template"

home=$(scratch home)
workdir=$(scratch workdir)
if start_dialog "$home" "$workdir" /usr/bin "$COMMAND_NAME"; then
    check_first_start "$home" "$workdir" "$template" "installed package"
    stop_dialog
else
    fail "the installed command did not open the dialog"
fi

# Removing leaves nothing of ours behind.
if ! apt-get purge "${apt_options[@]}" "$COMMAND_NAME" </dev/null >"$scratch_root/purge.log" 2>&1; then
    cat "$scratch_root/purge.log" >&2
    fail "apt-get purge failed"
fi
unset 'cleanups[0]'
for path in "$installed" "/usr/lib/$COMMAND_NAME" "/usr/share/applications/$COMMAND_NAME.desktop" \
    "/usr/share/icons/hicolor/scalable/apps/$COMMAND_NAME.svg" "/usr/share/man/man1/$COMMAND_NAME.1.gz" \
    "/usr/share/metainfo/$COMPONENT_ID.metainfo.xml" "/usr/share/doc/$COMMAND_NAME"; do
    [[ ! -e $path && ! -L $path ]] || fail "$path is still there after removing the package"
done

finish
