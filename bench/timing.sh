# Sourced by the benchmark scripts.

# Wall time of a command in microseconds; its output and status do not matter.
micros() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N); echo $(((e - s) / 1000)); }

# Peak resident memory of a command in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

# COUNT copies of FILE in FOLDER, 500 to a subfolder: a library of tiny files.
copies() {
  python3 - "$@" <<'PY'
import os, sys
tiny, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(tiny, 'rb').read()
for i in range(count):
    sub = os.path.join(folder, f'{i // 500:04d}')
    if i % 500 == 0:
        os.makedirs(sub)
    with open(os.path.join(sub, f'{i:06d}.flac'), 'wb') as f:
        f.write(data)
PY
}
