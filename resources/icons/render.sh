#!/usr/bin/env bash
# Renders the committed PNG icons from setup-voranix.svg; run by hand after changing the drawing
# (needs rsvg-convert from librsvg2-bin). The build only copies the results.
set -euo pipefail
cd "$(dirname "$0")"
for size in 48 128; do
    rsvg-convert -w "$size" -h "$size" setup-voranix.svg -o "setup-voranix-$size.png"
done
