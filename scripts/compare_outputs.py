#!/usr/bin/env python3
"""Runs two builds of vellark-cli on the same files and compares what they say.

For a change that must not change behaviour: standard output, standard error and
the exit status of each run, byte for byte, on the testbench, the demo folder and a
thousand damaged files, in the default mode, --strict, -j 1, -j 2 and JSON lines;
then a fixity scenario of several runs with a record (changes behind the file
system's back, an edit, a move, a deletion, a new file, --due, --only-new, the
manifest, the report, --forget-missing), played once for each program on the same
paths, on an SQLite record and, with --postgres (inside pg_virtualenv), on a
database of its own on the server. The times of a run (when a file was checked,
its modification time, when the run began and ended, the version) differ from run
to run and are left out of the comparison.

Usage: compare_outputs.py OLD_CLI NEW_CLI MAKE_DEMO [--testbench DIR] [--postgres] [--fixity-only]
Prints one line per run and exits 1 when any run differs.
"""

import argparse
import json
import re
import shutil
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DAMAGE = os.path.join(HERE, "..", "checker", "tests", "damage_vs_reference.py")
RUN_TIMES = ("checked_at", "started_at", "ended_at", "mtime", "version", "last_checked_at")
TIMESTAMP = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def without_times(text):
    lines = []
    for line in text.splitlines(keepends=True):
        try:
            record = json.loads(line)
        except ValueError:
            lines.append(line)
            continue
        for key in RUN_TIMES:
            record.pop(key, None)
        lines.append(json.dumps(record, sort_keys=True) + "\n")
    return "".join(lines)


def run(cli, options, paths):
    result = subprocess.run([cli, *options, *paths], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    out = TIMESTAMP.sub(b"TIME", result.stdout)
    return result.returncode, without_times(out.decode("utf-8", "surrogateescape")), \
        result.stderr.decode("utf-8", "surrogateescape")


def rewrite_behind_its_back(path, offset):
    times = os.stat(path)
    with open(path, "r+b") as stream:
        stream.seek(offset)
        byte = stream.read(1)
        stream.seek(offset)
        stream.write(bytes([byte[0] ^ 0x40]))
    os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))


def fixity_scenario(cli, demo, folder, record):
    """The runs of the scenario with one program, on a fresh archive at `folder`."""
    shutil.rmtree(folder, ignore_errors=True)
    archive = os.path.join(folder, "archive")
    os.makedirs(archive)
    good = sorted(name for name in os.listdir(demo) if name.endswith((".flac", ".fla")))
    for i, name in enumerate(good):
        shutil.copyfile(os.path.join(demo, name), os.path.join(archive, name))
        os.utime(os.path.join(archive, name), ns=(1_700_000_000_000_000_000 + i, 1_700_000_000_000_000_000 + i))
    shutil.copytree(os.path.join(demo, "damaged"), os.path.join(archive, "damaged"))
    os.makedirs(os.path.join(archive, "album"))
    shutil.copyfile(os.path.join(archive, good[0]), os.path.join(archive, "album", "copy.flac"))
    db = ["--db", record]
    steps = [("first", db + [archive], None)]

    def mutate():
        names = sorted(os.listdir(archive))
        files = [n for n in names if n.endswith((".flac", ".fla"))]
        rewrite_behind_its_back(os.path.join(archive, files[1]), os.path.getsize(os.path.join(archive, files[1])) // 2)
        edited = os.path.join(archive, files[2])
        with open(edited, "ab") as stream:
            stream.write(b"\0" * 16)
        os.utime(edited, ns=(1_800_000_000_000_000_000, 1_800_000_000_000_000_000))
        os.rename(os.path.join(archive, files[3]), os.path.join(archive, "album", "moved.flac"))
        os.remove(os.path.join(archive, files[4]))
        shutil.copyfile(os.path.join(archive, files[0]), os.path.join(archive, "zz new.flac"))

    steps += [("changes", db + ["-j", "1", archive], mutate),
              ("jsonl", db + ["--format=jsonl", archive], None),
              ("due", db + ["--due", "30", "-j", "1", archive], None),
              ("only-new", db + ["--only-new", archive], None),
              ("decode-all", db + ["--decode-all", "-q", archive], None),
              ("manifest", db + ["--manifest", archive], None),
              ("report", ["--report"] + db, None),
              ("report-jsonl", ["--report", "--format=jsonl"] + db, None),
              ("forget", db + ["--forget-missing", archive], None),
              ("after", db + ["--format=jsonl", archive], None)]
    results = []
    for name, options, before in steps:
        if before:
            before()
        results.append((name, run(cli, options, [])))
    return results


def new_record(kind, folder, label):
    if kind == "sqlite":
        path = os.path.join(folder, label + ".db")
        for leftover in (path, path + "-wal", path + "-shm"):
            if os.path.exists(leftover):
                os.remove(leftover)
        return path
    database = "vellark_compare_" + label
    subprocess.run(["psql", "-q", "-d", "postgres", "-c", f"DROP DATABASE IF EXISTS {database}"], check=True)
    subprocess.run(["psql", "-q", "-d", "postgres", "-c", f"CREATE DATABASE {database}"], check=True)
    return "postgresql:///" + database


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("make_demo")
    parser.add_argument("--testbench", default=os.path.join(HERE, "..", "..", "shared", "corpus", "flac-test-files"))
    parser.add_argument("--postgres", action="store_true", help="also play the fixity scenario on the server")
    parser.add_argument("--fixity-only", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vellark-compare-") as folder:
        demo = os.path.join(folder, "demo")
        subprocess.run([args.make_demo, demo], check=True, stdout=subprocess.DEVNULL)
        damaged = os.path.join(folder, "damaged")
        if not args.fixity_only:
            # About a thousand files: nineteen of each family from each stream.
            subprocess.run([sys.executable, DAMAGE, args.old, "--per-family", "19", "--keep", damaged],
                           check=False, stdout=subprocess.DEVNULL)
        differ = 0
        for kind in ["sqlite"] + (["postgres"] if args.postgres else []):
            place = os.path.join(folder, "scenario")
            # The same paths for both programs: the record's name is the same too.
            old = fixity_scenario(args.old, demo, place, new_record(kind, folder, "record"))
            new = fixity_scenario(args.new, demo, place, new_record(kind, folder, "record"))
            for (name, a), (_, b) in zip(old, new):
                same = a == b
                differ += not same
                print(f"fixity-{kind:<8} {name:<13} {'same' if same else 'DIFFERENT'} ({a[1].count(chr(10))} lines, status {a[0]})")
                if not same:
                    for label, x, y in zip(("status", "stdout", "stderr"), a, b):
                        if x != y:
                            print(f"  {label} differs:\n    old: {x!r}\n    new: {y!r}")
        if args.fixity_only:
            return 1 if differ else 0
        inputs = {"demo": [demo], "damaged": [damaged]}
        if os.path.isdir(args.testbench):
            inputs["testbench"] = [args.testbench]
        modes = {"default": [], "strict": ["--strict"], "j1": ["-j", "1"], "j2": ["-j", "2"],
                 "jsonl": ["--format=jsonl"], "jsonl-strict": ["--format=jsonl", "--strict"]}
        for input_name, paths in inputs.items():
            for mode_name, options in modes.items():
                old, new = run(args.old, options, paths), run(args.new, options, paths)
                same = old == new
                differ += not same
                files = old[1].count("\n")
                print(f"{input_name:<10} {mode_name:<13} {'same' if same else 'DIFFERENT'} ({files} lines, status {old[0]})")
                if not same:
                    for label, a, b in zip(("status", "stdout", "stderr"), old, new):
                        if a != b:
                            print(f"  {label} differs")
        return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
