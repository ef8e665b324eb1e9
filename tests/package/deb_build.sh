#!/usr/bin/env bash
# cpack -G DEB builds a Debian package that installs the same layout under /usr, with the bin
# link, our template byte for byte, and metadata that names the Tk runtime among its dependencies.
# Leaves the package in OUT_DIR for the installing test.
# Usage: deb_build.sh BUILD_DIR SOURCE_DIR VERSION OUT_DIR
set -uo pipefail
build_dir=$1
source_dir=$2
version=$3
out_dir=$4
source "$(dirname "$0")/common.sh"
keep_install_manifest "$build_dir"

# A folder of its own, so that a package from an earlier run cannot stand in for this one.
rm -rf "$out_dir"
mkdir -p "$out_dir"
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >"$out_dir/cpack.log" 2>&1; then
    cat "$out_dir/cpack.log" >&2
    fail "cpack -G DEB failed"
    finish
fi
packages=("$out_dir"/*.deb)
if [[ ${#packages[@]} -ne 1 || ! -f ${packages[0]} ]]; then
    fail "expected one .deb in $out_dir, found: ${packages[*]}"
    finish
fi
deb=${packages[0]}
echo "built $deb"

# --- Metadata
field() {
    dpkg-deb -f "$deb" "$1"
}
architecture=$(dpkg --print-architecture)
while IFS='|' read -r name expected; do
    actual=$(field "$name")
    [[ $actual == "$expected" ]] || fail "control field $name is \"$actual\", expected \"$expected\""
done <<EOF
Package|$COMMAND_NAME
Version|$version
Architecture|$architecture
EOF
[[ $(basename "$deb") == "${COMMAND_NAME}_${version}_$architecture.deb" ]] ||
    fail "the file is named $(basename "$deb"), not as Debian names it"
for name in Maintainer Description Section; do
    [[ -n $(field "$name") ]] || fail "control field $name is empty"
done
[[ $(field Maintainer) == *\<*@*\> ]] || fail "Maintainer \"$(field Maintainer)\" has no address"

# Depends must name the Tk runtime and Tcl, each as a package of its own, not the -dev packages.
depends=$(field Depends)
echo "Depends: $depends"
dependency_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/^ *//; s/ *$//')
for runtime in libtk8.6 libtcl8.6; do
    grep -qx "$runtime" <<<"$dependency_names" || fail "Depends lacks $runtime: $depends"
done
grep -q -- '-dev$' <<<"$dependency_names" && fail "Depends names a development package: $depends"
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I cannot read the package"

# --- Contents: every path below /usr, the link relative, the program executable.
listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c cannot read the package"
echo "$listing"
outside=$(awk '{print $6}' <<<"$listing" | grep -v -e '^\./usr/' -e '^\./$' || true)
[[ -z $outside ]] || fail "files outside /usr: $outside"

entry_line() {
    awk -v path="$1" '$6 == path' <<<"$listing"
}
while IFS='|' read -r path mode_start; do
    line=$(entry_line "$path")
    if [[ -z $line ]]; then
        fail "the package lacks $path"
    elif [[ $line != "$mode_start"* ]]; then
        fail "$path has mode ${line%% *}, expected $mode_start..."
    fi
done <<EOF
./usr/bin/$COMMAND_NAME|lrwxrwxrwx
./usr/lib/$COMMAND_NAME/setupQORV3|-rwxr-xr-x
./usr/lib/$COMMAND_NAME/template/$CONFIG_NAME|-rw-r--r--
./usr/share/applications/$COMMAND_NAME.desktop|-rw-r--r--
./usr/share/icons/hicolor/scalable/apps/$COMMAND_NAME.svg|-rw-r--r--
EOF
link_line=$(entry_line "./usr/bin/$COMMAND_NAME")
[[ $link_line == *" -> ../lib/$COMMAND_NAME/setupQORV3" ]] ||
    fail "the bin link does not lead to the program: $link_line"
grep -q "^-.* root/root " <<<"$(entry_line "./usr/lib/$COMMAND_NAME/setupQORV3")" ||
    fail "the program is not owned by root in the package"

# --- The files themselves: the template is ours byte for byte, the desktop entry is valid.
unpacked=$(scratch unpacked)
dpkg-deb -x "$deb" "$unpacked" || fail "dpkg-deb -x failed"
cmp -s "$source_dir/resources/template/$CONFIG_NAME" \
    "$unpacked/usr/lib/$COMMAND_NAME/template/$CONFIG_NAME" ||
    fail "the packaged template differs from resources/template/$CONFIG_NAME"
desktop-file-validate "$unpacked/usr/share/applications/$COMMAND_NAME.desktop" >&2 ||
    fail "desktop-file-validate rejects the packaged desktop entry"
[[ $(readlink -f "$unpacked/usr/bin/$COMMAND_NAME") == "$unpacked/usr/lib/$COMMAND_NAME/setupQORV3" ]] ||
    fail "the unpacked bin link does not resolve to the program"

finish
