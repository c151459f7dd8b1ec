#!/bin/bash
# The window against the console checker on the same audio, and the window's
# pace over many tiny files. Not a test: it prints figures. The window's run is
# timed from a drop on the already open window to the last report on screen;
# the whole process, start-up included, is printed beside it.
#
#   bench/window/run.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default: build) must hold vellark-make-demo, vellark-window-bench
# and vellark-cli. The audio is written once into WORK_DIR (default: a folder
# under /tmp) and reused.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="${2:-/tmp/vellark-window-bench}"
rounds="${ROUNDS:-5}"
tiny_files="${TINY_FILES:-20000}"

find_tool() {
    local found
    found="$(find "$build" -name "$1" -type f -perm -u+x -print -quit)"
    if [[ -z "$found" ]]; then
        echo "run.sh: $1 not found under $build; build it first" >&2
        exit 1
    fi
    echo "$found"
}
make_demo="$(find_tool vellark-make-demo)"
window_bench="$(find_tool vellark-window-bench)"
cli="$(find_tool vellark-cli)"

export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8

audio="$work/audio"
if [[ ! -d "$audio" ]]; then
    mkdir -p "$audio"
    "$make_demo" --bench "$audio" 10 8
fi
# Read the files once so the first timed run does not pay for the disk.
cat "$audio"/*.flac > /dev/null

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

cli_times=()
window_times=()
process_times=()
for ((round = 1; round <= rounds; round++)); do
    start="$(now)"
    "$cli" -j 1 -q "$audio" > /dev/null || true
    cli_times+=("$(elapsed "$start")")

    start="$(now)"
    window_times+=("$("$window_bench" "$audio" 2>/dev/null | awk '/^window_run_seconds/ {print $2}')")
    process_times+=("$(elapsed "$start")")

    printf 'round %d: cli %.3f s, window run %.3f s (whole process %.3f s)\n' \
        "$round" "${cli_times[-1]}" "${window_times[-1]}" "${process_times[-1]}"
done
least() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best_cli="$(least "${cli_times[@]}")"
best_window="$(least "${window_times[@]}")"
best_window_process="$(least "${process_times[@]}")"

printf '\n10 minutes of audio in 8 files, best of %d rounds:\n' "$rounds"
printf '  vellark-cli -j 1          %.3f s\n' "$best_cli"
printf '  window, the run           %.3f s   ratio %s (target <= 1.05)\n' \
    "$best_window" "$(ratio "$best_window" "$best_cli")"
printf '  window, whole process     %.3f s   ratio %s\n' \
    "$best_window_process" "$(ratio "$best_window_process" "$best_cli")"
printf '  medians: cli %.3f s, window run %.3f s, ratio %s\n' "$(median "${cli_times[@]}")" \
    "$(median "${window_times[@]}")" "$(ratio "$(median "${window_times[@]}")" "$(median "${cli_times[@]}")")"

printf '\n%d tiny files in the window:\n' "$tiny_files"
"$window_bench" --steady "$work/tiny-$tiny_files" "$tiny_files" 2>/dev/null
