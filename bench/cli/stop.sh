#!/usr/bin/env bash
# How long a stop takes to end vellark-cli before any file is checked: SIGTERM
# during the scan of a tree of 60,000 folders, and while a --files-from list is
# read from a FIFO whose writer has not come (blocked in open) or has not
# finished (blocked in read). Prints the longest and the median time from the
# signal to the exit, over RUNS runs each.
# Usage: bench/cli/stop.sh [FOLDERS]   (default 60000)
set -euo pipefail
set -m # SIGINT would start ignored in background jobs without job control
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
folders=${1:-60000}
runs=${RUNS:-7}

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target vellark-cli >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT

# 300 folders of 200 folders each (for the default), an empty .flac in each.
python3 - "$work/tree" "$folders" <<'PY'
import os, sys
top, total = sys.argv[1], int(sys.argv[2])
for i in range(total):
    folder = os.path.join(top, str(i // 200), str(i % 200))
    os.makedirs(folder)
    open(os.path.join(folder, "x.flac"), "wb").close()
PY
mkfifo "$work/list.fifo" "$work/held.fifo"

now() { date +%s%N; }
report() { # name, then latencies in microseconds
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1 } END { printf "%-30s longest %7.1f ms, median %7.1f ms (%d runs)\n", name, v[NR] / 1e3, v[int((NR + 1) / 2)] / 1e3, NR }'
}
# Starts the command in the background, lets it run `delay` seconds, stops
# it, and appends the time from the signal to its exit to `latencies`.
stop_after() {
  local delay=$1 expect=$2
  shift 2
  "$@" >"$work/out" 2>&1 &
  local pid=$!
  sleep "$delay"
  local start
  start=$(now)
  kill -TERM "$pid" || true
  local status=0
  wait "$pid" || status=$?
  latencies+=($((($(now) - start) / 1000)))
  [ "$status" -eq 143 ] || echo "exit status $status, not 143 (ended before the signal?)" >&2
  grep -q "$expect" "$work/out" || echo "no summary: $(tail -c 200 "$work/out")" >&2
}

start=$(now)
"$cli" --format=jsonl -j 1 "$work/tree" >/dev/null || true
echo "the whole run over $folders folders: $((($(now) - start) / 1000000)) ms"

latencies=()
for ((i = 0; i < runs; i++)); do stop_after 0.3 '"type":"summary"' "$cli" --format=jsonl "$work/tree"; done
report "SIGTERM during the scan" "${latencies[@]}"

latencies=()
for ((i = 0; i < runs; i++)); do stop_after 0.3 '0 files, 0 errors' "$cli" --files-from "$work/list.fifo"; done
report "SIGTERM in open() of a list" "${latencies[@]}"

exec 3<>"$work/held.fifo" # a writer that never finishes the list
echo "$work/tree/0/0/x.flac" >&3
latencies=()
for ((i = 0; i < runs; i++)); do stop_after 0.3 '0 files, 0 errors' "$cli" --files-from "$work/held.fifo"; done
report "SIGTERM in read() of a list" "${latencies[@]}"
echo "target: within 200 ms"
