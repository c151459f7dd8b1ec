#!/usr/bin/env bash
# The shared record on a local PostgreSQL server against an SQLite record,
# side by side in one run, both with --decode-all over a record made by a
# first run: 10 minutes of audio in 8 files (target at most 1.10 x), and TINY
# tiny files, where the round trips to the server weigh most.
# Runs itself inside pg_virtualenv, a throwaway server. Best of RUNS
# alternating runs each.
# Usage: bench/cli/shared_record.sh [TINY]   (default 5000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${PGHOST:-}" ]; then
  "$root/scripts/deps.sh" time
  BUILD_DIR=${BUILD_DIR:-$root/build} "$root/scripts/build.sh" >/dev/null
  exec pg_virtualenv bash "$0" "$@"
fi
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
tiny_count=${1:-5000}
runs=${RUNS:-5}
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

side_by_side() { # NAME FOLDER
  local name=$1 folder=$2 best_sqlite=999999999999 best_server=999999999999 t
  createdb "bench_$name"
  "$cli" -q --db "$work/$name.db" "$folder" || true
  "$cli" -q --db "postgresql:///bench_$name" "$folder" || true
  for ((i = 0; i < runs; i++)); do
    t=$(micros "$cli" -q --decode-all --db "$work/$name.db" "$folder")
    if ((t < best_sqlite)); then best_sqlite=$t; fi
    t=$(micros "$cli" -q --decode-all --db "postgresql:///bench_$name" "$folder")
    if ((t < best_server)); then best_server=$t; fi
  done
  awk -v s="$best_sqlite" -v p="$best_server" -v n="$name" 'BEGIN {
    printf "%s: SQLite record %.3f s, PostgreSQL record %.3f s, ratio %.3f\n", n, s / 1e6, p / 1e6, p / s
  }'
}

"$build/checker/vellark-make-demo" --bench "$work/audio" 10 8 >/dev/null
side_by_side audio "$work/audio"
echo "(target for the audio: at most 1.10)"

"$build/checker/vellark-make-demo" --bench "$work/one" 0.0005 1 >/dev/null
copies "$work/one/track 01.flac" "$work/tiny" "$tiny_count"
side_by_side tiny "$work/tiny"
