#!/usr/bin/env bash
# Builds a release in its own folder and makes the Debian package of vellark, vellark-cli and
# quarnel with CPack: BUILD_DIR/vellark_VERSION_ARCH.deb (BUILD_DIR defaults to build/).
# Install it with: sudo apt install ./build/vellark_*.deb
# Usage: scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
release=$build-package

"$root/scripts/deps.sh"

# Debian's hardening and optimisation flags, as its own package tools would build with.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Only what the package holds is built; installing does not wait for the tests.
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLARK_GUI=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$release" -j "$(nproc)" --target vellark vellark-cli quarnel man_pages changelog
rm -rf "$release/cpack"
if ! (cd "$release" && cpack -B "$release/cpack" >"$release/cpack.log" 2>&1); then
  cat "$release/cpack.log" >&2
  exit 1
fi

mkdir -p "$build"
rm -f "$build"/vellark_*.deb
package=$(find "$release/cpack" -maxdepth 1 -name 'vellark_*.deb')
cp "$package" "$build/"
echo "$build/$(basename "$package")"
