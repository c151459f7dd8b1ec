#!/bin/bash
# The window against the console checker and against `flac -t` on the same
# audio, in the same run, and the window against the console checker over
# many tiny files. Not a test: it prints figures. The window's run is timed
# from a drop on the already open window to the last report on screen; the
# whole process, start-up included, is printed beside it. Both checkers use
# every processor: the window as it always does, vellark-cli with -j N.
#
#   bench/window/run.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default: build) must hold vellark-make-demo, vellark-window-bench
# and vellark-cli. The audio is written once into WORK_DIR (default: a folder
# under /tmp) and reused.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
"$here/../../scripts/deps.sh" flac
build="$(cd "${1:-$here/../../build}" && pwd)"
work="${2:-/tmp/vellark-window-bench}"
rounds="${ROUNDS:-5}"
tiny_files="${TINY_FILES:-20000}"
jobs="$(nproc)"

find_tool() {
    local found
    found="$(find "$build" -name "$1" -type f -perm -u+x -print -quit)"
    if [[ -z "$found" ]]; then
        echo "run.sh: $1 not found under $build; build it first (-DVELLARK_BENCH=ON)" >&2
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
flac_times=()
window_times=()
process_times=()
for ((round = 1; round <= rounds; round++)); do
    start="$(now)"
    "$cli" -j "$jobs" -q "$audio" > /dev/null || true
    cli_times+=("$(elapsed "$start")")

    start="$(now)"
    flac -t -s "$audio"/*.flac > /dev/null 2>&1 || true
    flac_times+=("$(elapsed "$start")")

    start="$(now)"
    window_times+=("$("$window_bench" "$audio" 2>/dev/null | awk '/^window_run_seconds/ {print $2}')")
    process_times+=("$(elapsed "$start")")

    printf 'round %d: cli -j %d %.3f s, flac -t %.3f s, window run %.3f s (whole process %.3f s)\n' \
        "$round" "$jobs" "${cli_times[-1]}" "${flac_times[-1]}" "${window_times[-1]}" "${process_times[-1]}"
done
least() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best_cli="$(least "${cli_times[@]}")"
best_flac="$(least "${flac_times[@]}")"
best_window="$(least "${window_times[@]}")"
best_window_process="$(least "${process_times[@]}")"

printf '\n10 minutes of audio in 8 files, %d processors, best of %d rounds:\n' "$jobs" "$rounds"
printf '  flac -t                   %.3f s\n' "$best_flac"
printf '  vellark-cli -j %d          %.3f s\n' "$jobs" "$best_cli"
printf '  window, the run           %.3f s   / cli %s (target <= 1.05), / flac -t %s (target <= 0.55 on 2 processors)\n' \
    "$best_window" "$(ratio "$best_window" "$best_cli")" "$(ratio "$best_window" "$best_flac")"
printf '  window, whole process     %.3f s   / cli %s\n' \
    "$best_window_process" "$(ratio "$best_window_process" "$best_cli")"
printf '  medians: flac -t %.3f s, cli %.3f s, window run %.3f s; window / cli %s, window / flac -t %s\n' \
    "$(median "${flac_times[@]}")" "$(median "${cli_times[@]}")" "$(median "${window_times[@]}")" \
    "$(ratio "$(median "${window_times[@]}")" "$(median "${cli_times[@]}")")" \
    "$(ratio "$(median "${window_times[@]}")" "$(median "${flac_times[@]}")")"

printf '\n%d tiny files, %d processors:\n' "$tiny_files" "$jobs"
tiny="$work/tiny-$tiny_files"
window_tiny_times=()
cli_tiny_times=()
for ((round = 1; round <= 3; round++)); do
    steady="$("$window_bench" --steady "$tiny" "$tiny_files" 2>/dev/null)"
    window_tiny_times+=("$(echo "$steady" | awk '/^window_steady_seconds/ {print $2}')")
    start="$(now)"
    "$cli" -j "$jobs" "$tiny" > /dev/null || true
    cli_tiny_times+=("$(elapsed "$start")")
done
echo "$steady" | sed 's/^/  /'
window_tiny="$(least "${window_tiny_times[@]}")"
best_cli_tiny="$(least "${cli_tiny_times[@]}")"
printf '  vellark-cli -j %d          %.3f s\n' "$jobs" "$best_cli_tiny"
printf '  window, the run (best)    %.3f s   / cli %s\n' "$window_tiny" "$(ratio "$window_tiny" "$best_cli_tiny")"

# One long file: the window's second worker finds no file of its own and hashes
# the audio beside the decoder.
long_minutes="${LONG_MINUTES:-60}"
long="$work/long-$long_minutes"
if [[ ! -d "$long" ]]; then
    "$make_demo" --bench "$long" "$long_minutes" 1 > /dev/null
fi
cat "$long"/*.flac > /dev/null
window_long_times=()
flac_long_times=()
for ((round = 1; round <= 3; round++)); do
    window_long_times+=("$("$window_bench" "$long" 2>/dev/null | awk '/^window_run_seconds/ {print $2}')")
    start="$(now)"
    flac -t -s "$long"/*.flac > /dev/null 2>&1 || true
    flac_long_times+=("$(elapsed "$start")")
done
window_long="$(least "${window_long_times[@]}")"
flac_long="$(least "${flac_long_times[@]}")"
printf '\none file of %d minutes, %d processors:\n' "$long_minutes" "$jobs"
printf '  flac -t                   %.3f s\n' "$flac_long"
printf '  window, the run (best)    %.3f s   / flac -t %s (target at most 0.67)\n' "$window_long" \
    "$(ratio "$window_long" "$flac_long")"
