#!/usr/bin/env bash
# vellark-cli against `flac -t` on the same generated music-like audio, in the
# same run (best of RUNS alternating runs), and the console checker's scaling
# over folders of 2,000 and 20,000 tiny files, and over --files-from lists of
# 20,000 and 200,000 paths; then one long file (LONG_MINUTES, default 60), where
# the second processor computes the MD5 beside the decoder.
# Usage: bench/cli/run.sh [MINUTES] [FILES]   (default 12 minutes in 8 files)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
minutes=${1:-12}
files=${2:-8}
runs=${RUNS:-5}

"$root/scripts/deps.sh" flac time
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/checker/vellark-make-demo" --bench "$work/audio" "$minutes" "$files"
audio=("$work"/audio/*.flac)
cat "${audio[@]}" >/dev/null # into the page cache for every side

best_j1=999999999999 best_j2=999999999999 best_flac=999999999999
for ((i = 0; i < runs; i++)); do
  t=$(micros "$cli" -j 1 "$work/audio"); ((t < best_j1)) && best_j1=$t
  t=$(micros flac -t -s "${audio[@]}"); ((t < best_flac)) && best_flac=$t
  t=$(micros "$cli" -j 2 "$work/audio"); ((t < best_j2)) && best_j2=$t
done
echo "audio: $minutes min in $files files, 44.1 kHz, 16 bit, stereo ($(du -sh "$work/audio" | cut -f1))"
awk -v a="$best_j1" -v b="$best_j2" -v f="$best_flac" 'BEGIN {
  printf "flac -t             %8.3f s\n", f / 1e6
  printf "vellark-cli -j 1    %8.3f s   ratio %.3f (target at most 1.03)\n", a / 1e6, a / f
  printf "vellark-cli -j 2    %8.3f s   ratio %.3f (target at most 0.55)\n", b / 1e6, b / f }'

# One long file: a single worker, the second processor hashing its audio.
long_minutes=${LONG_MINUTES:-60}
"$build/checker/vellark-make-demo" --bench "$work/long" "$long_minutes" 1
long=("$work"/long/*.flac)
cat "${long[@]}" >/dev/null
best_long_j1=999999999999 best_long_j2=999999999999 best_long_flac=999999999999
for ((i = 0; i < runs; i++)); do
  t=$(micros "$cli" -j 1 "$work/long"); ((t < best_long_j1)) && best_long_j1=$t
  t=$(micros flac -t -s "${long[@]}"); ((t < best_long_flac)) && best_long_flac=$t
  t=$(micros "$cli" -j 2 "$work/long"); ((t < best_long_j2)) && best_long_j2=$t
done
mem_long=$(peak "$cli" -j 2 "$work/long")
rm -rf "$work/long"
awk -v a="$best_long_j1" -v b="$best_long_j2" -v f="$best_long_flac" -v m="$mem_long" -v n="$long_minutes" 'BEGIN {
  printf "one file of %s min: flac -t %8.3f s\n", n, f / 1e6
  printf "  vellark-cli -j 1  %8.3f s   ratio %.3f\n", a / 1e6, a / f
  printf "  vellark-cli -j 2  %8.3f s   ratio %.3f (target at most 0.65)\n", b / 1e6, b / f
  printf "  peak memory -j 2  %8.1f MiB (target at most 8)\n", m / 1024 }'

# Tiny files: a tenth of a second of audio each.
"$build/checker/vellark-make-demo" --bench "$work/tiny" 0.0017 1
tiny=$work/tiny/"track 01.flac"
python3 - "$tiny" "$work" <<'PY'
import shutil, sys, os
tiny, work = sys.argv[1], sys.argv[2]
data = open(tiny, 'rb').read()
for count in (2000, 20000):
    folder = os.path.join(work, f'tiny{count}')
    for i in range(count):
        sub = os.path.join(folder, f'{i // 500:03d}')
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f'{i:05d}.flac'), 'wb') as f:
            f.write(data)
PY
best_small=999999999999 best_large=999999999999
for ((i = 0; i < 3; i++)); do
  t=$(micros "$cli" -j 1 "$work/tiny2000"); ((t < best_small)) && best_small=$t
  t=$(micros "$cli" -j 1 "$work/tiny20000"); ((t < best_large)) && best_large=$t
done
mem_small=$(peak "$cli" -j 1 "$work/tiny2000")
mem_large=$(peak "$cli" -j 1 "$work/tiny20000")
awk -v s="$best_small" -v l="$best_large" -v ms="$mem_small" -v ml="$mem_large" 'BEGIN {
  printf "2,000 tiny files    %8.3f s\n", s / 1e6
  printf "20,000 tiny files   %8.3f s   ratio %.2f (target at most 11)\n", l / 1e6, l / s
  printf "peak memory         %d KiB and %d KiB: %.0f bytes more per queued file\n", ms, ml, (ml - ms) * 1024 / 18000 }'

# Lists: 20,000 and 200,000 paths through --files-from. The paths name no file,
# so the time is the list, the queue, the run and the output, without decoding.
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
for count in (20000, 200000):
    with open(os.path.join(work, f'list{count}'), 'w') as f:
        f.writelines(f'{work}/absent/{i:06d}.flac\n' for i in range(count))
PY
best_list_small=999999999999 best_list_large=999999999999
for ((i = 0; i < 3; i++)); do
  t=$(micros "$cli" -j 2 --files-from "$work/list20000"); ((t < best_list_small)) && best_list_small=$t
  t=$(micros "$cli" -j 2 --files-from "$work/list200000"); ((t < best_list_large)) && best_list_large=$t
done
awk -v s="$best_list_small" -v l="$best_list_large" 'BEGIN {
  printf "list of 20,000      %8.3f s\n", s / 1e6
  printf "list of 200,000     %8.3f s   ratio %.2f (target at most 11)\n", l / 1e6, l / s }'
