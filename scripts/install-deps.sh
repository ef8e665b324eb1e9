#!/usr/bin/env bash
# Installs the Debian packages that are missing: "run" for building and starting the dialog,
# "test" for building and running every test as well.
set -euo pipefail

run_packages=(cmake g++ tcl-dev tk-dev)
test_packages=("${run_packages[@]}" libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
               xvfb xdotool x11-utils util-linux desktop-file-utils dpkg-dev
               libx11-dev valgrind
               # The Windows build and its tests under Wine (scripts/windows/)
               make xz-utils googletest g++-mingw-w64-x86-64 wine wine64 msitools wixl)

case "${1:-run}" in
    run) wanted=("${run_packages[@]}") ;;
    test) wanted=("${test_packages[@]}") ;;
    *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
