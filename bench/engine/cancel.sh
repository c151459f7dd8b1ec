#!/usr/bin/env bash
# How long Ctrl-C takes to stop vellark-cli inside one file: in good audio, in
# the search through gigabytes of zeros after it, and in junk before any
# stream. Each file is interrupted RUNS times at growing delays; the script
# prints the longest and the median time from the signal to the exit.
# Usage: bench/engine/cancel.sh   (sparse files: the 4 GiB cost no disk)
set -euo pipefail
# Job control: a background job of a script without it starts with SIGINT
# ignored, and vellark-cli keeps an ignored signal ignored.
set -m
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-7}

BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/checker/vellark-make-demo" --bench "$work/long" 60 1 >/dev/null
"$build/checker/vellark-make-demo" --bench "$work/short" 0.2 1 >/dev/null
cp "$work/long/track 01.flac" "$work/long audio.flac"
# 12 s of audio take a few milliseconds: the signal lands in the zeros.
cp "$work/short/track 01.flac" "$work/audio then zeros.flac"
truncate -s +4G "$work/audio then zeros.flac"
head -c 16M /dev/urandom >"$work/junk.flac"
truncate -s 4G "$work/junk.flac"

now() { date +%s%N; }
for file in "long audio" "audio then zeros" "junk"; do
  latencies=()
  for ((i = 0; i < runs; i++)); do
    "$cli" -j 1 "$work/$file.flac" >/dev/null 2>&1 &
    pid=$!
    sleep "0.$((3 + i))" # into the file: past the metadata, and for the zeros into the search
    start=$(now)
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    latencies+=($((($(now) - start) / 1000)))
    if [ "$status" -ne 130 ]; then echo "$file: exit status $status, not 130 (ended before the signal?)" >&2; fi
  done
  printf '%s\n' "${latencies[@]}" | sort -n | awk -v name="$file" '
    { v[NR] = $1 } END { printf "%-18s longest %6.1f ms, median %6.1f ms (%d runs)\n", name, v[NR] / 1e3, v[int((NR + 1) / 2)] / 1e3, NR }'
done
echo "target: within 200 ms anywhere in any file"
