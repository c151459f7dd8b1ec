#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/), with any extra CMake options.
# Usage: scripts/build.sh [CMAKE-OPTION...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
