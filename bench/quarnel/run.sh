#!/usr/bin/env bash
# quarnel against tr (the same byte table) and iconv on the same file of mixed bytes, in the same
# run (best of RUNS), and quarnel's peak memory, converting into a second file and in place.
# Usage: bench/quarnel/run.sh [QUARNEL_BINARY] [SIZE_MIB]
#   Without a binary, builds the project into BUILD_DIR (default build/) and times its quarnel.
# Targets: quarnel at most 1.2x tr's time and at most a third of iconv's; peak RSS under 8 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
size_mib=${2:-256}
runs=${RUNS:-3}

"$root/scripts/deps.sh" time
if [[ -n ${1:-} ]]; then
  quarnel=$(realpath "$1")
else
  BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
  quarnel=$build/converter/quarnel
fi
[[ -x $quarnel ]] || { echo "quarnel binary not found: $quarnel" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUARNEL_ACP=1252 QUARNEL_OEMCP=850 LC_ALL=C

# Deterministic mixed bytes: all 256 values, about half of them above 0x7f.
python3 - "$work/input.bin" "$size_mib" <<'PY'
import random, sys
rng = random.Random(20240601)
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(rng.randbytes(1 << 20))
PY

# tr's table: quarnel's own output for the bytes 0..255.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)))' >"$work/table.bin"
"$quarnel" "$work/table.bin"
tr_to=$(od -An -v -to1 "$work/table.bin" | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//; s/\([0-7]\{3\}\)/\\\1/g; s/ //g')
tr_from='\000-\377'

cat "$work/input.bin" >/dev/null # into the page cache, so every run reads from memory

# Every run starts like the first: a fresh copy to convert in place, no output file yet.
fresh() { rm -f "$work"/*.out; cp "$work/input.bin" "$work/inplace.bin"; sync; }
best_copy=999999999999 best_inplace=999999999999 best_tr=999999999999 best_iconv=999999999999
for ((i = 0; i < runs; i++)); do
  fresh; t=$(micros "$quarnel" "$work/input.bin" "$work/quarnel.out"); ((t < best_copy)) && best_copy=$t
  fresh; t=$(micros "$quarnel" "$work/inplace.bin"); ((t < best_inplace)) && best_inplace=$t
  fresh; t=$(micros sh -c "tr '$tr_from' '$tr_to' <'$work/input.bin' >'$work/tr.out'"); ((t < best_tr)) && best_tr=$t
  fresh; t=$(micros sh -c "iconv -c -f CP1252 -t CP850 <'$work/input.bin' >'$work/iconv.out'"); ((t < best_iconv)) && best_iconv=$t
done

fresh
rss_copy=$(peak "$quarnel" "$work/input.bin" "$work/quarnel.out")
rss_inplace=$(peak "$quarnel" "$work/inplace.bin")
sh -c "tr '$tr_from' '$tr_to' <'$work/input.bin' >'$work/tr.out'"
same=yes
cmp -s "$work/quarnel.out" "$work/tr.out" || same=no
cmp -s "$work/inplace.bin" "$work/tr.out" || same=no

echo "file: $size_mib MiB of mixed bytes, 1252 -> 850, best of $runs runs"
awk -v c="$best_copy" -v p="$best_inplace" -v t="$best_tr" -v i="$best_iconv" 'BEGIN {
  printf "quarnel (second file) %8.3f s\n", c / 1e6
  printf "quarnel (in place)    %8.3f s\n", p / 1e6
  printf "tr                    %8.3f s\n", t / 1e6
  printf "iconv                 %8.3f s\n", i / 1e6
  printf "quarnel/tr:    %.3f (second file), %.3f (in place); target at most 1.2\n", c / t, p / t
  printf "quarnel/iconv: %.3f (second file), %.3f (in place); target at most 0.333\n", c / i, p / i }'
echo "quarnel peak memory: $rss_copy KiB (second file), $rss_inplace KiB (in place); target under 8192 KiB"
echo "output equals tr: $same"
[[ $same == yes ]]
