#!/usr/bin/env bash
# Sets up, builds and starts Vellark. With no path it checks a demo folder of good
# and damaged files; in the window when a display is at hand, else in the console.
# Builds only the programs it runs, not the tests (scripts/test.sh builds everything).
# Setting up and building report on standard error, so the check's lines stand alone on
# standard output.
# Usage: scripts/run.sh [PATH...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh" >&2

# The build folder is shared with scripts/test.sh: its configuration is left as it is. A new
# one is configured without the tests, which the demo does not need (test.sh turns them on).
configure=()
[ -f "$build/CMakeCache.txt" ] || configure=(-DBUILD_TESTING=OFF)
cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" >/dev/null
display=
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && display=yes
targets=(vellark-cli)
if [ $# -eq 0 ]; then
  targets+=(vellark-make-demo)
fi
# A build configured with -DVELLARK_GUI=OFF has no window to build.
if [ -n "$display" ] && grep -q '^VELLARK_GUI:BOOL=ON$' "$build/CMakeCache.txt"; then
  targets+=(vellark)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >&2

paths=("$@")
if [ ${#paths[@]} -eq 0 ]; then
  demo=$build/demo
  rm -rf "$demo"
  "$build/checker/vellark-make-demo" "$demo" >&2
  paths=("$demo")
fi

if [ -n "$display" ] && [ -x "$build/checker/app/vellark" ]; then
  exec "$build/checker/app/vellark" "${paths[@]}"
fi
exec "$build/checker/vellark-cli" "${paths[@]}"
