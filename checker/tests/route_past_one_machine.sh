#!/usr/bin/env bash
# The route past one machine, end to end: four hosts, each given its share of
# one tree through GNU parallel over ssh, each keeping its own record; one host
# cannot be reached. The records are collected and one report is made over
# them: it names the share that did not finish, and fails for it. Then a file
# is added, and a host skips the next round: the report names it silent, and
# no other file changes hands.
#
# With a third argument, a PostgreSQL location, every host writes that one
# shared record instead, and the report reads it (run inside pg_virtualenv).
#
# The hosts are one machine here: a stand-in ssh runs the command it is given
# in place, and refuses the host "delta" as an unreachable host would.
# Usage: route_past_one_machine.sh VELLARK_CLI VELLARK_MAKE_DEMO [POSTGRESQL_URI]
set -euo pipefail
cli=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
demo=$2
shared=${3:-}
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
if [ "$host" = delta ] && [ -e "$VELLARK_ROUTE_HOSTS/delta-down" ]; then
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
mkdir -p "$work/hosts" && touch "$work/hosts/delta-down"

"$demo" --bench "$work/srv/music/a" 1 5 >/dev/null
"$demo" --bench "$work/srv/music/b" 2 7 >/dev/null
tree="$work/srv/music"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

db=${shared:-music.db}
# A round, as the README gives it, with the tree where the test made it, of
# the hosts named.
round() {
  local hosts=() shares=()
  for host in "$@"; do
    hosts+=("$host")
    case $host in alpha) shares+=(1) ;; beta) shares+=(2) ;; gamma) shares+=(3) ;; delta) shares+=(4) ;; esac
  done
  parallel --will-cite -j0 --link --joblog "$work/round.log" ssh {1} vellark-cli -q --machine {1} \
    --share {2}/4 --db "'$db'" "$tree" ::: "${hosts[@]}" ::: "${shares[@]}"
}
# The report over the records collected (a host's that never came to be is
# left out), or over the shared record.
report() {
  local args=()
  if [ -n "$shared" ]; then
    args=(--db "$shared")
  else
    for host in alpha beta gamma delta; do
      cp "$work/hosts/$host/music.db" "$work/records/$host.db" 2>/dev/null || true
    done
    for record in "$work"/records/*.db; do args+=(--db "$record"); done
  fi
  vellark-cli --report "${args[@]}"
}

set +e
round alpha beta gamma delta
status=$?
set -e
[ "$status" = 1 ] || fail "parallel's exit status is $status, not 1 (one job failed)"
[ -n "$shared" ] || [ "$(ls "$work/hosts"/*/music.db | wc -l)" = 3 ] || fail "expected three records"

set +e
report=$(report)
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
rm "$work/hosts/delta-down"
ssh delta vellark-cli -q --machine delta --share 4/4 --db "'$db'" "$tree"
set +e
whole=$(report)
status=$?
set -e
[ "$status" = 0 ] || fail "the whole round's report exits $status, not 0: $whole"
grep -q "copies 12, good 12," <<<"$whole" || fail "the whole round does not hold the 12 files: $whole"
before=$(grep "^  good " <<<"$whole" | sort)

# A file is added, and gamma skips the next round. The new file is its
# share's alone; every other file stays where it was.
"$demo" --bench "$tree/c" 3 1 >/dev/null
added=$(find "$tree/c" -name '*.flac')
owner=0
for k in 1 2 3 4; do
  listed=$(vellark-cli --share $k/4 --format=jsonl "$tree")
  if grep -qF "\"path\":\"$added\"" <<<"$listed"; then owner=$k; fi
done
[ "$owner" != 0 ] || fail "the new file is in no share"
round alpha beta delta
set +e
next=$(report)
status=$?
set -e
[ "$status" = 1 ] || fail "a round gamma skipped reports $status, not 1: $next"
grep -qx "share 3/4 did not finish: skipped the newest round" <<<"$next" || fail "gamma is not named silent: $next"
# Every copy of round one is where it was, on the same machine.
while IFS= read -r line; do
  grep -qxF "$line" <<<"$next" || fail "after a file was added, no longer: $line"
done <<<"$before"
[ "$owner" = 3 ] || grep -qF "'$added'" <<<"$next" || fail "the new file is in no record: $next"

# gamma catches up: the round is whole again, and holds the new file once.
ssh gamma vellark-cli -q --machine gamma --share 3/4 --db "'$db'" "$tree"
set +e
again=$(report)
status=$?
set -e
[ "$status" = 0 ] || fail "the round gamma caught up reports $status, not 0: $again"
grep -q "copies 13, good 13," <<<"$again" || fail "the round does not hold the 13 files: $again"
[ "$(grep -cF "'$added'" <<<"$again")" = 1 ] || fail "the new file is not named once: $again"

[ "$failures" = 0 ] || exit 1
echo "the route past one machine runs end to end"
