#!/usr/bin/env bash
# The second read of a failed file, set against a run that reads each file
# once (--no-confirm, the run as it was before the second read): on a library
# where every file passes, and on one where 1% of the files fail. Each run
# starts with the files' pages dropped from the page cache, so every read,
# and the second read above all, comes from the disk. Best of RUNS alternating
# runs.
# Usage: bench/cli/confirm.sh [MINUTES] [FILES]   (default 20 minutes in 100 files)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
minutes=${1:-20}
files=${2:-100}
runs=${RUNS:-5}

BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d "${TMPDIR:-/var/tmp}/confirm.XXXXXX") # /var/tmp: on a disk, not in memory
trap 'rm -rf "$work"' EXIT

"$build/checker/vellark-make-demo" --bench "$work/audio" "$minutes" "$files"
cold() {
  python3 - "$work/audio" <<'PY'
import os, sys
for name in os.listdir(sys.argv[1]):
    fd = os.open(os.path.join(sys.argv[1], name), os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
}
# Best of the runs of each side, the sides alternating, each run from a cold
# cache; prints "ONCE CONFIRMED" in microseconds.
pair() {
  local once=999999999999 confirmed=999999999999 t
  for ((i = 0; i < runs; i++)); do
    cold
    t=$(micros "$cli" -j 1 --no-confirm "$work/audio")
    ((t < once)) && once=$t
    cold
    t=$(micros "$cli" -j 1 "$work/audio")
    ((t < confirmed)) && confirmed=$t
  done
  echo "$once $confirmed"
}

read -r pass_once pass_confirm < <(pair)

# 1% of the files get a byte flipped in the middle of their audio.
python3 - "$work/audio" <<'PY'
import os, sys
folder = sys.argv[1]
names = sorted(os.listdir(folder))
for name in names[::100]:  # one file in a hundred
    path = os.path.join(folder, name)
    data = bytearray(open(path, 'rb').read())
    data[len(data) // 2] ^= 0x10
    open(path, 'wb').write(data)
PY
read -r fail_once fail_confirm < <(pair)

echo "audio: $minutes min in $files files ($(du -sh "$work/audio" | cut -f1)), cold cache, -j 1"
awk -v a="$pass_once" -v b="$pass_confirm" -v c="$fail_once" -v d="$fail_confirm" 'BEGIN {
  printf "every file passes:  read once %8.3f s, confirmed %8.3f s   ratio %.3f (target at most 1.02)\n", a / 1e6, b / 1e6, b / a
  printf "1%% of files fail:   read once %8.3f s, confirmed %8.3f s   ratio %.3f (target at most 1.06)\n", c / 1e6, d / 1e6, d / c }'
