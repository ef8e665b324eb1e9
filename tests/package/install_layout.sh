#!/usr/bin/env bash
# cmake --install into a temporary prefix lays out what a desktop user expects: the program and
# its template together in a folder of their own, a command in bin that leads to the program, a
# valid desktop entry that starts that command, and its icon in the hicolor theme.
# Usage: install_layout.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build_dir=$1
source_dir=$2
source "$(dirname "$0")/common.sh"
keep_install_manifest "$build_dir"

prefix=$(scratch prefix)
if ! cmake --install "$build_dir" --prefix "$prefix" >"$scratch_root/install.log" 2>&1; then
    cat "$scratch_root/install.log" >&2
    fail "cmake --install failed"
    finish
fi

# The command: a relative link (so the prefix can be staged or moved) that leads to the program.
command_path=$prefix/bin/$COMMAND_NAME
if [[ ! -L $command_path ]]; then
    fail "bin/$COMMAND_NAME is missing or not a link"
    finish
fi
link_target=$(readlink "$command_path")
[[ $link_target != /* ]] || fail "bin/$COMMAND_NAME links to an absolute path: $link_target"
program=$(readlink -f "$command_path")
[[ -f $program && -x $program ]] || fail "bin/$COMMAND_NAME does not lead to an executable file"
app_dir=$(dirname "$program")
case ${app_dir#"$prefix"/} in
    lib/* | libexec/*) ;;
    *) fail "the program lies in ${app_dir#"$prefix"/}, not in a folder of its own under lib" ;;
esac

# Beside the program: its template, byte for byte the one in the repository, the uninstaller and
# the record it reads, and nothing that belongs elsewhere.
template=$app_dir/template/$CONFIG_NAME
if [[ ! -f $template ]]; then
    fail "no template/$CONFIG_NAME beside the installed program"
elif ! cmp -s "$source_dir/resources/template/$CONFIG_NAME" "$template"; then
    fail "the installed template differs from resources/template/$CONFIG_NAME"
fi
unexpected=$(cd "$app_dir" && find . -mindepth 1 ! -path ./template ! -path "./template/$CONFIG_NAME" \
    ! -path "./$(basename "$program")" ! -path ./uninstall ! -path ./install-record.txt)
[[ -z $unexpected ]] || fail "the program's folder holds other files: $unexpected"

# The desktop entry: valid, and each key that a menu relies on says what it should.
entries=("$prefix"/share/applications/*.desktop)
if [[ ${#entries[@]} -ne 1 || ! -f ${entries[0]} ]]; then
    fail "expected one desktop entry in share/applications, found: ${entries[*]}"
    finish
fi
entry=${entries[0]}
desktop-file-validate "$entry" >&2 || fail "desktop-file-validate rejects $(basename "$entry")"

entry_value() {
    sed -n "/^\[Desktop Entry\]/,/^\[/{s/^$1=//p}" "$entry" | head -n 1
}
while IFS='|' read -r key expected; do
    actual=$(entry_value "$key")
    [[ $actual == "$expected" ]] || fail "desktop entry: $key is \"$actual\", expected \"$expected\""
done <<EOF
Type|Application
Name|$WINDOW_TITLE
Terminal|false
StartupWMClass|Setup-voranix
EOF
categories=$(entry_value Categories)
[[ $categories == *Settings\;* ]] || fail "desktop entry: Categories \"$categories\" lacks Settings"

# Exec names the installed command (a menu runs it through PATH), without arguments: the program
# takes none.
exec_line=$(entry_value Exec)
[[ $exec_line == "$COMMAND_NAME" ]] || fail "desktop entry: Exec is \"$exec_line\", expected \"$COMMAND_NAME\""
[[ -x $prefix/bin/${exec_line%% *} ]] || fail "desktop entry: Exec names no command in bin"

# Icon is a theme name (not a path) that the hicolor theme under the prefix holds as SVG and PNG;
# each PNG has the size of its folder.
icon=$(entry_value Icon)
[[ -n $icon && $icon != */* ]] || fail "desktop entry: Icon \"$icon\" is not a theme icon name"
hicolor=$prefix/share/icons/hicolor
[[ -s $hicolor/scalable/apps/$icon.svg ]] || fail "no scalable/apps/$icon.svg in hicolor"
grep -q '<svg' "$hicolor/scalable/apps/$icon.svg" 2>/dev/null || fail "$icon.svg is not an SVG"
pngs=("$hicolor"/*x*/apps/"$icon".png)
[[ -f ${pngs[0]} ]] || fail "no PNG $icon.png in hicolor"
for png in "${pngs[@]}"; do
    [[ -f $png ]] || continue
    size=$(basename "$(dirname "$(dirname "$png")")")
    # A PNG holds its width and height as big-endian numbers at bytes 16 and 20.
    signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
    width=$(od -An -tu1 -j16 -N4 "$png" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
    height=$(od -An -tu1 -j20 -N4 "$png" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
    [[ $signature == 89504e470d0a1a0a ]] || fail "$png is not a PNG"
    [[ ${width}x$height == "$size" ]] || fail "$png is ${width}x$height, in folder $size"
done

# Staging with DESTDIR puts the same layout below it and leaves the link relative.
stage=$(scratch stage)
DESTDIR=$stage cmake --install "$build_dir" --prefix /opt/voranix >"$scratch_root/stage.log" 2>&1 ||
    fail "cmake --install with DESTDIR failed"
[[ $(readlink "$stage/opt/voranix/bin/$COMMAND_NAME") == "$link_target" ]] ||
    fail "the staged link differs from the installed one"
[[ -f $stage/opt/voranix/${template#"$prefix"/} ]] || fail "no template in the staged layout"
# A staged tree is a package's, which has no use for a plain install's uninstaller.
staged_extra=$(find "$stage" -name uninstall -o -name install-record.txt)
[[ -z $staged_extra ]] || fail "the staged layout holds a plain install's uninstaller: $staged_extra"

# The manual page and the AppStream metainfo, where man and software centres look.
page=$(gzip -dc "$prefix/share/man/man1/$COMMAND_NAME.1.gz" 2>/dev/null)
grep -q '^\.TH SETUP-VORANIX 1' <<<"$page" || fail "no manual page share/man/man1/$COMMAND_NAME.1.gz"
[[ -f $prefix/share/metainfo/$COMPONENT_ID.metainfo.xml ]] ||
    fail "no share/metainfo/$COMPONENT_ID.metainfo.xml"

# Installed as built, the program keeps its symbols; asked to strip, the install strips it.
is_stripped() {
    local sections
    sections=$(readelf -SW "$1")
    ! grep -qE '\.symtab|\.debug_' <<<"$sections"
}
is_stripped "$program" && echo "note: the build's own program is stripped already"
stripped=$(scratch stripped)
if cmake --install "$build_dir" --prefix "$stripped" --strip >"$scratch_root/strip.log" 2>&1; then
    is_stripped "$stripped/${program#"$prefix"/}" || fail "cmake --install --strip left the program unstripped"
else
    cat "$scratch_root/strip.log" >&2
    fail "cmake --install --strip failed"
fi

finish
