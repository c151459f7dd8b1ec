#!/usr/bin/env bash
# Builds a release in its own folder and makes the three Debian packages with one CPack run,
# BUILD_DIR/PACKAGE_VERSION_ARCH.deb (BUILD_DIR defaults to build/), and prints their paths:
#   vellark      the window; depends on vellark-cli of the same version, and on Qt
#   vellark-cli  the console checker, without Qt: all a server needs
#   quarnel      the text converter
# Install them with: sudo apt install ./build/*.deb (as root: apt install ./build/*.deb)
# Usage: scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
release=$build-package

# Standard output is kept for the packages' paths.
"$root/scripts/deps.sh" >&2

# Debian's hardening and optimisation flags, as its own package tools would build with.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Only what the package holds is built; installing does not wait for the tests.
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLARK_GUI=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$release" -j "$(nproc)" --target vellark vellark-cli quarnel man_pages changelog >&2
rm -rf "$release/cpack"
if ! (cd "$release" && cpack -B "$release/cpack" >"$release/cpack.log" 2>&1); then
  cat "$release/cpack.log" >&2
  exit 1
fi

packages=(vellark vellark-cli quarnel)
# A file whose install() rule names no package lands in a package of its own: fail on it.
made=$(cd "$release/cpack" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||; s|_.*||' | LC_ALL=C sort)
if [ "$made" != "$(printf '%s\n' "${packages[@]}" | LC_ALL=C sort)" ]; then
  echo "package.sh: CPack made the packages" $made "instead of ${packages[*]}" >&2
  exit 1
fi

mkdir -p "$build"
for name in "${packages[@]}"; do
  rm -f "$build/${name}"_*.deb
  package=$(find "$release/cpack" -maxdepth 1 -name "${name}_*.deb")
  cp "$package" "$build/"
  echo "$build/$(basename "$package")"
done
