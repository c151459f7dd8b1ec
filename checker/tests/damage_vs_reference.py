#!/usr/bin/env python3
"""Structured damage, judged by vellark-cli and by `flac -t` side by side.

Builds a few small good streams with the reference encoder, damages them the way
disks, tag editors and broken copies do (seeded, so every run makes the same
files), and checks every damaged file both ways. A file that vellark-cli passes
in its default mode must pass `flac -t` too; the only files let off are those
whose damage is junk after the last frame of a complete stream, which leaves the
audio intact. Prints a table of the families (with the files each side fails, the
false passes and the false alarms) and fails on any false pass.

Ogg streams are judged by `flac -t --ogg`: the reference reads Ogg only when told.

Usage: damage_vs_reference.py VELLARK_CLI [--per-family N] [--seed S] [--keep DIR]
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

FAMILIES = []


def family(function=None, *, streams=("stereo16", "mono8", "hires24", "empty")):
    """A kind of damage, made from each of `streams`. It returns the damaged
    bytes, or the bytes and whether the damage is only junk after a whole
    stream, the one kind of damage the checker may pass where the reference
    fails."""

    def register(f):
        f.streams = streams
        FAMILIES.append(f)
        return f

    return register(function) if function else register


# ---- Good streams -------------------------------------------------------------


def pcm(rng, seconds, rate, channels, bits):
    count = int(seconds * rate)
    peak = (1 << (bits - 1)) - 1
    width = (bits + 7) // 8
    out = bytearray()
    for i in range(count):
        for c in range(channels):
            value = int(peak * 0.4 * math.sin(i * (0.01 + 0.007 * c))) + rng.randint(-peak // 200, peak // 200)
            out += value.to_bytes(width, "little", signed=True)
    return bytes(out)


def encode(folder, name, rng, seconds, rate, channels, bits, options, piped=False):
    """The encoder's output. `piped` writes it to a pipe, as a stream of unknown
    length is written: STREAMINFO then holds no length and no MD5 signature."""
    audio = pcm(rng, seconds, rate, channels, bits)
    command = ["flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
               f"--channels={channels}", f"--bps={bits}", f"--sample-rate={rate}", *options]
    if piped:
        return subprocess.run(command + ["-c", "-"], input=audio, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout
    raw = os.path.join(folder, name + ".raw")
    with open(raw, "wb") as f:
        f.write(audio)
    out = os.path.join(folder, name + ".flac")
    subprocess.run(command + ["-o", out, raw], check=True)
    os.remove(raw)
    with open(out, "rb") as f:
        return f.read()


def without_md5(data):
    """The same stream with STREAMINFO's MD5 signature cleared."""
    at = 4 + 4 + 18
    return data[:at] + bytes(16) + data[at + 16:]


def sources(folder):
    rng = random.Random(7)
    return {
        "stereo16": encode(folder, "stereo16", rng, 0.6, 44100, 2, 16,
                           ["-b", "1152", "-T", "TITLE=one", "-T", "ARTIST=two", "-P", "64"]),
        "mono8": encode(folder, "mono8", rng, 0.8, 8000, 1, 8, ["-b", "576", "--no-padding", "--no-seektable"]),
        "hires24": encode(folder, "hires24", rng, 0.2, 96000, 2, 24, ["-b", "2048", "-P", "16"]),
        "empty": encode(folder, "empty", rng, 0, 44100, 2, 16, []),
        # For the families added later, made after the first four so that those
        # stay the same files.
        "piped16": encode(folder, "piped16", rng, 0.6, 44100, 2, 16, ["-b", "1152"], piped=True),
        "piped8": encode(folder, "piped8", rng, 0.8, 8000, 1, 8, ["-b", "576", "--no-padding"], piped=True),
        "ogg16": encode(folder, "ogg16", rng, 0.6, 44100, 2, 16, ["--ogg", "-b", "1152", "-T", "TITLE=one"]),
        "ogg-piped": encode(folder, "ogg-piped", rng, 0.6, 44100, 2, 16, ["--ogg", "-b", "1152"], piped=True),
    }


# ---- The stream's structure ---------------------------------------------------


class Block:
    def __init__(self, type_, last, body):
        self.type = type_
        self.last = last
        self.body = body
        self.length = None  # the length the header states, when it is to lie

    def bytes(self):
        length = len(self.body) if self.length is None else self.length
        return bytes([(0x80 if self.last else 0) | self.type]) + length.to_bytes(3, "big") + self.body


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def header_length(data, at):
    """The length of a frame header starting at `at`, or 0 where none starts."""
    if at + 6 > len(data) or data[at] != 0xFF or data[at + 1] & 0xFE != 0xF8:
        return 0
    size_code, rate_code = data[at + 2] >> 4, data[at + 2] & 0xF
    if size_code == 0 or rate_code == 15 or data[at + 3] >> 4 > 10 or data[at + 3] & 1:
        return 0
    n = at + 4
    lead = data[n]
    extra = 0
    while extra < 7 and lead & (0x80 >> extra):
        extra += 1
    n += 1 if extra == 0 else extra
    n += {6: 1, 7: 2}.get(size_code, 0) + {12: 1, 13: 2, 14: 2}.get(rate_code, 0)
    if n >= len(data) or crc8(data[at:n]) != data[n]:
        return 0
    return n + 1 - at


def frame_number(data, at):
    lead = data[at + 4]
    extra = 0
    while extra < 7 and lead & (0x80 >> extra):
        extra += 1
    if extra == 0:
        return lead
    value = lead & (0x7F >> extra)
    for i in range(1, extra):
        value = value << 6 | (data[at + 4 + i] & 0x3F)
    return value


class Stream:
    """A good stream cut into its metadata blocks and its frames."""

    def __init__(self, data):
        self.data = data
        self.ogg = data[:4] == b"OggS"
        if self.ogg:
            self.pages = ogg_pages(data)
            return
        assert data[:4] == b"fLaC"
        self.blocks = []
        at = 4
        while True:
            last, type_ = data[at] & 0x80, data[at] & 0x7F
            length = int.from_bytes(data[at + 1:at + 4], "big")
            self.blocks.append(Block(type_, bool(last), data[at + 4:at + 4 + length]))
            at += 4 + length
            if last:
                break
        # A sync pattern inside a frame can pass a header's CRC-8 by chance:
        # the next frame is the next header that carries the next number.
        starts = []
        if header_length(data, at):
            starts.append(at)
        while starts:
            following = [i for i in range(starts[-1] + 2, len(data) - 1)
                         if header_length(data, i) and frame_number(data, i) == len(starts)]
            if not following:
                break
            starts.append(following[0])
        self.frames = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
        self.audio = data[at:]

    def assemble(self, blocks=None, frames=None):
        blocks = self.blocks if blocks is None else blocks
        frames = self.frames if frames is None else frames
        return b"fLaC" + b"".join(b.bytes() for b in blocks) + b"".join(frames)

    def copy_blocks(self):
        copies = []
        for b in self.blocks:
            c = Block(b.type, b.last, bytes(b.body))
            copies.append(c)
        return copies


# ---- Damage -------------------------------------------------------------------


def damage_frames(rng, stream):
    """Two frames swapped or one lost, or the frames left as they are."""
    frames = list(stream.frames)
    if len(frames) < 3:
        return frames
    kind = rng.choice(["swap", "remove", "keep"])
    if kind == "swap":
        i = rng.randrange(len(frames) - 1)
        frames[i], frames[i + 1] = frames[i + 1], frames[i]
    elif kind == "remove":
        del frames[rng.randrange(len(frames))]
    return frames


def odd_length(rng, block):
    real = len(block.body)
    return rng.choice([0, 1, 18, 33, 35, 38, real - 1, real + 1, real - 4, real + 4, real * 2,
                       rng.randrange(1 << 24), (1 << 24) - 1])


@family
def block_length(rng, stream):
    """A block's stated length wrong, frames swapped or lost behind it."""
    blocks = stream.copy_blocks()
    b = rng.choice(blocks[:1] * 2 + blocks)
    b.length = max(0, odd_length(rng, b))
    return stream.assemble(blocks, damage_frames(rng, stream))


@family
def block_type(rng, stream):
    """A block's type bits or last-block flag changed."""
    blocks = stream.copy_blocks()
    b = rng.choice(blocks[:1] * 2 + blocks)
    choice = rng.randrange(3)
    if choice == 0:
        b.type ^= 1 << rng.randrange(7)
    elif choice == 1:
        b.type = rng.randrange(128)
    else:
        b.last = not b.last
    return stream.assemble(blocks, damage_frames(rng, stream))


@family
def block_order(rng, stream):
    """Blocks duplicated, removed, moved, or a second STREAMINFO."""
    blocks = stream.copy_blocks()
    for b in blocks:
        b.last = False
    choice = rng.randrange(5)
    i = rng.randrange(len(blocks))
    if choice == 0:
        blocks.insert(rng.randrange(len(blocks) + 1), Block(blocks[i].type, False, blocks[i].body))
    elif choice == 1 and len(blocks) > 1:
        del blocks[i]
    elif choice == 2:
        moved = blocks.pop(i)
        blocks.insert(rng.randrange(len(blocks) + 1), moved)
    elif choice == 3:
        body = rng.choice([bytes(34), bytes(rng.randrange(256) for _ in range(34)), bytes(0), bytes(18)])
        blocks.insert(rng.randrange(1, len(blocks) + 1), Block(0, False, body))
    else:
        del blocks[0]
    if blocks:
        blocks[-1].last = True
    return stream.assemble(blocks, damage_frames(rng, stream))


@family
def streaminfo_body(rng, stream):
    """STREAMINFO's body zeroed, randomised, or one field changed."""
    blocks = stream.copy_blocks()
    body = bytearray(blocks[0].body)
    choice = rng.randrange(4)
    if choice == 0:
        body = bytearray(34)
    elif choice == 1:
        body = bytearray(rng.randrange(256) for _ in range(34))
    elif choice == 2:
        at = rng.randrange(34)
        body[at] = rng.randrange(256)
    else:
        # Sample rate, channels, bits and total samples share bytes 10 to 17.
        packed = int.from_bytes(body[10:18], "big")
        field = rng.choice([(44, 20), (41, 3), (36, 5), (0, 36)])
        value = rng.choice([0, 1, 2, 3, rng.randrange(1 << field[1])]) & ((1 << field[1]) - 1)
        packed = (packed & ~(((1 << field[1]) - 1) << field[0])) | (value << field[0])
        body[10:18] = packed.to_bytes(8, "big")
    blocks[0].body = bytes(body)
    return stream.assemble(blocks, damage_frames(rng, stream))


@family
def block_body(rng, stream):
    """The body of a block other than STREAMINFO overwritten in part."""
    blocks = stream.copy_blocks()
    others = [b for b in blocks[1:] if b.body]
    if others:
        b = rng.choice(others)
        body = bytearray(b.body)
        at = rng.randrange(len(body))
        for i in range(at, min(len(body), at + rng.choice([1, 4, 16, 64]))):
            body[i] = rng.choice([0, 0xFF, rng.randrange(256)])
        b.body = bytes(body)
    return stream.assemble(blocks, damage_frames(rng, stream))


@family
def byte_range(rng, stream):
    """A range of zeros or of 0xFF bytes, in the metadata or anywhere."""
    data = bytearray(stream.assemble())
    end = len(data) - len(stream.audio) if rng.random() < 0.5 else len(data)
    at = rng.randrange(4, max(5, end))
    fill = rng.choice([0, 0xFF])
    for i in range(at, min(len(data), at + rng.choice([1, 2, 8, 100, 1000, 4096]))):
        data[i] = fill
    return bytes(data)


@family
def junk_in_front(rng, stream):
    """Junk, zeros or text in front of the stream."""
    size = rng.choice([1, 3, 4, 100, 4096, 20000])
    junk = rng.choice([bytes(size), b"\xff" * size, bytes(rng.randrange(256) for _ in range(size)),
                       (b"junk " * size)[:size], b"ID3" + bytes(size)])
    return junk + stream.assemble()


@family
def signature_only(rng, stream):
    """"fLaC" with little or nothing after it."""
    size = rng.choice([0, 1, 3, 4, 30, 4096, 100000])
    tail = rng.choice([bytes(size), b"\xff" * size, bytes(rng.randrange(256) for _ in range(size)),
                       stream.assemble()[4:4 + size]])
    return b"fLaC" + tail


@family
def frames_only(rng, stream):
    """Frames swapped or lost behind intact metadata."""
    return stream.assemble(frames=damage_frames(rng, stream))


# ---- Damage that once passed --------------------------------------------------

STREAMS = {}  # every good stream by name, for splicing
NATIVE = ("stereo16", "stereo16-nomd5", "mono8", "hires24", "piped16", "piped8")


def ogg_pages(data):
    """(offset, length) of each Ogg page."""
    pages = []
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((at, length))
        at += length
    return pages


def frames_changed(rng, stream):
    """The frames with one lost, two swapped, one repeated or one taken from
    another stream of the same shape, or left as they are; and which."""
    frames = list(stream.frames)
    kind = rng.choice(["keep", "remove", "swap", "duplicate", "splice"]) if len(frames) >= 3 else "keep"
    i = rng.randrange(len(frames) - 1) if len(frames) > 1 else 0
    if kind == "remove":
        del frames[i]
    elif kind == "swap":
        frames[i], frames[i + 1] = frames[i + 1], frames[i]
    elif kind == "duplicate":
        frames.insert(i, frames[i])
    elif kind == "splice":
        donor = STREAMS["piped16" if stream.frames is not STREAMS["piped16"].frames else "stereo16"]
        # Another stream's frame at another place: its number breaks the count.
        j = (i + 1 + rng.randrange(len(donor.frames) - 1)) % len(donor.frames)
        frames[i] = donor.frames[j]
    return frames, kind


def tail(rng):
    """What lands behind a stream: junk, zeros, tags."""
    size = rng.choice([1, 16, 127, 128, 1000, 5000])
    ape = b"APETAGEX" + (2000).to_bytes(4, "little") + (42).to_bytes(4, "little") + bytes(16)
    return rng.choice([
        (b"junk " * size)[:size],
        bytes(size),
        bytes(rng.randrange(256) for _ in range(size)),
        b"TAG" + b"title".ljust(30, b"\0") + bytes(94) + b"\xff",  # ID3v1
        b"item=value" * 3 + ape,  # an APE tag's items and footer
    ])


@family(streams=NATIVE)
def cut(rng, stream):
    """The file cut short inside its audio: anywhere, or at a frame's end."""
    start = len(stream.data) - len(stream.audio)
    if rng.random() < 0.3 and len(stream.frames) > 1:
        at = start + sum(len(f) for f in stream.frames[:rng.randrange(1, len(stream.frames))])
    else:
        at = rng.randrange(start, len(stream.data))
    return stream.data[:at]


@family(streams=("stereo16", "stereo16-nomd5", "mono8", "piped16"))
def junk_behind_frames(rng, stream):
    """Junk or a tag behind frames lost, swapped, repeated, spliced or intact."""
    frames, kind = frames_changed(rng, stream)
    return stream.assemble(frames=frames) + tail(rng), kind == "keep"


def synchsafe(value):
    return bytes((value >> shift) & 0x7F for shift in (21, 14, 7, 0))


@family(streams=("stereo16", "mono8", "hires24", "empty"))
def id3v2_in_front(rng, stream):
    """ID3v2 tags in front: whole, cut short, with a lying size, two, one with a footer."""

    def tag(body, size=None, footer=False):
        flags = 0x10 if footer else 0
        size = len(body) if size is None else size
        out = b"ID3" + bytes([4, 0, flags]) + synchsafe(size) + body
        return out + (b"3DI" + bytes([4, 0, flags]) + synchsafe(size) if footer else b"")

    body = bytes(rng.randrange(1, 0x80) for _ in range(rng.choice([0, 10, 300])))
    kind = rng.choice(["whole", "cut", "size_short", "size_long", "two", "footer"])
    if kind == "whole":
        front = tag(body)
    elif kind == "cut":
        front = tag(body)[:rng.randrange(3, 10 + len(body))]
    elif kind == "size_short":
        front = tag(body, max(0, len(body) - rng.randrange(1, 8)))
    elif kind == "size_long":
        front = tag(body, len(body) + rng.randrange(1, 64))
    elif kind == "two":
        front = tag(body) + tag(body[:5])
    else:
        front = tag(body, footer=True)
    return front + stream.assemble()


@family(streams=("empty",))
def after_no_audio(rng, stream):
    """A stream without audio with something after it: junk, a frame, part of one."""
    frame = rng.choice(STREAMS["stereo16"].frames)
    after = rng.choice([tail(rng), frame, frame[:rng.randrange(1, len(frame))]])
    return stream.assemble() + after


@family(streams=("ogg16", "ogg-piped"))
def ogg_pages_damaged(rng, stream):
    """Ogg pages cut short, changed, lost or repeated, another stream chained
    on, or junk after the last page."""
    data = stream.data
    pages = stream.pages
    at, length = rng.choice(pages[1:])
    kind = rng.choice(["cut", "byte", "lose", "repeat", "chain", "junk"])
    if kind == "cut":
        return data[:rng.randrange(pages[1][0], len(data))]
    if kind == "byte":
        changed = bytearray(data)
        changed[at + rng.randrange(length)] ^= 1 << rng.randrange(8)
        return bytes(changed)
    if kind == "lose":
        return data[:at] + data[at + length:]
    if kind == "repeat":
        return data[:at + length] + data[at:]
    if kind == "chain":
        other = STREAMS["ogg-piped" if stream is STREAMS["ogg16"] else "ogg16"]
        return data + other.data
    return data + tail(rng)


# ---- Judging ------------------------------------------------------------------


def reference_verdicts(folder, names):
    """True for each file that `flac -t` passes, by its exit status."""

    def test(name):
        ogg = ["--ogg"] if name.endswith(".oga") else []
        run = subprocess.run(["flac", "-t", "-s", *ogg, name], cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, check=False)
        return run.returncode == 0

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return dict(zip(names, pool.map(test, names)))


def our_verdicts(cli, folder, names):
    listing = os.path.join(folder, "list")
    with open(listing, "wb") as f:
        f.write(b"".join(n.encode() + b"\0" for n in names))
    run = subprocess.run([cli, "--format=jsonl", "-0", "--files-from", listing], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    verdicts = {}
    for line in run.stdout.decode().splitlines():
        record = json.loads(line)
        if record["type"] == "file":
            verdicts[record["path"]] = (record["verdict"] == "ok", record["error"])
    missing = [n for n in names if n not in verdicts]
    if missing or run.returncode not in (0, 1):
        sys.exit(f"vellark-cli ended with {run.returncode} and judged {len(verdicts)} of {len(names)} files:"
                 f" {run.stderr.decode(errors='replace')}")
    return verdicts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--per-family", type=int, default=100, help="mutants of each family from each stream")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--keep", help="write the mutants here and keep them")
    args = parser.parse_args()
    if not shutil.which("flac"):
        print("SKIPPED: the reference decoder `flac` is not installed")
        return 77

    folder = args.keep or tempfile.mkdtemp(prefix="vellark-damage-")
    os.makedirs(folder, exist_ok=True)
    try:
        made_sources = sources(folder)
        made_sources["stereo16-nomd5"] = without_md5(made_sources["stereo16"])
        STREAMS.update({name: Stream(data) for name, data in made_sources.items()})
        rng = random.Random(args.seed)
        made = {}  # file name -> (family, whether its damage is junk the checker may let off)
        for damage in FAMILIES:
            for stream_name in damage.streams:
                stream = STREAMS[stream_name]
                for i in range(args.per_family):
                    name = f"{damage.__name__}-{stream_name}-{i:03}" + (".oga" if stream.ogg else ".flac")
                    damaged = damage(rng, stream)
                    data, excused = damaged if isinstance(damaged, tuple) else (damaged, False)
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)
                    made[name] = (damage.__name__, excused)
        names = sorted(made)
        reference = reference_verdicts(folder, names)
        ours = our_verdicts(args.cli, folder, names)

        rows = {}
        false_passes = []
        for name in names:
            family_name, excused = made[name]
            row = rows.setdefault(family_name, [0, 0, 0, 0, 0, 0])
            passed, theirs_passed = ours[name][0], reference[name]
            row[0] += 1
            row[1] += not theirs_passed
            row[2] += not passed
            if passed and not theirs_passed:
                if excused:
                    row[5] += 1
                else:
                    row[3] += 1
                    false_passes.append(name)
            row[4] += theirs_passed and not passed
        print(f"{'family':<20} {'files':>6} {'flac -t fails':>14} {'we fail':>8} {'false OK':>9} {'false alarm':>12}"
              f" {'junk let off':>13}")
        for damage in FAMILIES:
            files, theirs, mine, false_ok, false_alarm, let_off = rows[damage.__name__]
            print(f"{damage.__name__:<20} {files:>6} {theirs:>14} {mine:>8} {false_ok:>9} {false_alarm:>12}"
                  f" {let_off:>13}")
        for name in false_passes[:40]:
            print(f"false OK: {name}")
        return 1 if false_passes else 0
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
