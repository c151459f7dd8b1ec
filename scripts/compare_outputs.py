#!/usr/bin/env python3
"""Runs two builds of vellark-cli on the same files and compares what they say.

For a change that must not change behaviour: standard output, standard error and
the exit status of each run, byte for byte, on the testbench, the demo folder and a
thousand damaged files, in the default mode, --strict, -j 1, -j 2 and JSON lines.
The times in JSON lines (when a file was checked, when the run began and ended)
differ from run to run and are left out of the comparison.

Usage: compare_outputs.py OLD_CLI NEW_CLI MAKE_DEMO [--testbench DIR]
Prints one line per run and exits 1 when any run differs.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DAMAGE = os.path.join(HERE, "..", "checker", "tests", "damage_vs_reference.py")
RUN_TIMES = ("checked_at", "started_at", "ended_at")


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
    return result.returncode, without_times(result.stdout.decode("utf-8", "surrogateescape")), \
        result.stderr.decode("utf-8", "surrogateescape")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("make_demo")
    parser.add_argument("--testbench", default=os.path.join(HERE, "..", "..", "shared", "corpus", "flac-test-files"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vellark-compare-") as folder:
        demo = os.path.join(folder, "demo")
        subprocess.run([args.make_demo, demo], check=True, stdout=subprocess.DEVNULL)
        damaged = os.path.join(folder, "damaged")
        # About a thousand files: nineteen of each family from each stream.
        subprocess.run([sys.executable, DAMAGE, args.old, "--per-family", "19", "--keep", damaged],
                       check=False, stdout=subprocess.DEVNULL)
        inputs = {"demo": [demo], "damaged": [damaged]}
        if os.path.isdir(args.testbench):
            inputs["testbench"] = [args.testbench]
        modes = {"default": [], "strict": ["--strict"], "j1": ["-j", "1"], "j2": ["-j", "2"],
                 "jsonl": ["--format=jsonl"], "jsonl-strict": ["--format=jsonl", "--strict"]}
        differ = 0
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
