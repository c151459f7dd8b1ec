#!/usr/bin/env bash
# Builds the three Debian packages and checks them without installing them: each one's fields
# and file list, the manual pages and AppStream metadata they hold, and the unpacked programs
# run from where they lie.
# Usage: scripts/package_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t made < <("$root/scripts/package.sh")
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT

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

# package.sh prints one path per package; each is unpacked into a folder of its name.
declare -A deb
for path in "${made[@]}"; do
  name=$(dpkg-deb -f "$path" Package)
  deb[$name]=$path
  mkdir "$unpacked/$name"
  dpkg-deb -x "$path" "$unpacked/$name"
done
check "package.sh made vellark, vellark-cli and quarnel" \
  test "$(printf '%s\n' "${!deb[@]}" | LC_ALL=C sort | paste -sd ' ')" = "quarnel vellark vellark-cli"
if [ "$failed" -ne 0 ]; then
  echo "package test: $passed passed, $failed failed"
  exit 1
fi

# Each package's own files; besides these, each holds usr/share/doc/PACKAGE/{changelog.gz,copyright}.
declare -A files section
section[vellark-cli]=sound
files[vellark-cli]="
  lib/systemd/system/vellark-check@.service
  lib/systemd/system/vellark-check@.timer
  usr/bin/vellark-cli
  usr/share/man/man1/vellark-cli.1.gz"
section[quarnel]=text
files[quarnel]="
  usr/bin/quarnel
  usr/share/man/man1/quarnel.1.gz"
section[vellark]=sound
files[vellark]="
  usr/bin/vellark
  usr/share/applications/vellark.desktop
  usr/share/icons/hicolor/128x128/apps/vellark.png
  usr/share/icons/hicolor/16x16/apps/vellark.png
  usr/share/icons/hicolor/24x24/apps/vellark.png
  usr/share/icons/hicolor/256x256/apps/vellark.png
  usr/share/icons/hicolor/32x32/apps/vellark.png
  usr/share/icons/hicolor/48x48/apps/vellark.png
  usr/share/icons/hicolor/64x64/apps/vellark.png
  usr/share/icons/hicolor/scalable/apps/vellark.svg
  usr/share/man/man1/vellark.1.gz
  usr/share/metainfo/org.vellark.Vellark.metainfo.xml"

version=$(dpkg-deb -f "${deb[vellark-cli]}" Version)
project_version=$(sed -nE 's/^project\(vellark VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
check "version is the project's, $project_version" test "$version" = "$project_version"
for name in vellark vellark-cli quarnel; do
  package=${deb[$name]}
  dir=$unpacked/$name
  check "$name: file name names package, version and architecture" \
    test "$(basename "$package")" = "${name}_${version}_$(dpkg --print-architecture).deb"
  check "$name: version is the same as vellark-cli's" test "$(dpkg-deb -f "$package" Version)" = "$version"
  check "$name: maintainer is set and section is ${section[$name]}" \
    test -n "$(dpkg-deb -f "$package" Maintainer)" -a "$(dpkg-deb -f "$package" Section)" = "${section[$name]}"
  check "$name: file list" diff \
    <(printf '%s\n' ${files[$name]} "usr/share/doc/$name/changelog.gz" "usr/share/doc/$name/copyright" | LC_ALL=C sort) \
    <(cd "$dir" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  check "$name: copyright file is machine-readable" \
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$dir/usr/share/doc/$name/copyright"
  check "$name: changelog's newest entry is for the package's version" \
    test "$(zcat "$dir/usr/share/doc/$name/changelog.gz" | dpkg-parsechangelog -l - -SVersion)" = "$version"
  for page in "$dir"/usr/share/man/man1/*.1.gz; do
    # groff reports problems on standard error and still succeeds: any message fails the check.
    check "$name: $(basename "$page") reads without groff warnings" \
      bash -c '! zcat "$1" | groff -man -Tutf8 -ww -z 2>&1 | grep .' _ "$page"
  done
done

# Dependencies, as dpkg-shlibdeps found them: Qt only for the window, which brings the
# console checker of the same version along.
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
check "vellark-cli depends on libFLAC" grep -qE '(^|, )libflac[0-9]+ ' <<<"$(depends vellark-cli)"
check "vellark-cli depends on no Qt library" bash -c '! grep -qi qt <<<"$1"' _ "$(depends vellark-cli)"
check "quarnel depends on neither Qt, libFLAC nor Vellark" \
  bash -c '! grep -qiE "qt|flac|vellark" <<<"$1"' _ "$(depends quarnel)"
check "vellark depends on libFLAC and the Qt packages" \
  grep -qE '(^|, )libflac[0-9]+ .*(, )libqt6widgets6 ' <<<"$(depends vellark)"
check "vellark depends on vellark-cli of its version" \
  grep -qE "(^|, )vellark-cli \(= ${version//./\\.}\)(,|$)" <<<"$(depends vellark)"

check "AppStream metadata validates" \
  appstreamcli validate --no-net "$unpacked"/vellark/usr/share/metainfo/*.metainfo.xml

check "unpacked vellark-cli --version names the package version" \
  test "$("$unpacked/vellark-cli/usr/bin/vellark-cli" --version)" = "vellark-cli $version"
usage=$'Usage: quarnel <infile> [outfile]>\nConverts characters in textfile from Windows ANSI to Windows OEM codepage'
check "unpacked quarnel prints its usage" test "$("$unpacked/quarnel/usr/bin/quarnel" </dev/null)" = "$usage"
# The window would wait for its user; that its libraries are all found is what can go wrong here.
check "unpacked vellark finds every library it links" \
  bash -c '! ldd "$1" | grep "not found"' _ "$unpacked/vellark/usr/bin/vellark"

# Lintian as Debian runs it on its own packages, every tag of error and warning level.
for name in vellark vellark-cli quarnel; do
  check "$name: lintian is clean" lintian --fail-on error,warning "${deb[$name]}"
done

echo "package test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
