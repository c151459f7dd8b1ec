#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: its fields and file list, the
# manual pages and AppStream metadata it holds, and the unpacked programs run from where they lie.
# Usage: scripts/package_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

package=$("$root/scripts/package.sh" | tail -n 1)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$package" "$unpacked"

passed=0
failed=0
check() { # check WHAT COMMAND...: one named check; its output is shown only when it fails
  local what=$1 output
  shift
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
    printf '%s\n' "$output" | sed 's/^/    /'
  fi
}

version=$(dpkg-deb -f "$package" Version)
check "file name names version and architecture" \
  test "$(basename "$package")" = "vellark_${version}_$(dpkg --print-architecture).deb"
check "version is 1.3.x" grep -qE '^1\.3\.[0-9]+$' <<<"$version"
check "maintainer and section are set" \
  test -n "$(dpkg-deb -f "$package" Maintainer)" -a "$(dpkg-deb -f "$package" Section)" = sound
depends=$(dpkg-deb -f "$package" Depends)
check "depends on the libFLAC and Qt packages found by dpkg-shlibdeps" \
  grep -qE '(^|, )libflac[0-9]+ .*(, )libqt6widgets6 ' <<<"$depends"

expected_files=(
  usr/bin/quarnel
  usr/bin/vellark
  usr/bin/vellark-cli
  usr/share/applications/vellark.desktop
  usr/share/doc/vellark/changelog.gz
  usr/share/doc/vellark/copyright
  usr/share/icons/hicolor/128x128/apps/vellark.png
  usr/share/icons/hicolor/16x16/apps/vellark.png
  usr/share/icons/hicolor/24x24/apps/vellark.png
  usr/share/icons/hicolor/256x256/apps/vellark.png
  usr/share/icons/hicolor/32x32/apps/vellark.png
  usr/share/icons/hicolor/48x48/apps/vellark.png
  usr/share/icons/hicolor/64x64/apps/vellark.png
  usr/share/icons/hicolor/scalable/apps/vellark.svg
  usr/share/man/man1/quarnel.1.gz
  usr/share/man/man1/vellark-cli.1.gz
  usr/share/man/man1/vellark.1.gz
  usr/share/metainfo/org.vellark.Vellark.metainfo.xml
)
check "file list" diff <(printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort) \
  <(cd "$unpacked" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)

for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
  # groff reports problems on standard error and still succeeds: any message fails the check.
  check "$(basename "$page") reads without groff warnings" \
    bash -c '! zcat "$1" | groff -man -Tutf8 -ww -z 2>&1 | grep .' _ "$page"
done
check "AppStream metadata validates" appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
check "copyright file is machine-readable" \
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$unpacked/usr/share/doc/vellark/copyright"

bin=$unpacked/usr/bin
check "unpacked vellark-cli --version names the package version" \
  test "$("$bin/vellark-cli" --version)" = "vellark-cli $version"
usage=$'Usage: quarnel <infile> [outfile]>\nConverts characters in textfile from Windows ANSI to Windows OEM codepage'
check "unpacked quarnel prints its usage" test "$("$bin/quarnel" </dev/null)" = "$usage"

echo "package test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
