#!/usr/bin/env bash
# Formats every C++ source in the house style (.clang-format); with --check only
# lists the files that stray from it and fails.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^converter/codepage_tables\.cpp$')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
