#!/bin/bash
# The window's log box with a long log: 240,000 lines, every 50th failed.
# Times Show Only Failed Files turned on, turned off, and closing the window,
# on a real X server (Xvfb, when it is installed; offscreen otherwise). Not a
# test: it prints figures, best of ROUNDS (default 3).
#
#   bench/window/long_log.sh [BUILD_DIR] [LINES]
#
# BUILD_DIR (default: build) must hold vellark-window-bench (-DVELLARK_BENCH=ON).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
lines="${2:-240000}"
rounds="${ROUNDS:-3}"

window_bench="$(find "$build" -name vellark-window-bench -type f -perm -u+x -print -quit)"
if [[ -z "$window_bench" ]]; then
    echo "long_log.sh: vellark-window-bench not found under $build; build it first (-DVELLARK_BENCH=ON)" >&2
    exit 1
fi
export LC_ALL=C.UTF-8
if command -v Xvfb >/dev/null; then
    display="${LONG_LOG_DISPLAY:-:78}"
    Xvfb "$display" -screen 0 1280x1024x24 >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null' EXIT
    sleep 1
    export DISPLAY="$display" QT_QPA_PLATFORM=xcb
    echo "on Xvfb $display"
else
    export QT_QPA_PLATFORM=offscreen
    echo "offscreen (no Xvfb)"
fi

on=()
off=()
close=()
for ((round = 1; round <= rounds; round++)); do
    out="$("$window_bench" --long-log "$lines" 2>/dev/null)"
    on+=("$(echo "$out" | awk '/^long_log_filter_on_seconds/ {print $2}')")
    off+=("$(echo "$out" | awk '/^long_log_filter_off_seconds/ {print $2}')")
    close+=("$(echo "$out" | awk '/^long_log_close_seconds/ {print $2}')")
    printf 'round %d: filter on %.3f s, filter off %.3f s, close %.3f s\n' \
        "$round" "${on[-1]}" "${off[-1]}" "${close[-1]}"
done
least() { printf '%s\n' "$@" | sort -g | head -1; }
printf '\na log of %d lines, best of %d rounds (target: each at most 0.2 s):\n' "$lines" "$rounds"
printf '  Show Only Failed Files on    %.3f s\n' "$(least "${on[@]}")"
printf '  Show Only Failed Files off   %.3f s\n' "$(least "${off[@]}")"
printf '  closing the window           %.3f s\n' "$(least "${close[@]}")"
