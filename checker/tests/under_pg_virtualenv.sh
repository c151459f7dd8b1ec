#!/usr/bin/env bash
# Runs a command inside pg_virtualenv: a throwaway PostgreSQL server, its PG*
# settings in the command's environment. Without the server packages the
# command skips (77), or fails where VELLARK_REQUIRE_SHARED=1 asks for every test.
# Usage: under_pg_virtualenv.sh COMMAND [ARG...]
set -euo pipefail
if ! command -v pg_virtualenv >/dev/null || ! ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1; then
  echo "no PostgreSQL server to test the shared record with (scripts/deps.sh installs postgresql and postgresql-common)"
  [ "${VELLARK_REQUIRE_SHARED:-0}" = 1 ] && exit 1
  exit 77
fi
# As root, pg_virtualenv makes its cluster in the system's folders under one
# name, so two at once would clash (two checkouts tested side by side): each
# gets folders of its own in a mount namespace, where one can be made.
if [ "$(id -u)" = 0 ] && [ -z "${VELLARK_PG_FOLDERS_OWN:-}" ] && unshare -m true 2>/dev/null; then
  exec unshare -m env VELLARK_PG_FOLDERS_OWN=1 bash "$0" "$@"
fi
if [ -n "${VELLARK_PG_FOLDERS_OWN:-}" ]; then
  for folder in /etc/postgresql /var/lib/postgresql /var/run/postgresql /var/log/postgresql; do
    mkdir -p "$folder"
    mount -t tmpfs tmpfs "$folder"
    chown postgres:postgres "$folder"
  done
fi
exec pg_virtualenv "$@"
