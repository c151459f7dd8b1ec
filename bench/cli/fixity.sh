#!/usr/bin/env bash
# The cost of the fixity record (--db), side by side in one run:
#  1. 10 minutes of audio checked without a record, into an empty record, and
#     in full with --decode-all over a record (each at most 1.10 x without);
#  2. a music-like library of GB gigabytes, recorded and unchanged, at -j 2:
#     a --db run (its files proven by their digests) against openssl dgst
#     -sha256 of the same files as two parallel halves (at most 1.3 x) and
#     against a --decode-all run (at most 0.15 x); again without the
#     processor's SHA instructions, and from a cold page cache where the
#     cache may be dropped (as root);
#  3. tiny files recorded, checked again in full and with --only-new.
# Best of RUNS alternating runs each.
# Usage: bench/cli/fixity.sh [GB] [TINY]   (default a 1 GB library, 100000 tiny files)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/timing.sh"
build=${BUILD_DIR:-$root/build}
gigabytes=${1:-1}
tiny_count=${2:-100000}
runs=${RUNS:-5}

"$root/scripts/deps.sh" time
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
cli=$build/checker/vellark-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Best of `runs` of each command given, alternating: best NAME... then the
# commands as name=..., so that a disturbance hits every side alike.
declare -A best
race() {
  local -a names=("$@")
  for name in "${names[@]}"; do best[$name]=999999999999; done
  for ((i = 0; i < runs; i++)); do
    for name in "${names[@]}"; do
      local t
      t=$(micros run_"$name")
      if ((t < best[$name])); then best[$name]=$t; fi
    done
  done
}
seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "== 1. 10 minutes of audio in 8 files: the record's cost on a decoding run"
"$build/checker/vellark-make-demo" --bench "$work/audio" 10 8
cat "$work"/audio/*.flac >/dev/null # into the page cache for every side
"$cli" --db "$work/audio.db" "$work/audio" >/dev/null
for jobs in 1 2; do
  run_plain() { "$cli" -j "$jobs" "$work/audio"; }
  run_first() { rm -f "$work/fresh.db"*; "$cli" -j "$jobs" --db "$work/fresh.db" "$work/audio"; }
  run_decode_all() { "$cli" -j "$jobs" --db "$work/audio.db" --decode-all "$work/audio"; }
  race plain first decode_all
  echo "-j $jobs: without --db $(seconds "${best[plain]}") s;" \
    "first run into an empty record $(seconds "${best[first]}") s, ratio $(ratio "${best[first]}" "${best[plain]}");" \
    "--decode-all over the record $(seconds "${best[decode_all]}") s, ratio $(ratio "${best[decode_all]}" "${best[plain]}")" \
    "(targets at most 1.10)"
done
rm -rf "$work/audio" "$work"/*.db*

echo "== 2. a music-like library of $gigabytes GB, recorded and unchanged, -j 2"
# 200 minutes of the synthetic music make about 1 GB at flac's default level;
# two makers at once, one per core.
minutes=$(awk -v g="$gigabytes" 'BEGIN { printf "%d", g * 200 + 0.5 }')
files=$(awk -v g="$gigabytes" 'BEGIN { printf "%d", g * 48 + 0.5 }')
"$build/checker/vellark-make-demo" --bench "$work/library/a" $((minutes / 2)) $((files / 2)) &
"$build/checker/vellark-make-demo" --bench "$work/library/b" $((minutes - minutes / 2)) $((files - files / 2))
wait
mapfile -d '' all < <(find "$work/library" -type f -name '*.flac' -print0 | sort -z)
half=$((${#all[@]} / 2))
first_half=("${all[@]:0:half}")
second_half=("${all[@]:half}")
bytes=$(du -cb "${all[@]}" | tail -n 1 | cut -f1)
pcm=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 * 44100 * 4 }')
echo "${#all[@]} files, $bytes bytes, $(ratio "$bytes" "$pcm") of their PCM"
"$cli" -q -j 2 --db "$work/library.db" "$work/library" # recorded once
cat "${all[@]}" >/dev/null

run_db() { "$cli" -q -j 2 --db "$work/library.db" "$work/library"; }
run_openssl() {
  openssl dgst -sha256 "${first_half[@]}" >/dev/null &
  openssl dgst -sha256 "${second_half[@]}" >/dev/null
  wait
}
run_decode_all() { "$cli" -q -j 2 --db "$work/library.db" --decode-all "$work/library"; }
sha=$(grep -qw sha_ni /proc/cpuinfo && echo "with" || echo "without")
race db openssl decode_all
echo "$sha the processor's SHA instructions:"
echo "  --db (proven by digests) $(seconds "${best[db]}") s" \
  "($(awk -v b="$bytes" -v t="${best[db]}" 'BEGIN { printf "%.0f", b / t }') MB/s)"
echo "  openssl dgst, 2 halves   $(seconds "${best[openssl]}") s" \
  "   ratio $(ratio "${best[db]}" "${best[openssl]}") (target at most 1.3)"
echo "  --decode-all             $(seconds "${best[decode_all]}") s" \
  "   ratio $(ratio "${best[db]}" "${best[decode_all]}") (target at most 0.15)"
if [[ $sha == with ]]; then
  # OpenSSL reads its capability mask from the environment: bit 29 of the
  # second word is the SHA extension, for the program's libcrypto too.
  export OPENSSL_ia32cap=":~0x20000000"
  race db openssl
  echo "without them (OPENSSL_ia32cap=$OPENSSL_ia32cap):"
  echo "  --db $(seconds "${best[db]}") s, openssl dgst $(seconds "${best[openssl]}") s," \
    "ratio $(ratio "${best[db]}" "${best[openssl]}"); --decode-all as above:" \
    "ratio $(ratio "${best[db]}" "${best[decode_all]}")"
  unset OPENSSL_ia32cap
fi
if [[ -w /proc/sys/vm/drop_caches ]]; then
  cold() { sync; echo 3 >/proc/sys/vm/drop_caches; micros "$@"; }
  t_db=$(cold run_db)
  t_ssl=$(cold run_openssl)
  echo "from a cold page cache: --db $(seconds "$t_db") s" \
    "(the disk read $(awk -v b="$bytes" -v t="$t_db" 'BEGIN { printf "%.0f", b / t }') MB/s)," \
    "openssl dgst $(seconds "$t_ssl") s, ratio $(ratio "$t_db" "$t_ssl")"
else
  echo "(no cold figure: the page cache cannot be dropped from here)"
fi
rm -rf "$work/library" "$work"/*.db*

echo "== 3. $tiny_count tiny files: 0.03 s of audio each, 500 to a folder"
"$build/checker/vellark-make-demo" --bench "$work/one" 0.0005 1
copies "$work/one/track 01.flac" "$work/tiny" "$tiny_count"
size=$(stat -c %s "$work/one/track 01.flac")
plain=$(micros "$cli" -q "$work/tiny")
recorded=$(micros "$cli" -q --db "$work/tiny.db" "$work/tiny")
again=$(micros "$cli" -q --db "$work/tiny.db" "$work/tiny")
decode_all=$(micros "$cli" -q --db "$work/tiny.db" --decode-all "$work/tiny")
only_new=$(micros "$cli" -q --db "$work/tiny.db" --only-new "$work/tiny")
db_size=$(du -b "$work/tiny.db" | cut -f1)
awk -v n="$tiny_count" -v s="$size" -v p="$plain" -v r="$recorded" -v a="$again" -v d="$decode_all" \
    -v o="$only_new" -v b="$db_size" -v j="$(nproc)" 'BEGIN {
  printf "%d tiny files of %d bytes, -j %d:\n", n, s, j
  printf "  without --db            %8.3f s\n", p / 1e6
  printf "  recorded (first --db)   %8.3f s\n", r / 1e6
  printf "  full check again        %8.3f s   (proven by digests)\n", a / 1e6
  printf "  --decode-all            %8.3f s\n", d / 1e6
  printf "  --only-new              %8.3f s\n", o / 1e6
  printf "  database                %8.1f MiB after four runs (%.0f bytes per check)\n", b / 1048576, b / (3 * n) }'
