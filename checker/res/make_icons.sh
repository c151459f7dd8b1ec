#!/bin/sh
# Renders the icon's bitmap sizes from vellark.svg (needs ImageMagick).
# The PNGs are committed, so the build does not need ImageMagick. The build
# names the sizes: cmake --build build --target icons
# Usage: make_icons.sh SIZE...
set -eu
[ $# -gt 0 ] || { echo "usage: make_icons.sh SIZE..." >&2; exit 2; }
cd "$(dirname "$0")"
for side in "$@"; do
    convert -background none -density 300 vellark.svg -resize "${side}x${side}" \
        -define png:exclude-chunks=date,time "vellark-${side}.png"
done
