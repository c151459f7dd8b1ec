#!/usr/bin/env bash
# --report over a record of ROWS recorded files (default 1,000,000), written
# straight into the record as synthetic rows: two machines, each content on
# both, one file in a thousand failed. Side by side in one run with the sqlite3
# shell reading every file's state once (SELECT * to /dev/null): the
# report at most 2 x that, and its peak memory under 300 MB.
# Best of RUNS alternating runs each.
# Usage: bench/cli/report.sh [ROWS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
rows=${1:-1000000}
runs=${RUNS:-5}

"$root/scripts/deps.sh" time sqlite3
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A record of ours, made by a run, then filled.
"$build/checker/vellark-make-demo" --bench "$work/one" 0.0005 1 >/dev/null
"$cli" -q --machine alpha --db "$work/record.db" "$work/one"
sqlite3 "$work/record.db" <<SQL
INSERT INTO runs (started_at, ended_at, host, user, version, options, files, failed, new, changed, moved,
                  missing, unchanged, exit_status, stopped, machine)
VALUES (1765000000, 1765003600, 'beta', 'archivist', 'bench', '', $rows / 2, 0, 0, 0, 0, 0, 0, 0, 0, 'beta');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO checks (path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict,
                    checked_at, version, change, run_id, rules, proof)
SELECT CAST(printf('/srv/%s/music/%03d/%s/track %02d.flac', CASE WHEN i % 2 THEN 'alpha' ELSE 'beta' END,
                   (i / 2) % 1000, hex(randomblob(6)), i % 20) AS BLOB),
       64769, i, 30000000 + i, 1765000000000000000 + i,
       CAST(printf('%032d', i / 2) AS BLOB), randomblob(16), 1,
       CASE WHEN i % 1000 = 0 THEN 'failed' ELSE 'ok' END,
       CASE WHEN i % 1000 = 0 THEN 'ERROR_FRAME_CRC_MISMATCH @ 1m 2s' ELSE '' END,
       0, 1765000000 + i, 'bench', 'new', CASE WHEN i % 2 THEN 1 ELSE 2 END, 'rules 1', 'decoded'
FROM n;
-- Each file's state beside its one check, as a run leaves it: what a report reads.
INSERT INTO files (path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict,
                   checked_at, version, change, run_id, rules, proof, accepted_sha256, accepted_at, derived)
SELECT path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict, checked_at, version,
       change, run_id, rules, proof, CASE WHEN verdict = 'ok' THEN sha256 END,
       CASE WHEN verdict = 'ok' THEN checked_at END, X'0101010000'
FROM checks WHERE id > 1;
SQL
echo "a record of $(sqlite3 "$work/record.db" 'SELECT count(*) FROM files') files," \
  "$(du -b "$work/record.db" | cut -f1) bytes"

best_report=999999999999
best_sqlite=999999999999
for ((i = 0; i < runs; i++)); do
  t=$(micros "$cli" --report --db "$work/record.db")
  if ((t < best_report)); then best_report=$t; fi
  t=$(micros sqlite3 "$work/record.db" 'SELECT * FROM files')
  if ((t < best_sqlite)); then best_sqlite=$t; fi
done
memory=$(peak "$cli" --report --db "$work/record.db" || true) # its exit status tells of the damage
awk -v r="$best_report" -v s="$best_sqlite" -v m="$memory" 'BEGIN {
  printf "--report %.3f s, sqlite3 SELECT * %.3f s, ratio %.3f (target at most 2)\n", r / 1e6, s / 1e6, r / s
  printf "--report peak memory %.1f MB (target under 300 MB)\n", m / 1024
}'
