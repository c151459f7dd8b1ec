#!/usr/bin/env bash
# The checking engine against `flac -t` on the same generated music-like audio,
# in the same run: time ratio (best of RUNS alternating runs) and peak memory
# on a short and a long file, to show memory stays flat in file length. Then
# the stream check strict against plain on the same 10 minutes of audio.
# Usage: bench/engine/run.sh [MINUTES]   (default 12)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
minutes=${1:-12}
runs=${RUNS:-5}

"$root/scripts/deps.sh" flac time
BUILD_DIR=$build "$root/scripts/build.sh" -DVELLARK_BENCH=ON >/dev/null
engine=$build/bench/engine/vellark-engine-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/checker/vellark-make-demo" --bench "$work/long" "$minutes" 1
"$build/checker/vellark-make-demo" --bench "$work/short" 1 1
long=$work/long/"track 01.flac"
short=$work/short/"track 01.flac"
cat "$long" "$short" >/dev/null # into the page cache for both sides

best_engine=999999999999
best_flac=999999999999
for ((i = 0; i < runs; i++)); do
  t=$(micros "$engine" "$long"); ((t < best_engine)) && best_engine=$t
  t=$(micros flac -t -s "$long"); ((t < best_flac)) && best_flac=$t
done

echo "audio: $minutes min, 44.1 kHz, 16 bit, stereo ($(du -h "$long" | cut -f1))"
awk -v e="$best_engine" -v f="$best_flac" 'BEGIN {
  printf "engine   %8.3f s\n", e / 1e6
  printf "flac -t  %8.3f s\n", f / 1e6
  printf "ratio engine / flac -t: %.3f (target at most 1.03)\n", e / f }'
echo "peak memory, engine: 1 min $(peak "$engine" "$short") KiB, $minutes min $(peak "$engine" "$long") KiB"
echo "peak memory, flac -t: 1 min $(peak flac -t -s "$short") KiB, $minutes min $(peak flac -t -s "$long") KiB"

# Strict checks ride along in the decoding pass; they may cost at most 5 %.
"$build/checker/vellark-make-demo" --bench "$work/ten" 10 1
ten=$work/ten/"track 01.flac"
cat "$ten" >/dev/null
best_plain=999999999999
best_strict=999999999999
for ((i = 0; i < runs; i++)); do
  t=$(micros "$engine" --check "$ten"); ((t < best_plain)) && best_plain=$t
  t=$(micros "$engine" --check --strict "$ten"); ((t < best_strict)) && best_strict=$t
done
awk -v p="$best_plain" -v s="$best_strict" 'BEGIN {
  printf "check, 10 min: plain %.3f s, strict %.3f s\n", p / 1e6, s / 1e6
  printf "ratio strict / plain: %.3f (target at most 1.05)\n", s / p }'
echo "peak memory, 10 min: plain $(peak "$engine" --check "$ten") KiB, strict $(peak "$engine" --check --strict "$ten") KiB"
