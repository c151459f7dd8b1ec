#!/usr/bin/env python3
"""The README's fixity route, run as written on a small made-up archive.

Takes the archivist's routine (record, the nightly run, the manifest checked from the
copy's folder, the runs), the acceptance of a retag that kept its time, and the jq
recipe for a path's exact bytes, points their paths at temporary folders, and runs
them with bash: every command must succeed, and jq must give back every name's bytes.

Usage: documented_fixity_examples.py VELLARK_CLI VELLARK_MAKE_DEMO README
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

NAMES = [b"Bach/Partitas/01.flac", b"two words.flac", b"\xff\xfe not utf-8.flac", "\u00fcml\u00e4ut.flac".encode()]


def blocks(readme):
    return re.findall(r"```sh\n(.*?)```", open(readme, encoding="utf-8").read(), re.S)


def block_with(readme, text):
    found = [block for block in blocks(readme) if text in block]
    if not found:
        sys.exit(f"no example with {text!r} in the README")
    return found[0]


def main():
    cli, demo_tool, readme = sys.argv[1:4]
    root = tempfile.mkdtemp(prefix="vellark-fixity-example-")
    try:
        subprocess.run([demo_tool, os.path.join(root, "demo")], check=True, stdout=subprocess.DEVNULL)
        good = open(os.path.join(root, "demo", "good - mono.fla"), "rb").read()
        music = os.path.join(root, "srv", "music")
        for name in NAMES:
            path = os.path.join(os.fsencode(music), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").write(good)
        os.makedirs(os.path.join(root, "mnt", "disk2", "music"))
        shutil.copytree(music, os.path.join(root, "backup", "music"), symlinks=True)

        script = ["set -euo pipefail"]
        script += [block_with(readme, "--manifest-root"), "cd " + root]
        script += [block_with(readme, "touch /srv/music/")]
        script += ["vellark-cli --format=jsonl /srv/music > run.jsonl", block_with(readme, "jq -r").strip() + " > names"]
        # Each absolute path of the examples, moved below the temporary folder once.
        text = re.sub(r"(?<![\w.])/(srv|mnt|backup)/", lambda m: root + m.group(0), "\n".join(script))
        env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(cli)) + os.pathsep + os.environ["PATH"])
        run = subprocess.run(["bash", "-c", text], cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode != 0:
            print(text)
            print(f"the examples failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
            return 1
        got = sorted(open(os.path.join(root, "names"), "rb").read().split(b"\n")[:-1])
        want = sorted(os.path.join(os.fsencode(music), name) for name in NAMES)
        if got != want:
            print(f"jq gave {got}, not {want}")
            return 1
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
