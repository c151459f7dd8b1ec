#!/usr/bin/env bash
# The record at archive scale, side by side in one run:
#  1. TINY tiny files (default 200,000), recorded: a full --db check of the
#     unchanged files against the plain check without a record (target at most
#     1.2 x); --only-new against a stat walk of the tree, find -printf '%s %T@'
#     (at most 1.5 x); --manifest against sqlite3 selecting the same rows (at
#     most 2 x); the peak memory of the first --db run, a full check, --only-new,
#     --manifest and --report, at TINY and at a quarter of it, as a fixed base
#     and a slope per file beside the bytes of the queue's paths; and the growth
#     of the record per full check of the unchanged archive, in bytes per file.
#  2. BIG files (default 1,000,000) written straight into a record, where making
#     real files would take too long: --manifest and --report against sqlite3
#     selecting the same rows, time and peak memory.
# Best of RUNS runs each.
# Usage: bench/cli/record_scale.sh [TINY] [BIG]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
tiny_count=${1:-200000}
big_count=${2:-1000000}
runs=${RUNS:-3}

"$root/scripts/deps.sh" time sqlite3
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

best_of() { # COMMAND...: the best wall time of `runs` runs, in microseconds
  local best=999999999999 t
  for ((i = 0; i < runs; i++)); do
    t=$(micros "$@")
    ((t < best)) && best=$t
  done
  echo "$best"
}
seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The record's size once its write-ahead log is folded in.
settled_size() { sqlite3 "$1" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null; stat -c %s "$1"; }

"$build/checker/vellark-make-demo" --bench "$work/one" 0.0005 1 >/dev/null
tiny="$work/one/track 01.flac"

# Peak memory (KiB) of each kind of run over a tree of COUNT tiny files.
declare -A peaks
measure_peaks() { # COUNT TAG
  local tree="$work/peak$2" db="$work/peak$2.db"
  copies "$tiny" "$tree" "$1"
  peaks[first$2]=$(peak "$cli" -q --db "$db" "$tree")
  peaks[full$2]=$(peak "$cli" -q --db "$db" "$tree")
  peaks[only_new$2]=$(peak "$cli" -q --db "$db" --only-new "$tree")
  peaks[manifest$2]=$(peak "$cli" --db "$db" --manifest "$tree")
  peaks[report$2]=$(peak "$cli" --report --db "$db")
  peaks[paths$2]=$(find "$tree" -type f | awk '{ n += length($0) + 1 } END { print n }')
  rm -rf "$tree" "$db"*
}

echo "== 1. $tiny_count tiny files, 500 to a folder"
copies "$tiny" "$work/tiny" "$tiny_count"
db=$work/tiny.db
"$cli" -q --db "$db" "$work/tiny" || true
find "$work/tiny" -type f >/dev/null # the tree's metadata in the cache for every side
plain=$(best_of "$cli" -q "$work/tiny")
full=$(best_of "$cli" -q --db "$db" "$work/tiny")
only_new=$(best_of "$cli" -q --db "$db" --only-new "$work/tiny")
walk=$(best_of find "$work/tiny" -type f -printf '%s %T@\n')
manifest=$(best_of "$cli" --db "$db" --manifest "$work/tiny")
select=$(best_of sqlite3 "$db" "SELECT hex(accepted_sha256), path FROM files")
before=$(settled_size "$db")
"$cli" -q --db "$db" "$work/tiny" || true
after=$(settled_size "$db")
echo "full check of unchanged files  $(seconds "$full") s, plain check $(seconds "$plain") s:" \
  "ratio $(ratio "$full" "$plain") (target at most 1.2)"
echo "--only-new                     $(seconds "$only_new") s, stat walk $(seconds "$walk") s:" \
  "ratio $(ratio "$only_new" "$walk") (target at most 1.5)"
echo "--manifest                     $(seconds "$manifest") s, sqlite3 $(seconds "$select") s:" \
  "ratio $(ratio "$manifest" "$select") (target at most 2)"
echo "the record grows by $(awk -v a="$after" -v b="$before" -v n="$tiny_count" 'BEGIN { printf "%.1f", (a - b) / n }')" \
  "bytes per file and full check ($before to $after bytes; target at most 64)"
rm -rf "$work/tiny" "$db"*

quarter=$((tiny_count / 4))
measure_peaks "$tiny_count" N
measure_peaks "$quarter" Q
echo "peak memory, base and slope from $quarter and $tiny_count files (paths $(awk -v p="${peaks[pathsN]}" -v n="$tiny_count" 'BEGIN { printf "%.0f", p / n }') bytes each):"
for kind in first full only_new manifest report; do
  awk -v k="$kind" -v big="${peaks[${kind}N]}" -v small="${peaks[${kind}Q]}" -v n="$tiny_count" -v q="$quarter" \
      -v paths="${peaks[pathsN]}" 'BEGIN {
    slope = (big - small) * 1024 / (n - q)
    base = big / 1024 - slope * n / 1048576
    printf "  %-9s %7.1f MiB at %d files: base %.1f MiB, %.0f bytes per file (%.0f beyond its path)\n",
      k, big / 1024, n, base, slope, slope - paths / n }'
done

echo "== 2. $big_count files written straight into a record"
big=$work/big.db
mkdir -p "$work/small"
cp "$tiny" "$work/small/x.flac"
"$cli" -q --db "$big" "$work/small" >/dev/null || true
# Each row a copy of the one real file's state under a path of its own, below /archive.
sqlite3 "$big" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $big_count)
INSERT INTO files (path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict,
                   checked_at, version, change, moved_from, run_id, rules, proof, accepted_sha256, accepted_at, derived)
SELECT CAST(printf('/archive/%04d/%07d.flac', i / 500, i) AS BLOB), device, inode + i, size, mtime_ns, sha256, md5,
       md5_verified, verdict, error, strict, checked_at, version, change, moved_from, run_id, rules, proof,
       accepted_sha256, accepted_at, derived
FROM n, (SELECT * FROM files LIMIT 1);
SQL
manifest=$(best_of "$cli" --db "$big" --manifest /archive)
select=$(best_of sqlite3 "$big" "SELECT hex(accepted_sha256), path FROM files WHERE path >= CAST('/archive/' AS BLOB)")
report=$(best_of "$cli" --report --db "$big")
select_all=$(best_of sqlite3 "$big" "SELECT * FROM files")
echo "--manifest $(seconds "$manifest") s, peak $(($(peak "$cli" --db "$big" --manifest /archive) / 1024)) MiB;" \
  "sqlite3 $(seconds "$select") s: ratio $(ratio "$manifest" "$select") (target at most 2)"
echo "--report   $(seconds "$report") s, peak $(($(peak "$cli" --report --db "$big") / 1024)) MiB;" \
  "sqlite3 SELECT * $(seconds "$select_all") s: ratio $(ratio "$report" "$select_all") (target at most 2)"
