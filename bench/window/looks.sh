#!/bin/bash
# The window's looks on a real X server with a window manager, over screens,
# scale factors and fonts: one line per combination, from
# vellark-window-looks (the log box's four frame edges as drawn, the lines it
# shows, the progress bar's size, whether the controls' page scrolls, Close
# and every control on that page, Close's right margin against the
# template's) and from the X
# server (the whole window, frame included, on the screen). A screenshot of
# the screen for each combination is kept in OUT_DIR. Not a test: it prints
# figures to look at.
#
#   bench/window/looks.sh [BUILD_DIR] [OUT_DIR]
#
# Needs Xvfb, openbox, xwininfo, xprop, import (imagemagick) and, for the
# fonts other than the default, qt6ct. SCREENS, SCALES and FONTS narrow the
# matrix, e.g. SCALES="1.5 3" FONTS="24"; LOOKS_DISPLAY picks the X display (:77).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# What it needs, from Debian's packages, where missing.
"$here/../../scripts/deps.sh" xvfb openbox x11-utils imagemagick qt6ct
build="$(cd "${1:-$here/../../build}" && pwd)"
out="${2:-/tmp/vellark-looks}"
screens="${SCREENS:-1920x1200 1024x768 800x600}"
scales="${SCALES:-1 1.25 1.5 1.75 2 3}"
fonts="${FONTS:-default 16 24}"
looks="$(find "$build" -name vellark-window-looks -type f -perm -u+x -print -quit)"
if [[ -z "$looks" ]]; then
    echo "looks.sh: vellark-window-looks not found under $build; build it first (-DVELLARK_BENCH=ON)" >&2
    exit 1
fi
mkdir -p "$out"
config="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$config"' EXIT

for size in 16 24; do
    mkdir -p "$config/$size/qt6ct"
    cat > "$config/$size/qt6ct/qt6ct.conf" <<EOF
[Appearance]
style=Fusion
custom_palette=false
[Fonts]
general="DejaVu Sans,$size,-1,5,50,0,0,0,0,0"
fixed="DejaVu Sans Mono,$size,-1,5,50,0,0,0,0,0"
EOF
done

display="${LOOKS_DISPLAY:-:77}" # a display number nothing else uses
printf '%-9s %-5s %-7s %-4s %-5s %-9s %-10s %-7s %-6s %-8s %-6s %s\n' \
    screen scale font log lines bar client scrolls on-page margin all-on frame-on-screen
for screen in $screens; do
    width="${screen%x*}"
    height="${screen#*x}"
    Xvfb "$display" -screen 0 "${screen}x24" -nolisten tcp > /dev/null 2>&1 &
    xvfb=$!
    sleep 1
    DISPLAY=$display openbox > /dev/null 2>&1 &
    wm=$!
    sleep 1
    for scale in $scales; do
        for font in $fonts; do
            result="$(mktemp)"
            env_font=()
            if [[ "$font" != default ]]; then
                env_font=(QT_QPA_PLATFORMTHEME=qt6ct XDG_CONFIG_HOME="$config/$font")
            fi
            shot="$out/$screen-$scale-$font"
            env -u QT_QPA_PLATFORM DISPLAY=$display QT_SCALE_FACTOR="$scale" LC_ALL=C.UTF-8 \
                LOOKS_SHOT="$shot-window.png" "${env_font[@]}" "$looks" 2000 3000 > "$result" &
            tool=$!
            while ! grep -q wid= "$result" && kill -0 $tool 2>/dev/null; do sleep 0.1; done
            line="$(cat "$result")"
            wid="$(sed -n 's/.*wid=\([0-9]*\).*/\1/p' <<< "$line")"
            frame="?"
            if [[ -n "$wid" ]]; then
                info="$(DISPLAY=$display xwininfo -id "$wid")"
                x="$(awk '/Absolute upper-left X/ { print $4 }' <<< "$info")"
                y="$(awk '/Absolute upper-left Y/ { print $4 }' <<< "$info")"
                w="$(awk '/^ *Width:/ { print $2 }' <<< "$info")"
                h="$(awk '/^ *Height:/ { print $2 }' <<< "$info")"
                # Without a window manager's frame the window is its own frame.
                read -r l r t b < <(DISPLAY=$display xprop -id "$wid" _NET_FRAME_EXTENTS \
                    | sed -n 's/.*= //; s/,//gp' | grep . || echo 0 0 0 0)
                fx=$((x - l)) fy=$((y - t)) fw=$((w + l + r)) fh=$((h + t + b))
                if ((fx >= 0 && fy >= 0 && fx + fw <= width && fy + fh <= height)); then
                    frame="yes ${fw}x${fh}+${fx}+${fy}"
                else
                    frame="NO ${fw}x${fh}+${fx}+${fy}"
                fi
                DISPLAY=$display import -window root "$shot.png"
            fi
            wait $tool || true
            field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< "$line"; }
            printf '%-9s %-5s %-7s %-4s %-5s %-9s %-10s %-7s %-6s %-8s %-6s %s\n' "$screen" "$scale" "$font" \
                "$(field log)" "$(field log_lines)" "$(field bar)" "$(field client | cut -d+ -f1)" "$(field scrolls)" \
                "$(field close_in_client)" "$(field close_margin)" "$(field all_in_client)" "$frame"
            rm -f "$result"
        done
    done
    kill $wm $xvfb
    wait $wm $xvfb 2>/dev/null || true
done
