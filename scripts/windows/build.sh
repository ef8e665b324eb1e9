#!/usr/bin/env bash
# Builds the Windows distribution of setupQORV3 on a Debian 12 or 13 machine: mingw-w64 cross-builds
# Tcl/Tk 8.6 from Debian's own source packages (cached, keyed on their versions), then our CMake
# project with the unit tests, then the distribution folder and its zip.
#
# Usage: scripts/windows/build.sh [build folder]      (default: build-windows)
# Warnings stay warnings unless VORANIX_WARNINGS_AS_ERRORS=ON (scripts/windows/test.sh sets it).
# Result: <build>/dist/setupQORV3/ and <build>/setupQORV3-windows-x64.zip
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
jobs=$(nproc)
host=x86_64-w64-mingw32

log() { printf '[windows] %s\n' "$*"; }

# --- Packages: the cross compiler, Wine to run the result, what apt-get source needs, and wixl
# for the installer.
bash "$root/scripts/install-deps.sh" windows

# --- Debian's source packages, through a private apt configuration: a deb-src entry beside each
# deb entry of this release (same URIs, suites, components and keys, so no archive is named
# here), with lists and caches of its own in the build folder. The machine's apt configuration
# and lists stay as they are; entries it may already have for sources play no part.
apt_dir="$build/apt"
apt_options=(
    -o Dir::Etc::sourcelist="$apt_dir/etc/sources.list"
    -o Dir::Etc::sourceparts="$apt_dir/etc/sources.list.d"
    -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::Cache="$apt_dir/cache"
    # As root apt cannot drop to its sandbox user for a download into the build folder, which
    # may lie in a folder that only root can reach.
    -o APT::Sandbox::User="$(id -un)"
)

# deb822 stanzas whose Types hold "deb" and whose Suites belong to this release (HOST), as deb-src
# of release WANTED: the same suites with its name in the place of this release's.
deb_src_stanzas() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        awk -v codename="$1" -v wanted="$2" '
            BEGIN { RS = ""; ORS = "\n\n" }
            {
                deb = 0; ours = 0; off = 0; out = ""
                n = split($0, lines, "\n")
                for (i = 1; i <= n; i++) {
                    line = lines[i]
                    if (line ~ /^[ \t]*#/) continue
                    if (line ~ /^Enabled:[ \t]*[Nn][Oo][ \t]*$/) off = 1
                    if (line ~ /^Types:/) {
                        if (line ~ /[ \t]deb([ \t]|$)/) deb = 1
                        line = "Types: deb-src"
                    }
                    if (line ~ /^Suites:/) {
                        m = split(line, suites, /[ \t]+/)
                        line = "Suites:"
                        for (j = 2; j <= m; j++) {
                            if (suites[j] == codename || index(suites[j], codename "-") == 1) {
                                ours = 1
                                suites[j] = wanted substr(suites[j], length(codename) + 1)
                            }
                            line = line " " suites[j]
                        }
                    }
                    out = out line "\n"
                }
                if (deb && ours && !off) printf "%s\n", out
            }' "$file"
    done
}

# One-line deb entries of sources.list and *.list that belong to this release, as deb-src of
# release WANTED.
deb_src_lines() {
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
        awk -v codename="$1" -v wanted="$2" '
            $1 == "deb" {
                at = ($2 ~ /^\[/) ? 0 : 3
                for (i = 2; i <= NF && !at; i++) if ($i ~ /\]$/) at = i + 2
                suite = $at
                if (suite == codename || index(suite, codename "-") == 1) {
                    $at = wanted substr(suite, length(codename) + 1)
                    sub(/^deb/, "deb-src"); print
                }
            }'
}

# private_apt_sources RELEASE: the source package lists of RELEASE, from the mirror that the
# machine's entries of its own release name.
private_apt_sources() {
    local stanzas lines
    stanzas=$(deb_src_stanzas "$codename" "$1")
    lines=$(deb_src_lines "$codename" "$1")
    if [[ -z $stanzas && -z $lines ]]; then
        echo "no Debian $codename entry found in the apt configuration" >&2
        return 1
    fi
    rm -rf "$apt_dir/etc" "$apt_dir/lists"
    mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/lists/partial" \
        "$apt_dir/cache/archives/partial"
    printf '%s\n' "$lines" >"$apt_dir/etc/sources.list"
    printf '%s\n' "$stanzas" >"$apt_dir/etc/sources.list.d/deb-src.sources"
    log "reading Debian's source package lists ($1)"
    apt-get "${apt_options[@]}" update -qq
}

source_version() {
    apt-cache "${apt_options[@]}" showsrc --only-source "$1" |
        awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
# The cross-built Tcl/Tk outlives the clone, beside the Debian roots of scripts/fresh-root.sh, so
# that a new clone reuses it; one run at a time builds it.
tcltk_cache=${VORANIX_FRESH_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/voranix-fresh-root}/tcltk
mkdir -p "$tcltk_cache"
exec {tcltk_lock}>"$tcltk_cache.lock"
flock "$tcltk_lock"
compiler_version=$($host-gcc-win32 -dumpversion)
# Tcl's and Tk's configure scripts break on a space in their own path or in the build's: they
# build in a temporary folder, and only what they install moves into the cache.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sources"
# This release's Tcl/Tk sources where the mirror serves them, else another release's: a mirror
# may list a release's source packages and still not hold them.
found=
for release in "$codename" $(printf '%s\n' trixie bookworm | grep -vx "$codename"); do
    private_apt_sources "$release" || continue
    tcl_version=$(source_version tcl8.6)
    tk_version=$(source_version tk8.6)
    [[ -n $tcl_version && -n $tk_version ]] || continue
    # The recipe's own revision is part of the key, so a change below rebuilds.
    key="tcl-${tcl_version}_tk-${tk_version}_gcc-${compiler_version}_r2"
    cache="$tcltk_cache/$key"
    [[ ! -f $cache/done ]] || { found=$release; break; }
    if (cd "$work/sources" &&
        apt-get -qq "${apt_options[@]}" source "tcl8.6=$tcl_version" "tk8.6=$tk_version") \
        >"$work/source.log" 2>&1; then
        found=$release
        break
    fi
    find "$work/sources" -mindepth 1 -delete
done
[[ -n $found ]] || { cat "$work/source.log" >&2; echo "no Tcl/Tk 8.6 sources from the mirror" >&2; exit 1; }
[[ $found == "$codename" ]] ||
    log "the mirror serves no Tcl/Tk sources of $codename: building $found's, Tcl $tcl_version and Tk $tk_version"
# Tcl compiles its install folder in as a place to look for its script library. A folder that
# exists on no machine makes the distribution prove that it finds its own copy, also here.
runtime_prefix=/voranix-tcltk-not-installed
prefix="$cache/root$runtime_prefix"
log "Tcl $tcl_version, Tk $tk_version, mingw-w64 gcc $compiler_version"

# --- Tcl and Tk, cross-built once per source version.
if [[ ! -f $cache/done ]]; then
    rm -rf "$cache"
    mkdir -p "$cache"
    tcl_src=$(find "$work/sources" -maxdepth 1 -type d -name 'tcl8.6-*' | head -n 1)
    tk_src=$(find "$work/sources" -maxdepth 1 -type d -name 'tk8.6-*' | head -n 1)
    [[ -d $tcl_src/win && -d $tk_src/win ]] || { echo "Tcl/Tk sources not found" >&2; exit 1; }

    export CC=$host-gcc-win32 AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
    log "building Tcl"
    mkdir -p "$work/tcl-build" "$work/tk-build"
    (
        cd "$work/tcl-build"
        "$tcl_src/win/configure" --host=$host --enable-64bit --enable-threads \
            --prefix="$runtime_prefix" >configure.log
        make -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
        make install INSTALL_ROOT="$work/root" >install.log 2>&1 ||
            { tail -n 40 install.log >&2; exit 1; }
    )
    log "building Tk"
    (
        cd "$work/tk-build"
        "$tk_src/win/configure" --host=$host --enable-64bit --enable-threads \
            --prefix="$runtime_prefix" --with-tcl="$work/tcl-build" >configure.log
        make -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
        make install INSTALL_ROOT="$work/root" >install.log 2>&1 ||
            { tail -n 40 install.log >&2; exit 1; }
    )
    mv "$work/root" "$cache/root"
    # Older recipes or source versions are not needed any more.
    find "$tcltk_cache" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} +
    touch "$cache/done"
fi
flock -u "$tcltk_lock"

# --- Our project, its Windows unit tests, and the tests of the real program.
dist="$build/dist/setupQORV3"
log "building the program and its unit tests"
cmake -S "$root/tests/windows" -B "$build/project" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DTCL_INCLUDE_PATH="$prefix/include" -DTK_INCLUDE_PATH="$prefix/include" \
    -DTCL_LIBRARY="$prefix/lib/libtcl86.dll.a" -DTK_LIBRARY="$prefix/lib/libtk86.dll.a" \
    -DVORANIX_WARNINGS_AS_ERRORS="${VORANIX_WARNINGS_AS_ERRORS:-OFF}" \
    -DVORANIX_DIST="$dist" >"$build/configure.log" || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build/project" -j "$jobs" --target setupQORV3 windows_document_test \
    windows_config_file_test windows_file_holder windows_window_layout windows_msaa_probe

# --- The distribution folder. Tcl looks for its script library in ..\lib\tcl8.6 beside the
# folder that holds tcl86.dll, so the program and the DLLs go into bin\, and the program's own
# files under bin\Lib\, where it looks for them.
log "assembling $dist"
rm -rf "$dist"
mkdir -p "$dist/bin/Lib/site-packages/voranix/template" "$dist/lib"
cp "$build/project/program/setupQORV3.exe" "$dist/bin/"
cp "$prefix/bin/tcl86.dll" "$prefix/bin/tk86.dll" "$prefix/bin/zlib1.dll" "$dist/bin/"
cp -r "$prefix/lib/tcl8.6" "$prefix/lib/tk8.6" "$dist/lib/"
cp "$root/resources/template/qorConfig.json" "$dist/bin/Lib/site-packages/voranix/template/"
cp "$root/resources/windows/QORsetup.ico" "$dist/bin/Lib/"
# For the portable copy; the installer leaves it out.
sed 's/$/\r/' "$root/resources/windows/README.txt" >"$dist/README.txt"
$host-strip "$dist/bin/setupQORV3.exe"

# A GUI program, which opens no console window.
headers=$($host-objdump -p "$dist/bin/setupQORV3.exe")
[[ $headers =~ $'\n'Subsystem[[:space:]]+[0-9a-f]+[[:space:]]+\(Windows\ GUI\) ]] ||
    { echo "setupQORV3.exe is not a GUI program" >&2; exit 1; }

# Nothing but Windows' own DLLs and the ones shipped beside it.
shipped=" $(cd "$dist/bin" && ls ./*.dll | sed 's|^\./||' | tr 'A-Z\n' 'a-z ')"
for library in $($host-objdump -p "$dist/bin/setupQORV3.exe" "$dist/bin/tcl86.dll" \
    "$dist/bin/tk86.dll" | awk '/DLL Name:/ { print tolower($3) }' | sort -u); do
    case $library in
        kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | \
            oleaut32.dll | oleacc.dll | comdlg32.dll | comctl32.dll | imm32.dll | netapi32.dll | ws2_32.dll | \
            msvcrt.dll | uxtheme.dll | userenv.dll | winspool.drv | api-ms-win-*) ;;
        *) [[ $shipped == *" $library "* ]] || { echo "not shipped: $library" >&2; exit 1; } ;;
    esac
done

# Its icon (an image for each of the .ico's), version information and manifest (asInvoker,
# long-path aware, system DPI aware).
resources=$($host-objdump -p "$dist/bin/setupQORV3.exe" | sed -n '/The .rsrc Resource Directory/,$p')
images=$(od -A n -t u2 -j 4 -N 2 "$root/resources/windows/QORsetup.ico" | tr -d ' ')
for type in 0x000003:ICON 0x00000e:GROUP_ICON 0x000010:VERSION 0x000018:MANIFEST; do
    awk '/^[0-9a-f]+   Entry: ID: / { print $4 }' <<<"$resources" | grep -x "${type%%:*}," >/dev/null ||
        { echo "setupQORV3.exe has no ${type#*:} resource" >&2; exit 1; }
done
# Type entries stand at one depth of the listing, the names (here one per image) at the next.
icons=$(awk '/^[0-9a-f]+   Entry: ID: / { icon = ($4 == "0x000003,") }
             icon && /^[0-9a-f]+     Entry: ID: / { n++ }
             END { print n + 0 }' <<<"$resources")
[[ $icons == "$images" ]] ||
    { echo "setupQORV3.exe holds $icons icon images, QORsetup.ico $images" >&2; exit 1; }
# grep reads to the end, so that strings never meets a closed pipe.
strings -a "$dist/bin/setupQORV3.exe" |
    grep 'requestedExecutionLevel level="asInvoker"' >/dev/null ||
    { echo "setupQORV3.exe does not run asInvoker" >&2; exit 1; }
strings -a "$dist/bin/setupQORV3.exe" |
    grep 'longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true<' \
        >/dev/null || { echo "setupQORV3.exe is not long-path aware" >&2; exit 1; }
strings -a "$dist/bin/setupQORV3.exe" |
    grep 'dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">system<' \
        >/dev/null || { echo "setupQORV3.exe is not system DPI aware" >&2; exit 1; }

(cd "$build/dist" && cmake -E tar cf "$build/setupQORV3-windows-x64.zip" --format=zip setupQORV3)
version=$(cat "$build/project/version.txt")
bash "$root/scripts/windows/msi.sh" "$dist" "$version" "$build/setupQORV3-windows-x64.msi"
log "done: $dist, $build/setupQORV3-windows-x64.zip and .msi (version $version)"
