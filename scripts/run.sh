#!/usr/bin/env bash
# Sets up, builds and starts Vellark. With no path it checks a demo folder of good
# and damaged files; in the window when a display is at hand, else in the console.
# Usage: scripts/run.sh [PATH...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh"

paths=("$@")
if [ ${#paths[@]} -eq 0 ]; then
  demo=$build/demo
  rm -rf "$demo"
  "$build/checker/vellark-make-demo" "$demo"
  paths=("$demo")
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$build/checker/app/vellark" ]; then
  exec "$build/checker/app/vellark" "${paths[@]}"
fi
exec "$build/checker/vellark-cli" "${paths[@]}"
