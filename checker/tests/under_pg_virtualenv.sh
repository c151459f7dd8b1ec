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
exec pg_virtualenv "$@"
