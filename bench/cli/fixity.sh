#!/usr/bin/env bash
# The cost of the fixity record (--db): 10 minutes of audio checked with and
# without it, in the same run (best of RUNS alternating runs), target at most
# 1.10; then 100,000 tiny files recorded, checked again in full and with
# --only-new, and the size of the database.
# Usage: bench/cli/fixity.sh [MINUTES] [FILES] [TINY]   (default 10 minutes in 8 files; 100000 tiny files)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
minutes=${1:-10}
files=${2:-8}
tiny_count=${3:-100000}
runs=${RUNS:-5}

"$root/scripts/deps.sh" time
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/checker/vellark-make-demo" --bench "$work/audio" "$minutes" "$files"
cat "$work"/audio/*.flac >/dev/null # into the page cache for every side

# The record is made once and added to by every later run: the runs with --db
# use one that exists, as a monthly check does; the first run, which makes the
# database (a few synchronous writes), is timed on its own.
"$cli" --db "$work/audio.db" "$work/audio" >/dev/null
for jobs in 1 2; do
  best_plain=999999999999 best_db=999999999999 best_fresh=999999999999
  for ((i = 0; i < runs; i++)); do
    t=$(micros "$cli" -j "$jobs" "$work/audio"); ((t < best_plain)) && best_plain=$t
    t=$(micros "$cli" -j "$jobs" --db "$work/audio.db" "$work/audio"); ((t < best_db)) && best_db=$t
    rm -f "$work/fresh.db"*
    t=$(micros "$cli" -j "$jobs" --db "$work/fresh.db" "$work/audio"); ((t < best_fresh)) && best_fresh=$t
  done
  awk -v p="$best_plain" -v d="$best_db" -v n="$best_fresh" -v j="$jobs" -v m="$minutes" -v f="$files" 'BEGIN {
    printf "%s min in %s files, -j %s: without --db %7.3f s, with --db %7.3f s   ratio %.3f (target at most 1.10)\n",
      m, f, j, p / 1e6, d / 1e6, d / p
    printf "    the first run, making the database:   %7.3f s   ratio %.3f\n", n / 1e6, n / p }'
done
rm -rf "$work/audio" "$work"/*.db*

# Tiny files: 0.03 s of audio each, 500 to a folder.
"$build/checker/vellark-make-demo" --bench "$work/one" 0.0005 1
python3 - "$work/one/track 01.flac" "$work/tiny" "$tiny_count" <<'PY'
import os, sys
tiny, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(tiny, 'rb').read()
for i in range(count):
    sub = os.path.join(folder, f'{i // 500:04d}')
    if i % 500 == 0:
        os.makedirs(sub)
    with open(os.path.join(sub, f'{i:06d}.flac'), 'wb') as f:
        f.write(data)
PY
size=$(stat -c %s "$work/one/track 01.flac")
plain=$(micros "$cli" -q "$work/tiny")
recorded=$(micros "$cli" -q --db "$work/tiny.db" "$work/tiny")
again=$(micros "$cli" -q --db "$work/tiny.db" "$work/tiny")
only_new=$(micros "$cli" -q --db "$work/tiny.db" --only-new "$work/tiny")
db_size=$(du -b "$work/tiny.db" | cut -f1)
awk -v n="$tiny_count" -v s="$size" -v p="$plain" -v r="$recorded" -v a="$again" -v o="$only_new" -v b="$db_size" \
    -v j="$(nproc)" 'BEGIN {
  printf "%d tiny files of %d bytes, -j %d:\n", n, s, j
  printf "  without --db            %8.3f s\n", p / 1e6
  printf "  recorded (first --db)   %8.3f s\n", r / 1e6
  printf "  full check again        %8.3f s\n", a / 1e6
  printf "  --only-new              %8.3f s\n", o / 1e6
  printf "  database                %8.1f MiB after three runs (%.0f bytes per check)\n", b / 1048576, b / (2 * n) }'
