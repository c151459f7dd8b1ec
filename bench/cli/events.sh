#!/usr/bin/env bash
# --runs --events over a record of ROWS recorded files (default 200,000), written
# straight into the record as synthetic rows: one run checked every file, a
# second proved each one by its bytes, so 2 x ROWS events, half of them proofs
# that take their digest from the history. Side by side in one run with the
# sqlite3 shell reading the same history rows once (the checks, and the
# proofs with their paths) to /dev/null. Best of RUNS alternating runs each.
# Usage: bench/cli/events.sh [ROWS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
rows=${1:-200000}
runs=${RUNS:-3}

"$root/scripts/deps.sh" time sqlite3
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A record of ours, made by a run, then filled.
"$build/checker/vellark-make-demo" --bench "$work/one" 0.0005 1 >/dev/null
"$cli" -q --db "$work/record.db" "$work/one"
sqlite3 "$work/record.db" <<SQL
INSERT INTO runs (started_at, ended_at, host, user, version, options, files, failed, new, changed, moved,
                  missing, unchanged, exit_status, stopped, machine)
VALUES (1765000000, 1765003600, 'alpha', 'archivist', 'bench', '', $rows, 0, 0, 0, 0, 0, $rows, 0, 0, 'alpha');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO checks (path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict,
                    checked_at, version, change, run_id, rules, proof)
SELECT CAST(printf('/srv/music/%03d/%s/track %02d.flac', i % 1000, hex(randomblob(6)), i % 20) AS BLOB),
       64769, i, 30000000 + i, 1765000000000000000 + i, randomblob(32), randomblob(16), 1, 'ok', '', 0,
       1765000000 + i, 'bench', 'new', 1, 'rules 1; libFLAC 1.4.2', 'decoded'
FROM n;
INSERT INTO files (path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict,
                   checked_at, version, change, run_id, rules, proof, accepted_sha256, accepted_at, derived)
SELECT path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict, checked_at, version,
       change, run_id, rules, proof, sha256, checked_at, X'0101010000'
FROM checks WHERE id > 1;
INSERT INTO proofs (file_id, run_id, checked_at) SELECT id, 2, checked_at + 86400 FROM files WHERE id > 1;
SQL
events=$("$cli" --db "$work/record.db" --runs --events | wc -l)
echo "a record of $(sqlite3 "$work/record.db" 'SELECT count(*) FROM files') files, $events events"

best_events=999999999999
best_sqlite=999999999999
for ((i = 0; i < runs; i++)); do
  t=$(micros "$cli" --db "$work/record.db" --runs --events)
  if ((t < best_events)); then best_events=$t; fi
  t=$(micros sqlite3 "$work/record.db" 'SELECT * FROM checks; SELECT * FROM proofs JOIN files ON files.id = proofs.file_id')
  if ((t < best_sqlite)); then best_sqlite=$t; fi
done
memory=$(peak "$cli" --db "$work/record.db" --runs --events)
awk -v e="$best_events" -v s="$best_sqlite" -v m="$memory" 'BEGIN {
  printf "--runs --events %.3f s, sqlite3 SELECT of the history %.3f s, ratio %.3f\n", e / 1e6, s / 1e6, e / s
  printf "--runs --events peak memory %.1f MB\n", m / 1024
}'
