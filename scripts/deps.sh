#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
# Usage: scripts/deps.sh [EXTRA-PACKAGE...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libflac-dev            # the decoding library, and its encoder for test material
  libogg-dev             # the pages of Ogg FLAC, followed beside the decoder
  libssl-dev             # libcrypto's MD5, hashing the audio beside the decoder
  flac                   # the reference decoder of the differential test and the benchmarks
  qt6-base-dev           # the window
  libgtest-dev           # GoogleTest
  nlohmann-json3-dev     # vellark-cli's JSON lines
  libsqlite3-dev         # the fixity record of --db
  sqlite3                # the reading the report's benchmark is set against
  libpq-dev              # the shared record of --db postgresql://
  postgresql postgresql-common  # pg_virtualenv's throwaway server, for the shared record's tests
  parallel               # GNU parallel, for the test of the route past one machine
  fonts-dejavu-core      # text in the window, also offscreen
  python3
  iproute2               # a test's own network namespace, given a name server that never answers
  jq                     # the README's recipe for a path's exact bytes, run by a test
  clang-format           # the house style, checked with the tests
  dpkg-dev file          # the Debian package: dpkg-shlibdeps and dpkg-buildflags, used by CPack
  appstream groff-base   # checks of the package's AppStream metadata and manual pages
  lintian                # the packages checked as Debian checks them
  python3-prometheus-client  # --metrics read back by the Prometheus text-format parser
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "deps.sh: these packages are missing and neither root nor sudo is at hand: ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
