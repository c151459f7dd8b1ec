#!/usr/bin/env bash
# Sets up, builds and runs every test: the full build (window included, offscreen),
# the Debian package (built as a release and checked unpacked), then the engine, the
# console checker and quarnel under AddressSanitizer with UBSan, and under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh"

# Every build of the suite holds the benchmarks (one of them is a test). CI sets
# VELLARK_REQUIRE_SHARED=1: the tests of the material in ../shared then fail where it is missing.
options=(-DBUILD_TESTING=ON -DVELLARK_BENCH=ON)
if [ "${VELLARK_REQUIRE_SHARED:-0}" = 1 ]; then
  options+=(-DVELLARK_REQUIRE_SHARED=ON)
else
  options+=(-DVELLARK_REQUIRE_SHARED=OFF)
  testbench=$root/../shared/corpus/flac-test-files
  codepages=${QUARNEL_CODEPAGE_DATA:-$root/../shared/codepages}
  skipped=()
  [ -d "$testbench" ] || skipped+=("Testbench.* (no FLAC testbench at $testbench)")
  [ -f "$codepages/locales.tsv" ] || skipped+=("CodePageDataTest.* (no code page tables at $codepages)")
  if [ ${#skipped[@]} -ne 0 ]; then
    (IFS=';' && echo "note: these tests will skip: ${skipped[*]}" | sed 's/;/; /g')
  fi
fi

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)"
}

echo "== house style"
"$root/scripts/format.sh" --check

echo "== full build and tests"
BUILD_DIR=$build "$root/scripts/build.sh" "${options[@]}"
run_tests "$build"

echo "== Debian package"
BUILD_DIR=$build "$root/scripts/package_test.sh"

echo "== AddressSanitizer and UBSan"
BUILD_DIR=$build-asan "$root/scripts/build.sh" "${options[@]}" -DVELLARK_GUI=OFF -DVELLARK_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests "$build-asan"

echo "== ThreadSanitizer"
BUILD_DIR=$build-tsan "$root/scripts/build.sh" "${options[@]}" -DVELLARK_GUI=OFF -DVELLARK_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS=halt_on_error=1 run_tests "$build-tsan"

echo "== all tests passed"
