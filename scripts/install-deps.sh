#!/usr/bin/env bash
# Installs the Debian packages of the named sets that are missing (as root, or through sudo):
#   run      building and starting the dialog (the program's own dependencies, nothing more)
#   package  building the Debian package as well
#   bench    building and running the benchmarks
#   windows  the Windows build and its tests under Wine (scripts/windows/)
#   test     building and running every test: all of the above and the test tools
# Usage: install-deps.sh [SET...]      (default: run)
set -euo pipefail

declare -A sets=(
    [run]="cmake g++ tcl-dev tk-dev"
    # dpkg-buildflags and dpkg-shlibdeps; CPack reads the program's type with file.
    [package]="dpkg-dev file"
    # The start-up benchmark's private X server, its probe (Xlib) and callgrind.
    [bench]="libbenchmark-dev libx11-dev xvfb valgrind"
    [windows]="cmake make xz-utils dpkg-dev googletest g++-mingw-w64-x86-64 wine wine64 msitools wixl"
    # openbox: the real window manager that the end-to-end tests also run under.
    [test]="libgtest-dev clang libclang-rt-14-dev xvfb xdotool x11-utils util-linux
            desktop-file-utils libx11-dev lintian appstream openbox"
)
# The test command builds and runs everything.
sets[test]+=" ${sets[run]} ${sets[package]} ${sets[bench]} ${sets[windows]}"
sets[package]+=" ${sets[run]}"
sets[bench]+=" ${sets[run]}"

wanted=()
for set in "${@:-run}"; do
    if [[ -z ${sets[$set]:-} ]]; then
        echo "usage: $0 [SET...], a SET being one of: ${!sets[*]}" >&2
        exit 2
    fi
    read -r -a packages <<<"${sets[$set]}"
    wanted+=("${packages[@]}")
done

missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]})) || exit 0

echo "installing ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# Another apt may hold the lock for a while on a shared machine: wait for it rather than fail.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" </dev/null
