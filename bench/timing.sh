# Sourced by the benchmark scripts.

# Wall time of a command in microseconds; its output and status do not matter.
micros() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N); echo $(((e - s) / 1000)); }

# Peak resident memory of a command in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
