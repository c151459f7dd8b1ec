#!/usr/bin/env bash
# Restoring a music-like library of GB gigabytes from a local mirror with
# vellark-cli --restore --apply, against cp, sync and sha256sum of the same
# files, side by side in one run: the restore reads each good copy once,
# hashes it as it arrives, writes and fsyncs it; the three tools do as much
# work between them. The page cache is dropped before each side where root
# may drop it (else both start warm, and the script says so).
# Target: the restore at most 1.5 x the three tools. Best of RUNS rounds.
# Usage: bench/cli/restore.sh [GB]   (default 1; VELLARK_CLI=PATH skips the build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
gigabytes=${1:-1}
runs=${RUNS:-3}

"$root/scripts/deps.sh" time
if [[ -z ${VELLARK_CLI:-} ]]; then
  BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
fi
cli=${VELLARK_CLI:-$build/checker/vellark-cli}
maker=$(dirname "$cli")/vellark-make-demo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

drop() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }
if (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  echo "page cache dropped before each side"
else
  echo "the page cache cannot be dropped here (not root): both sides start warm"
fi
seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# 200 minutes of the synthetic music make about 1 GB at flac's default level.
minutes=$(awk -v g="$gigabytes" 'BEGIN { printf "%d", g * 200 + 0.5 }')
files=$(awk -v g="$gigabytes" 'BEGIN { printf "%d", g * 48 + 0.5 }')
"$maker" --bench "$work/mirror" "$minutes" "$files" >/dev/null
mkdir "$work/primary"
cp -p "$work"/mirror/*.flac "$work/primary/"
# One file stays in the primary's folder, so that its root still holds some of
# its files: the restore does not write into a disk that may not be mounted.
mapfile -d '' lost < <(find "$work/primary" -name '*.flac' -print0 | sort -z | tail -z -n +2)
bytes=$(du -cb "${lost[@]}" | tail -n 1 | cut -f1)
echo "${#lost[@]} files to restore, $bytes bytes"
"$cli" -q -j 2 --db "$work/music.db" "$work/primary" "$work/mirror" # recorded once

names=()
for path in "${lost[@]}"; do names+=("$(basename "$path")"); done
best_restore=999999999999
best_tools=999999999999
for ((i = 0; i < runs; i++)); do
  rm -f "${lost[@]}" "$work"/primary/*.damaged*
  "$cli" -q --db "$work/music.db" "$work/primary" "$work/mirror" >/dev/null 2>&1 || true # finds them missing
  drop
  t=$(micros "$cli" --restore --apply --db "$work/music.db")
  ((t < best_restore)) && best_restore=$t
  [[ $(cmp -s "$work/mirror/${names[0]}" "${lost[0]}" && echo same) == same ]] || {
    echo "the restore did not restore" >&2
    exit 1
  }

  rm -f "${lost[@]}"
  drop
  s=$(date +%s%N)
  (cd "$work/mirror" && cp -p "${names[@]}" "$work/primary/" && sync && sha256sum "${names[@]}" >/dev/null)
  e=$(date +%s%N)
  t=$(((e - s) / 1000))
  ((t < best_tools)) && best_tools=$t
done
echo "restore $(seconds "$best_restore") s; cp, sync and sha256sum $(seconds "$best_tools") s;" \
  "ratio $(ratio "$best_restore" "$best_tools") (target at most 1.5)"
