#!/bin/sh
# Renders the icon's bitmap sizes from vellark.svg (needs ImageMagick).
# The PNGs are committed, so the build does not need ImageMagick.
set -eu
cd "$(dirname "$0")"
for side in 16 24 32 48 64 128 256; do
    convert -background none -density 300 vellark.svg -resize "${side}x${side}" \
        -define png:exclude-chunks=date,time "vellark-${side}.png"
done
