#!/usr/bin/env bash
# The Debian package as the README builds it (the "deb" presets: Debian's build flags and
# hardening), in a build folder of its own: it installs the same layout under /usr, with the bin
# link, our template byte for byte, metadata that names the Tk runtime among its dependencies, a
# stripped and hardened program, its changelog, copyright file, manual page and AppStream
# metainfo, and nothing that lintian or appstreamcli objects to.
# Leaves the package in OUT_DIR for the installing test.
# Usage: deb_build.sh SOURCE_DIR VERSION OUT_DIR
set -uo pipefail
source_dir=$1
version=$2
out_dir=$3
source "$(dirname "$0")/common.sh"

# A folder of its own, so that a package from an earlier run cannot stand in for this one.
rm -rf "$out_dir"
mkdir -p "$out_dir"
build_dir=$out_dir/build
if ! (cd "$source_dir" && cmake --preset deb -B "$build_dir" && cmake --build "$build_dir" -j 2 &&
    cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir") >"$out_dir/build.log" 2>&1; then
    cat "$out_dir/build.log" >&2
    fail "building the package with the deb presets failed"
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
# The package's version is the project's with a Debian revision, as the changelog's newest entry
# names it.
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source_dir/resources/debian/changelog")
[[ $changelog_version == "$version"-* ]] ||
    fail "the changelog's newest entry is for \"$changelog_version\", not for $version"
while IFS='|' read -r name expected; do
    actual=$(field "$name")
    [[ $actual == "$expected" ]] || fail "control field $name is \"$actual\", expected \"$expected\""
done <<EOF
Package|$COMMAND_NAME
Version|$changelog_version
Architecture|$architecture
EOF
[[ $(basename "$deb") == "${COMMAND_NAME}_${changelog_version}_$architecture.deb" ]] ||
    fail "the file is named $(basename "$deb"), not as Debian names it"
for name in Maintainer Description Section; do
    [[ -n $(field "$name") ]] || fail "control field $name is empty"
done
[[ $(field Maintainer) == *\<*@*\> ]] || fail "Maintainer \"$(field Maintainer)\" has no address"
# The description as the control file holds it (each further line behind one space): no line
# wider than 80 columns.
wide=$(dpkg-deb -I "$deb" control | sed -n '/^Description:/,/^[^ ]/p' | awk 'length($0) > 80')
[[ -z $wide ]] || fail "description lines wider than 80 columns: $wide"

# Depends must name the Tk runtime and Tcl, each as a package of its own, not the -dev packages.
depends=$(field Depends)
echo "Depends: $depends"
dependency_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/^ *//; s/ *$//')
for runtime in libtk8.6 libtcl8.6; do
    grep -qx "$runtime" <<<"$dependency_names" || fail "Depends lacks $runtime: $depends"
done
# So must it name the AT-SPI bridge, through which screen readers read the window (its name ends
# in t64 from Debian 13 on).
grep -Eqx 'libatk-bridge2\.0-0(t64)?' <<<"$dependency_names" ||
    fail "Depends lacks libatk-bridge2.0-0: $depends"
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
./usr/share/man/man1/$COMMAND_NAME.1.gz|-rw-r--r--
./usr/share/metainfo/$COMPONENT_ID.metainfo.xml|-rw-r--r--
./usr/share/doc/$COMMAND_NAME/changelog.Debian.gz|-rw-r--r--
./usr/share/doc/$COMMAND_NAME/copyright|-rw-r--r--
EOF
link_line=$(entry_line "./usr/bin/$COMMAND_NAME")
[[ $link_line == *" -> ../lib/$COMMAND_NAME/setupQORV3" ]] ||
    fail "the bin link does not lead to the program: $link_line"
grep -q "^-.* root/root " <<<"$(entry_line "./usr/lib/$COMMAND_NAME/setupQORV3")" ||
    fail "the program is not owned by root in the package"
# A plain install's uninstaller and its record have no place in a package: dpkg removes it.
grep -E 'install-record|/uninstall$' <<<"$listing" && fail "the package holds a plain install's uninstaller"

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

# --- The program: stripped, and hardened as dpkg-buildflags asks: PIE, RELRO with BIND_NOW, the
# stack protector, and the fortified functions (which show in the program only where the
# compiler found a use for them, so the compile commands are read for that).
program=$unpacked/usr/lib/$COMMAND_NAME/setupQORV3
# Read whole first: grep -q ends early, and readelf writing into the closed pipe would fail it.
elf_sections=$(readelf -SW "$program")
elf_header=$(readelf -hW "$program")
elf_dynamic=$(readelf -dW "$program")
elf_segments=$(readelf -lW "$program")
elf_symbols=$(readelf --dyn-syms -W "$program")
grep -qE '\.symtab|\.debug_' <<<"$elf_sections" && fail "the packaged program is not stripped"
grep -q 'Type: *DYN' <<<"$elf_header" || fail "the packaged program is not position-independent"
grep -q 'FLAGS_1.*PIE' <<<"$elf_dynamic" || fail "the packaged program is not a PIE"
grep -q 'BIND_NOW' <<<"$elf_dynamic" || fail "the packaged program lacks BIND_NOW"
grep -q GNU_RELRO <<<"$elf_segments" || fail "the packaged program lacks RELRO"
grep -q __stack_chk_fail <<<"$elf_symbols" || fail "the packaged program has no stack protector"
for flag in -D_FORTIFY_SOURCE= -fstack-protector-strong -Wl,-z,now; do
    grep -rq -e "$flag" "$build_dir/compile_commands.json" "$build_dir/src/CMakeFiles/setupQORV3.dir/link.txt" ||
        fail "the program was built without $flag"
done

# --- Changelog and manual page: compressed, the changelog ours, the page with the sections a
# reader looks for and the project's version.
for file in "usr/share/doc/$COMMAND_NAME/changelog.Debian.gz" "usr/share/man/man1/$COMMAND_NAME.1.gz"; do
    gzip -t "$unpacked/$file" || fail "$file is not gzip"
done
cmp -s <(gzip -dc "$unpacked/usr/share/doc/$COMMAND_NAME/changelog.Debian.gz") \
    "$source_dir/resources/debian/changelog" || fail "the packaged changelog is not ours"
page=$(gzip -dc "$unpacked/usr/share/man/man1/$COMMAND_NAME.1.gz")
for section in NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT "EXIT STATUS" "SEE ALSO"; do
    grep -qx "\.SH $section" <<<"$page" || fail "the manual page lacks the section $section"
done
grep -q "^\.TH SETUP-VORANIX 1 .*\"$COMMAND_NAME $version\"" <<<"$page" ||
    fail "the manual page does not name version $version"

# --- The copyright file, in Debian's machine-readable format, says what the licence is.
copyright=$unpacked/usr/share/doc/$COMMAND_NAME/copyright
cmp -s "$copyright" "$source_dir/resources/debian/copyright" || fail "the packaged copyright file is not ours"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -q '^License: ' "$copyright" || fail "the copyright file names no licence"

# --- AppStream: the metainfo is valid, named after its id and launches the desktop entry we ship;
# the tree as a whole is valid too (what newer lintian checks).
metainfo=$unpacked/usr/share/metainfo/$COMPONENT_ID.metainfo.xml
grep -q "<id>$COMPONENT_ID</id>" "$metainfo" || fail "the metainfo's id is not $COMPONENT_ID"
grep -q "<launchable type=\"desktop-id\">$COMMAND_NAME.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $COMMAND_NAME.desktop"
for validate in "validate $metainfo" "validate-tree $unpacked"; do
    # shellcheck disable=SC2086 # the command and its argument
    appstream=$(appstreamcli $validate --no-net --no-color 2>&1) || fail "appstreamcli $validate failed"
    echo "$appstream"
    complaints=$(grep -E '^[EW]: ' <<<"$appstream" || true)
    [[ -z $complaints ]] || fail "appstreamcli ${validate%% *}: $complaints"
done

# --- lintian: no error and no warning. Its temporary files (mldbm-elf-*) would stay in the
# system's folder.
report=$(TMPDIR=$(scratch lintian) lintian "$deb" 2>&1)
echo "$report"
complaints=$(grep -E '^[EW]: ' <<<"$report" || true)
[[ -z $complaints ]] || fail "lintian: $complaints"

finish
