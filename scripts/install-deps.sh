#!/usr/bin/env bash
# Installs the Debian packages of the named sets that are missing (as root, or through sudo), on
# Debian 13 (trixie), Debian 12 (bookworm) or sid, whose packages these names all are:
#   run         building and starting the dialog (the program's own dependencies, nothing more)
#   package     building the Debian package as well
#   bench       building and running the benchmarks
#   windows     the Windows build and its tests under Wine (scripts/windows/)
#   fresh-root  scripts/fresh-root.sh: a minimal Debian root and a display for it
#   test        building and running every test: all of the above and the test tools
# Usage: install-deps.sh [SET...]          (default: run)
#        install-deps.sh --print [SET...]  the sets' packages, one a line; installs nothing
#        install-deps.sh --check           whether every tool below is present; installs nothing
set -euo pipefail

# A set may be written over several lines.
declare -A sets=(
    # make: CMake's default generator, which no other package of the set need bring.
    # libxxhash-dev: the journal's checksum, compiled in from its header (found by pkg-config),
    # for the Windows build too.
    # libatk-bridge2.0-dev: screen readers' access (ATK and its AT-SPI bridge, found by pkg-config).
    [run]="cmake make g++ pkgconf tcl-dev tk-dev libxxhash-dev libatk-bridge2.0-dev"
    # dpkg-buildflags and dpkg-shlibdeps; CPack reads the program's type with file.
    [package]="dpkg-dev file"
    # The start-up benchmark's private X server, its probe (Xlib) and callgrind.
    [bench]="libbenchmark-dev libx11-dev xvfb valgrind"
    [windows]="cmake make xz-utils dpkg-dev googletest g++-mingw-w64-x86-64 wine wine64 msitools wixl
               x11-utils x11-apps"
    [fresh-root]="debootstrap xvfb x11-utils"
    # openbox: the real window manager that the end-to-end tests also run under.
    # fontconfig: the system's font cache, without which Xft writes one into the test's home.
    # x11-xserver-utils: xrdb, which sets a desktop's scale (Xft.dpi) on the test's display.
    # at-spi2-core, python3-pyatspi, dbus: the accessibility bus, the screen-reader client's
    # library for the system's Python, and the private session bus it runs on.
    [test]="libgtest-dev clang libclang-rt-dev xvfb xdotool x11-utils util-linux
            desktop-file-utils libx11-dev lintian appstream fontconfig
            openbox x11-xserver-utils at-spi2-core python3-pyatspi dbus"
)
# The test command builds and runs everything.
sets[test]+=" ${sets[run]} ${sets[package]} ${sets[bench]} ${sets[windows]} ${sets[fresh-root]}"
sets[package]+=" ${sets[run]}"
sets[bench]+=" ${sets[run]}"

# What the test stages call, which the test set must bring: a command each, "cmake:NAME" for a
# CMake package as the build finds it, "clang-runtime:LIST" for clang's -fsanitize=LIST.
# shellcheck disable=SC2054 # a comma belongs to -fsanitize's list
tools=(
    cmake ctest cpack g++ make clang clang++ clang-runtime:fuzzer,address,undefined
    cmake:GTest cmake:benchmark cmake:X11 cmake:TCL pkg-config
    Xvfb openbox xdotool xprop xwininfo xwd xmessage xrdb fc-cache valgrind
    setpriv prlimit runuser timeout flock dbus-run-session dbus-send
    dpkg-buildflags dpkg-shlibdeps dpkg-deb file gzip lintian desktop-file-validate appstreamcli
    dpkg-source x86_64-w64-mingw32-gcc-win32 x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-windres
    x86_64-w64-mingw32-objdump x86_64-w64-mingw32-strip strings
    wine wineboot wineserver wixl wixl-heat msiinfo xz
    debootstrap unshare
)

# Where a release keeps wineserver off PATH, it goes on PATH for the checks, as for the tests.
source "$(dirname "$0")/windows/wine-env.sh"

usage() {
    echo "usage: $0 [--print | --check] [SET...], a SET being one of: ${!sets[*]}" >&2
    exit 2
}

set_packages() {
    local set packages
    for set in "$@"; do
        [[ -n ${sets[$set]:-} ]] || usage
        read -r -d '' -a packages <<<"${sets[$set]}" || true
        printf '%s\n' "${packages[@]}"
    done | sort -u
}

# CMake packages and clang's runtimes are checked by building against them, as the stages do.
check_tools() {
    local tool missing=() cmake_packages=() work
    for tool in "${tools[@]}"; do
        case $tool in
            cmake:*) cmake_packages+=("${tool#cmake:}") ;;
            clang-runtime:*)
                command -v clang >/dev/null &&
                    clang -fsanitize="${tool#clang-runtime:}" -x c -o /dev/null - >/dev/null 2>&1 \
                        <<<'int LLVMFuzzerTestOneInput(const char *d, unsigned long n) { return 0; }' ||
                    missing+=("$tool")
                ;;
            *) command -v "$tool" >/dev/null || missing+=("$tool") ;;
        esac
    done
    if command -v cmake >/dev/null; then
        work=$(mktemp -d)
        printf 'cmake_minimum_required(VERSION 3.20)\nproject(check CXX)\n' >"$work/CMakeLists.txt"
        for tool in "${cmake_packages[@]}"; do
            printf 'find_package(%s)\nif(NOT %s_FOUND)\n  message(STATUS "missing: cmake:%s")\nendif()\n' \
                "$tool" "$tool" "$tool" >>"$work/CMakeLists.txt"
        done
        readarray -t -O "${#missing[@]}" missing < <(cmake -S "$work" -B "$work/build" 2>&1 |
            sed -n 's/^-- missing: //p')
        rm -rf "$work"
    else
        missing+=("${cmake_packages[@]/#/cmake:}")
    fi
    if ((${#missing[@]})); then
        echo "missing: ${missing[*]}" >&2
        return 1
    fi
    echo "every tool of the test stages is present (${#tools[@]})"
}

# The release, named, so that a failure below can be read against it.
release() {
    local PRETTY_NAME=unknown
    # shellcheck source=/dev/null
    [[ ! -r /etc/os-release ]] || . /etc/os-release
    echo "$PRETTY_NAME"
}

case ${1:-} in
    --print)
        shift
        set_packages "${@:-run}"
        exit
        ;;
    --check)
        (($# == 1)) || usage
        echo "install-deps: $(release)"
        check_tools
        exit
        ;;
    -*) usage ;;
esac

wanted=$(set_packages "${@:-run}")
echo "install-deps: $(release), the packages of: ${*:-run}"
missing=()
for package in $wanted; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]})) || exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# Another apt may hold the lock for a while on a shared machine: wait for it rather than fail.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" </dev/null
