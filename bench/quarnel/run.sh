#!/usr/bin/env bash
# Times quarnel on a 256 MiB file against tr (same byte table) and iconv, and reports quarnel's
# peak memory. Not a test: run by hand, e.g. bench/quarnel/run.sh build-quarnel/converter/quarnel
#
# Usage: run.sh [QUARNEL_BINARY] [SIZE_MIB]
# Targets: quarnel at most 1.2x tr's time and at most a third of iconv's; peak RSS under 8 MiB.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
quarnel=$(realpath "${1:-$repo/build-quarnel/converter/quarnel}")
size_mib=${2:-256}
runs=${RUNS:-3}

[[ -x $quarnel ]] || { echo "quarnel binary not found: $quarnel" >&2; exit 2; }
if [[ ! -x /usr/bin/time ]]; then
  echo "installing GNU time for the memory figure" >&2
  apt-get install -y time >/dev/null
fi
command -v iconv >/dev/null || { echo "iconv not found" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUARNEL_ACP=1252 QUARNEL_OEMCP=850
export LC_ALL=C

# Deterministic mixed bytes: all 256 values, about half of them above 0x7f.
python3 - "$work/input.bin" "$size_mib" <<'PY'
import random, sys
rng = random.Random(20240601)
chunk = 1 << 20
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(rng.randbytes(chunk))
PY

# tr's table: quarnel's own output for the bytes 0..255.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)))' > "$work/table.bin"
"$quarnel" "$work/table.bin"
tr_to=$(od -An -v -to1 "$work/table.bin" | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//; s/\([0-7]\{3\}\)/\\\1/g; s/ //g')
tr_from='\000-\377'

cat "$work/input.bin" > /dev/null  # into the page cache, so every run reads from memory

now() { date +%s.%N; }
# best_of NAME COMMAND...: runs COMMAND $runs times, keeps the shortest wall time in best[NAME].
declare -A best
best_of() {
  local name=$1; shift
  local t0 t1 t
  for ((i = 0; i < runs; i++)); do
    # Every run starts like the first: a fresh copy to convert in place, no output file yet.
    [[ $name == quarnel_inplace ]] && cp "$work/input.bin" "$work/inplace.bin"
    case $name in
      quarnel_copy) rm -f "$work/quarnel.out" ;;
      tr | iconv) rm -f "$work/$name.out" ;;
    esac
    sync
    t0=$(now); "$@"; t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [[ -z ${best[$name]:-} ]] || (( $(echo "$t < ${best[$name]}" | bc -l) )); then best[$name]=$t; fi
  done
}

best_of quarnel_copy "$quarnel" "$work/input.bin" "$work/quarnel.out"
best_of quarnel_inplace "$quarnel" "$work/inplace.bin"
best_of tr sh -c "tr '$tr_from' '$tr_to' < '$work/input.bin' > '$work/tr.out'"
best_of iconv sh -c "iconv -c -f CP1252 -t CP850 < '$work/input.bin' > '$work/iconv.out'"

peak_kib() {
  /usr/bin/time -v "$@" 2> "$work/time.txt" >/dev/null
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}
rss_copy=$(peak_kib "$quarnel" "$work/input.bin" "$work/quarnel.out")
cp "$work/input.bin" "$work/inplace.bin"
rss_inplace=$(peak_kib "$quarnel" "$work/inplace.bin")

same=yes
cmp -s "$work/quarnel.out" "$work/tr.out" || same=no
cmp -s "$work/inplace.bin" "$work/tr.out" || same=no

printf 'file: %d MiB of mixed bytes, 1252 -> 850, best of %d runs\n' "$size_mib" "$runs"
printf '%-22s %8.3f s\n' "quarnel (second file)" "${best[quarnel_copy]}" \
  "quarnel (in place)" "${best[quarnel_inplace]}" "tr" "${best[tr]}" "iconv" "${best[iconv]}"
ratio() { printf '%.3f' "$(echo "$1 / $2" | bc -l)"; }
printf 'quarnel/tr:    %s (second file), %s (in place); target <= 1.2\n' \
  "$(ratio "${best[quarnel_copy]}" "${best[tr]}")" "$(ratio "${best[quarnel_inplace]}" "${best[tr]}")"
printf 'quarnel/iconv: %s (second file), %s (in place); target <= 0.333\n' \
  "$(ratio "${best[quarnel_copy]}" "${best[iconv]}")" "$(ratio "${best[quarnel_inplace]}" "${best[iconv]}")"
printf 'quarnel peak memory: %s KiB (second file), %s KiB (in place); target < 8192 KiB\n' "$rss_copy" "$rss_inplace"
printf 'output equals tr: %s\n' "$same"
[[ $same == yes ]]
