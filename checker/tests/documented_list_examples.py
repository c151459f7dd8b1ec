#!/usr/bin/env python3
"""The README's and the manual page's examples of lists and shares, run as written.

Takes the `find` and `vellark-cli` lines of the list examples, points them at a small
library of awkwardly named files instead of /srv/music, runs them with bash, and then
checks every other share (`--share K/N`) the way each machine would: together the
shares name every file once, and no path was broken on the way.

Usage: documented_list_examples.py VELLARK_CLI VELLARK_MAKE_DEMO README MANUAL_PAGE
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMANDS = ("find ", "vellark-cli ")

# A newline, a tab, quotes, a backslash, a leading dash, bytes that are not UTF-8,
# letters beyond ASCII, upper-case extensions and a hidden folder.
NAMES = [
    b"plain.flac",
    b"two words.flac",
    b"new\nline.flac",
    b"tab\there.FLAC",
    b"quote'\"s.fla",
    b"back\\slash.flac",
    b"-dash.Fla",
    b"\xff\xfe not utf-8.flac",
    "\u00fcml\u00e4ut.flac".encode(),
    b"deep/er/still.flac",
    b".hidden/found by find.flac",
]


def readme_lines(path):
    text = open(path, encoding="utf-8").read()
    section = text[text.index("### Lists of paths"):]
    section = section[:section.index("\n### ", 4)]
    return examples(re.findall(r"```sh\n(.*?)```", section, re.S))


def manual_lines(path):
    text = open(path, encoding="utf-8").read()
    text = text[text.index(".SH EXAMPLES"):]
    blocks = re.findall(r"\.EX\n(.*?)\.EE", text, re.S)
    roff = {r"\-": "-", r"\(aq": "'", r"\e": "\\"}
    plain = []
    for block in blocks:
        for escape, char in roff.items():
            block = block.replace(escape, char)
        plain.append(block)
    return examples(plain)


def examples(blocks):
    """The command lines of the blocks that work on lists, continuations joined."""
    lines = []
    for block in blocks:
        joined = re.sub(r"(\||\\)\n\s*", lambda m: "| " if m.group(1) == "|" else "", block)
        for line in joined.splitlines():
            line = line.split("  #")[0].strip()
            if line.startswith(COMMANDS) and "~/Music" not in line and "--report" not in line:
                lines.append(line)
    return lines


def make_library(root, demo_tool):
    demo = os.path.join(root, "demo")
    subprocess.run([demo_tool, demo], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(demo, "good - mono.fla"), "rb") as f:
        good = f.read()
    music = os.path.join(os.fsencode(root), b"srv", b"music")
    for name in NAMES:
        path = os.path.join(music, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(good)
    shutil.rmtree(demo)
    return music


def checked_paths(output):
    """The paths of a log's file lines, as the log escapes them, and any verdict but OK."""
    paths, failures = [], []
    for line in output.decode("utf-8", "surrogateescape").split("\n"):
        match = re.match(r"\[\d+/\d+\]\t(.*)\.\.\.(.*)$", line)
        if match:
            paths.append(match.group(1))
            if match.group(2) != "OK":
                failures.append(line)
    return paths, failures


def run_example(name, lines, cli, music):
    work = tempfile.mkdtemp(prefix="vellark-example-")
    env = dict(os.environ, PATH=os.path.dirname(cli) + os.pathsep + os.environ["PATH"])
    problems = []
    try:
        script = "\n".join(["set -euo pipefail"] + [line.replace("/srv/music", "'%s'" % os.fsdecode(music))
                                                    for line in lines])
        run = subprocess.run(["bash", "-c", script], cwd=work, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        if run.returncode != 0:
            return [f"{name}: the example failed ({run.returncode}): {run.stderr.decode(errors='replace')}"]
        outputs = [run.stdout]
        # The example checks its first share; every other machine checks its own.
        for line in lines:
            match = re.search(r"--share 1/(\d+)", line)
            if not match:
                continue
            for k in range(2, int(match.group(1)) + 1):
                other = line.replace(match.group(0), f"--share {k}/{match.group(1)}").replace("share1", f"share{k}")
                other = other.replace("/srv/music", "'%s'" % os.fsdecode(music))
                subprocess.run(["bash", "-c", other], cwd=work, env=env, check=True)
        outputs += [open(log, "rb").read() for log in glob.glob(os.path.join(work, "*.log"))]
        paths, failures = [], []
        for output in outputs:
            p, f = checked_paths(output)
            paths += p
            failures += f
        if failures:
            problems.append(f"{name}: files that failed: {failures}")
        if len(paths) != len(NAMES) or len(set(paths)) != len(NAMES):
            problems.append(f"{name}: {len(paths)} file lines for {len(NAMES)} files: {sorted(paths)}")
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    cli, demo_tool, readme, manual = sys.argv[1:5]
    cli = os.path.abspath(cli)
    root = tempfile.mkdtemp(prefix="vellark-library-")
    try:
        music = make_library(root, demo_tool)
        problems = []
        for name, lines in (("README", readme_lines(readme)), ("manual page", manual_lines(manual))):
            if not any("--share 1/" in line for line in lines):
                problems.append(f"{name}: no --share example found")
            # Each find example on its own: the list example, then the split one.
            groups, current = [], []
            for line in lines:
                if line.startswith("find ") and current:
                    groups.append(current)
                    current = []
                current.append(line)
            groups.append(current)
            for group in groups:
                print(f"{name}: " + " ; ".join(group))
                problems += run_example(name, group, cli, music)
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
