#!/usr/bin/env bash
# Renders the committed Windows icon QORsetup.ico from the drawing in ../icons/setup-voranix.svg;
# run by hand after changing the drawing (needs rsvg-convert from librsvg2-bin and icotool from
# icoutils). The build only copies the result.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=(16 24 32 48 64 128)
pngs=()
for size in "${sizes[@]}"; do
    rsvg-convert -w "$size" -h "$size" ../icons/setup-voranix.svg -o "$work/$size.png"
    pngs+=("$work/$size.png")
done
# 32-bit bitmaps only: Tk's own reader of .ico files takes no PNG entries.
icotool --create --output=QORsetup.ico "${pngs[@]}"
