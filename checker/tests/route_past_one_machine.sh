#!/usr/bin/env bash
# The route past one machine, end to end: four hosts, each given its share of
# one tree through GNU parallel over ssh, each keeping its own record; one host
# cannot be reached. The records are collected and one report is made over
# them: it names the share that did not finish, and fails for it.
#
# The hosts are one machine here: a stand-in ssh runs the command it is given
# in place, and refuses the host "delta" as an unreachable host would.
# Usage: route_past_one_machine.sh VELLARK_CLI VELLARK_MAKE_DEMO
set -euo pipefail
cli=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
demo=$2
if ! command -v parallel >/dev/null; then
  echo "GNU parallel is not installed (scripts/deps.sh installs it)"
  [ "${VELLARK_REQUIRE_SHARED:-0}" = 1 ] && exit 1
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/records"
cat >"$work/bin/ssh" <<'SSH'
#!/bin/sh
host=$1
shift
if [ "$host" = delta ]; then
  echo "ssh: connect to host delta port 22: Connection refused" >&2
  exit 255
fi
# Each host keeps its record in its own place.
mkdir -p "$VELLARK_ROUTE_HOSTS/$host"
cd "$VELLARK_ROUTE_HOSTS/$host" && exec sh -c "$*"
SSH
chmod +x "$work/bin/ssh"
ln -s "$cli" "$work/bin/vellark-cli"
export PATH="$work/bin:$PATH" VELLARK_ROUTE_HOSTS="$work/hosts"

"$demo" --bench "$work/srv/music/a" 1 5 >/dev/null
"$demo" --bench "$work/srv/music/b" 2 7 >/dev/null
tree="$work/srv/music"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The round, as the README gives it, with the tree where the test made it.
set +e
parallel --will-cite -j0 --link --joblog "$work/round.log" ssh {1} vellark-cli -q --machine {1} \
  --share {2}/4 --db music.db "$tree" ::: alpha beta gamma delta ::: 1 2 3 4
status=$?
set -e
[ "$status" = 1 ] || fail "parallel's exit status is $status, not 1 (one job failed)"

# The records collected: delta's never came to be.
for host in alpha beta gamma delta; do
  cp "$work/hosts/$host/music.db" "$work/records/$host.db" 2>/dev/null || true
done
args=()
for record in "$work"/records/*.db; do args+=(--db "$record"); done
[ ${#args[@]} = 6 ] || fail "expected three records, got: ${args[*]}"

set +e
report=$(vellark-cli --report "${args[@]}")
status=$?
set -e
echo "$report"
[ "$status" = 1 ] || fail "the report's exit status is $status, not 1"
grep -qx "share 4/4 did not finish: no run" <<<"$report" || fail "the report does not name share 4/4"
for host in alpha beta gamma; do
  grep -q "^machine $host[ :].*share [123]/4, finished, exit 0;" <<<"$report" || fail "no finished run of $host"
done
# Three shares checked, none twice; the fourth's files are in no record.
copies=$(grep -c "^  good " <<<"$report" || true)
# A share's files are dealt by a hash of their paths, and this tree lies in a
# temporary folder of a new name each time: share 4 holds from none to all.
fourth=$(vellark-cli --share 4/4 --format=jsonl "$tree" | grep -c '"type":"file"' || true)
[ "$copies" = $((12 - fourth)) ] || fail "$copies copies for three of four shares of 12 files, $fourth in the fourth"
[ "$(grep "^  " <<<"$report" | sort | uniq -d)" = "" ] || fail "a file in two shares"

# The fourth host comes back: the round is whole.
export PATH="$work/bin:$PATH"
(mkdir -p "$work/hosts/delta" && cd "$work/hosts/delta" &&
  vellark-cli -q --machine delta --share 4/4 --db music.db "$tree")
cp "$work/hosts/delta/music.db" "$work/records/delta.db"
set +e
whole=$(vellark-cli --report --db "$work/records/alpha.db" --db "$work/records/beta.db" \
  --db "$work/records/gamma.db" --db "$work/records/delta.db")
status=$?
set -e
[ "$status" = 0 ] || fail "the whole round's report exits $status, not 0: $whole"
grep -q "copies 12, good 12," <<<"$whole" || fail "the whole round does not hold the 12 files: $whole"

[ "$failures" = 0 ] || exit 1
echo "the route past one machine runs end to end"
