#!/usr/bin/env bash
# Builds the Windows distribution of setupQORV3 on a Debian 12 machine: mingw-w64 cross-builds
# Tcl/Tk 8.6 from Debian's own source packages (cached, keyed on their versions), then our CMake
# project with the unit tests, then the distribution folder and its zip.
#
# Usage: scripts/windows/build.sh [build folder]      (default: build-windows)
# Result: <build>/dist/setupQORV3/ and <build>/setupQORV3-windows-x64.zip
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
jobs=$(nproc)
host=x86_64-w64-mingw32

log() { printf '[windows] %s\n' "$*"; }

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# --- Packages: the cross compiler, Wine to run the result, and what apt-get source needs.
bash "$root/scripts/install-deps.sh" windows

# --- Debian source packages: a deb-src entry beside each deb entry of this release, with the
# same URIs, suites and components, so no archive is named here.
enable_deb_src() {
    if apt-cache showsrc --only-source tcl8.6 2>/dev/null | grep -q '^Package:'; then
        return 0
    fi
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
    local sources_dir=/etc/apt/sources.list.d
    local deb822=$sources_dir/voranix-deb-src.sources
    local oneline=$sources_dir/voranix-deb-src.list
    local entries
    # deb822 stanzas whose Types hold "deb" and whose Suites belong to this release.
    entries=$(
        for file in "$sources_dir"/*.sources; do
            [[ -f $file && $file != "$deb822" ]] || continue
            awk -v codename="$codename" '
                BEGIN { RS = ""; ORS = "\n\n" }
                {
                    deb = 0; ours = 0; out = ""
                    n = split($0, lines, "\n")
                    for (i = 1; i <= n; i++) {
                        line = lines[i]
                        if (line ~ /^[ \t]*#/) continue
                        if (line ~ /^Types:/) {
                            if (line ~ /[ \t]deb([ \t]|$)/) deb = 1
                            line = "Types: deb-src"
                        }
                        if (line ~ /^Suites:/) {
                            m = split(line, suites, /[ \t]+/)
                            for (j = 2; j <= m; j++)
                                if (suites[j] == codename || index(suites[j], codename "-") == 1) ours = 1
                        }
                        out = out line "\n"
                    }
                    if (deb && ours) { printf "%s", out; printf "\n" }
                }' "$file"
        done
    )
    # One-line entries of sources.list and *.list.
    local lines
    lines=$(
        { cat /etc/apt/sources.list "$sources_dir"/*.list 2>/dev/null || true; } |
            awk -v codename="$codename" '
                $1 == "deb" {
                    suite = ($2 ~ /^\[/) ? "" : $3
                    for (i = 2; i <= NF; i++) if ($i ~ /\]$/) { suite = $(i + 2); break }
                    if (suite == codename || index(suite, codename "-") == 1) {
                        sub(/^deb/, "deb-src"); print
                    }
                }'
    )
    if [[ -z $entries && -z $lines ]]; then
        echo "no Debian $codename entry found in the apt configuration" >&2
        return 1
    fi
    log "enabling Debian source packages ($codename)"
    [[ -z $entries ]] || printf '%s\n' "$entries" | as_root tee "$deb822" >/dev/null
    [[ -z $lines ]] || printf '%s\n' "$lines" | as_root tee "$oneline" >/dev/null
    # Refresh only the new entries; the others' lists stay as they are.
    local list
    for list in "$deb822" "$oneline"; do
        [[ -f $list ]] || continue
        as_root apt-get -o DPkg::Lock::Timeout=600 update -qq -o Dir::Etc::sourcelist="$list" \
            -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
    done
}

source_version() {
    apt-cache showsrc --only-source "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

enable_deb_src
tcl_version=$(source_version tcl8.6)
tk_version=$(source_version tk8.6)
compiler_version=$($host-gcc-win32 -dumpversion)
# The recipe's own revision is part of the key, so a change below rebuilds.
key="tcl-${tcl_version}_tk-${tk_version}_gcc-${compiler_version}_r2"
cache="$build/tcltk/$key"
# Tcl compiles its install folder in as a place to look for its script library. A folder that
# exists on no machine makes the distribution prove that it finds its own copy, also here.
runtime_prefix=/voranix-tcltk-not-installed
prefix="$cache/root$runtime_prefix"
log "Tcl $tcl_version, Tk $tk_version, mingw-w64 gcc $compiler_version"

# --- Tcl and Tk, cross-built once per source version.
if [[ ! -f $cache/done ]]; then
    rm -rf "$cache"
    mkdir -p "$cache/sources"
    (
        cd "$cache/sources"
        # As root apt cannot drop to its sandbox user for a download into this folder.
        apt-get -qq -o APT::Sandbox::User=root source "tcl8.6=$tcl_version" "tk8.6=$tk_version"
    )
    tcl_src=$(find "$cache/sources" -maxdepth 1 -type d -name 'tcl8.6-*' | head -n 1)
    tk_src=$(find "$cache/sources" -maxdepth 1 -type d -name 'tk8.6-*' | head -n 1)
    [[ -d $tcl_src/win && -d $tk_src/win ]] || { echo "Tcl/Tk sources not found" >&2; exit 1; }

    export CC=$host-gcc-win32 AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
    log "building Tcl"
    mkdir -p "$cache/tcl-build" "$cache/tk-build"
    (
        cd "$cache/tcl-build"
        "$tcl_src/win/configure" --host=$host --enable-64bit --enable-threads \
            --prefix="$runtime_prefix" >configure.log
        make -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
        make install INSTALL_ROOT="$cache/root" >install.log 2>&1 ||
            { tail -n 40 install.log >&2; exit 1; }
    )
    log "building Tk"
    (
        cd "$cache/tk-build"
        "$tk_src/win/configure" --host=$host --enable-64bit --enable-threads \
            --prefix="$runtime_prefix" --with-tcl="$cache/tcl-build" >configure.log
        make -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
        make install INSTALL_ROOT="$cache/root" >install.log 2>&1 ||
            { tail -n 40 install.log >&2; exit 1; }
    )
    # Older recipes or source versions are not needed any more.
    find "$build/tcltk" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} +
    touch "$cache/done"
fi

# --- Our project, its Windows unit tests, and the tests of the real program.
dist="$build/dist/setupQORV3"
log "building the program and its unit tests"
cmake -S "$root/tests/windows" -B "$build/project" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DTCL_INCLUDE_PATH="$prefix/include" -DTK_INCLUDE_PATH="$prefix/include" \
    -DTCL_LIBRARY="$prefix/lib/libtcl86.dll.a" -DTK_LIBRARY="$prefix/lib/libtk86.dll.a" \
    -DVORANIX_DIST="$dist" >"$build/configure.log" || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build/project" -j "$jobs" --target setupQORV3 windows_document_test \
    windows_config_file_test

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
            oleaut32.dll | comdlg32.dll | comctl32.dll | imm32.dll | netapi32.dll | ws2_32.dll | \
            msvcrt.dll | uxtheme.dll | userenv.dll | winspool.drv | api-ms-win-*) ;;
        *) [[ $shipped == *" $library "* ]] || { echo "not shipped: $library" >&2; exit 1; } ;;
    esac
done

(cd "$build/dist" && cmake -E tar cf "$build/setupQORV3-windows-x64.zip" --format=zip setupQORV3)
log "done: $dist and $build/setupQORV3-windows-x64.zip"
