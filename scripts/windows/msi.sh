#!/usr/bin/env bash
# Builds the Windows installer from a distribution folder with wixl (Debian's msitools), from
# resources/windows/setup-voranix.wxs and a fragment that wixl-heat makes for the script
# libraries under lib\.
#
# Usage: scripts/windows/msi.sh DIST VERSION OUTPUT.msi
# VERSION: up to three numbers; an install is replaced only by a higher one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
(($# == 3)) || { echo "usage: $0 DIST VERSION OUTPUT.msi" >&2; exit 2; }
dist=$(realpath "$1")
version=$2
output=$(realpath -m "$3")
[[ -f $dist/bin/setupQORV3.exe && -d $dist/lib ]] ||
    { echo "$dist holds no distribution (bin/setupQORV3.exe, lib/)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Component ids come from the paths, so a rebuild gives the same ones. wixl-heat fails on an
# absolute path with a letter beyond ASCII: it gets paths relative to the distribution.
(cd "$dist" && find lib -type f | LC_ALL=C sort |
    wixl-heat --prefix "" --directory-ref INSTALLDIR --component-group ScriptLibraries \
        --var var.SourceDir --win64) >"$work/script-libraries.wxs"
mkdir -p "$(dirname "$output")"
# wixl takes only relative sources, and finds them from its working folder.
ln -s "$dist" "$work/dist"
cd "$work"
wixl --arch x64 -D Version="$version" -D SourceDir=dist -D Win64=yes -o "$output" \
    "$root/resources/windows/setup-voranix.wxs" script-libraries.wxs
