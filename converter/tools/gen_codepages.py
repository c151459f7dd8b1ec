#!/usr/bin/env python3
"""Writes converter/codepage_tables.cpp from the code page data files.

Usage: gen_codepages.py [DATA_DIR] [OUTPUT]
  DATA_DIR  folder holding ansi/, oem/ and locales.tsv (default: ../shared/codepages
            beside the repository)
  OUTPUT    generated C++ source (default: codepage_tables.cpp next to this tool's folder)

The build never runs this; the output is committed. Rerun it when the data changes.
"""

import sys
from pathlib import Path

ANSI_PAGES = [874, 932, 936, 949, 950] + list(range(1250, 1259))
OEM_PAGES = [437, 720, 737, 775, 850, 852, 855, 857, 862, 866, 874, 932, 936, 949, 950, 1258]
# Pages that serve as both ANSI and OEM page exist only as ansi/bestfitNNN.txt.
OEM_FROM_ANSI_FOLDER = {874, 932, 936, 949, 950, 1258}

# Must match kNoSingleCharacter in CodePage.h.
NO_SINGLE_CHARACTER = 0xFFFF


class CodePageData:
    def __init__(self, path):
        self.path = path
        self.number = None
        self.max_char_size = None
        self.default_char = None
        self.mb = {}          # single byte -> UTF-16 unit (lead bytes are absent)
        self.lead_bytes = set()
        self.wc = {}          # UTF-16 unit -> byte (<= 0xff) or lead/trail pair (> 0xff)


def records(path):
    """Yields the fields of each meaningful line; comments may hold raw bytes of any code page."""
    for raw in path.read_bytes().split(b"\n"):
        text = raw.split(b";", 1)[0].strip()
        if text:
            yield text.decode("ascii").split()


def parse(path):
    cp = CodePageData(path)
    it = records(path)

    def table_rows(count, what):
        for _ in range(count):
            row = next(it, None)
            if row is None or len(row) != 2 or not row[0].lower().startswith("0x"):
                sys.exit(f"{path}: {what} has fewer than {count} rows (got {row})")
            yield int(row[0], 16), int(row[1], 16)

    for fields in it:
        tag = fields[0].upper()
        if tag == "CODEPAGE":
            cp.number = int(fields[1])
        elif tag == "CPINFO":
            cp.max_char_size = int(fields[1])
            cp.default_char = int(fields[2], 16)
        elif tag == "MBTABLE":
            cp.mb.update(table_rows(int(fields[1]), "MBTABLE"))
        elif tag == "GLYPHTABLE":
            # Only consulted for glyph substitution, which the conversion never asks for.
            for _ in table_rows(int(fields[1]), "GLYPHTABLE"):
                pass
        elif tag == "DBCSRANGE":
            for _ in range(int(fields[1])):
                first, last = (int(v, 16) for v in next(it))
                for lead in range(first, last + 1):
                    header = next(it)
                    if header[0].upper() != "DBCSTABLE":
                        sys.exit(f"{path}: expected DBCSTABLE for lead byte {lead:#x}, got {header}")
                    cp.lead_bytes.add(lead)
                    for _ in table_rows(int(header[1]), f"DBCSTABLE {lead:#x}"):
                        pass
        elif tag == "WCTABLE":
            cp.wc.update(table_rows(int(fields[1]), "WCTABLE"))
        elif tag == "ENDCODEPAGE":
            break
        else:
            sys.exit(f"{path}: unexpected line {fields}")

    if cp.number is None or cp.default_char is None:
        sys.exit(f"{path}: CODEPAGE or CPINFO missing")
    if cp.default_char > 0xFF:
        sys.exit(f"{path}: default char {cp.default_char:#x} is not a single byte")
    for byte in range(0x80, 0x100):
        mapped = byte in cp.mb
        if mapped == (byte in cp.lead_bytes):
            sys.exit(f"{path}: byte {byte:#x} must be either mapped or a lead byte")
        if mapped and cp.mb[byte] == NO_SINGLE_CHARACTER:
            sys.exit(f"{path}: byte {byte:#x} maps to the value reserved for lead bytes")
    return cp


def data_file(data_dir, number, oem):
    if oem and number not in OEM_FROM_ANSI_FOLDER:
        return data_dir / "oem" / f"cp{number}.txt"
    return data_dir / "ansi" / f"bestfit{number}.txt"


def load(data_dir, number, oem):
    cp = parse(data_file(data_dir, number, oem))
    if cp.number != number:
        sys.exit(f"{cp.path}: says code page {cp.number}, expected {number}")
    return cp


def read_locales(path):
    rows = []
    lines = path.read_text(encoding="utf-8").splitlines()
    if not lines or lines[0].split("\t")[:3] != ["locale", "ansi", "oem"]:
        sys.exit(f"{path}: unexpected header")
    for line in lines[1:]:
        if not line.strip():
            continue
        name, ansi, oem = line.split("\t")[:3]
        # "(invariant)" is no name a locale variable can hold, nor is a sort-order variant such as
        # "de-DE_phoneb", which has the pages of its base locale anyway.
        if name.startswith("(") or "_" in name:
            continue
        rows.append((name.lower(), int(ansi), int(oem)))
    rows.sort()
    names = [r[0] for r in rows]
    if len(set(names)) != len(names):
        sys.exit(f"{path}: locale names repeat when compared without case")
    return rows


def hex_rows(items, per_line, indent="    "):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return "\n".join(lines)


def generate(data_dir):
    ansi = {n: load(data_dir, n, oem=False) for n in ANSI_PAGES}
    oem = {n: load(data_dir, n, oem=True) for n in OEM_PAGES}
    locales = read_locales(data_dir / "locales.tsv")
    for cp in ansi.values():
        # The program passes bytes below 0x80 through untouched and the tables start at 0x80.
        if any(cp.mb.get(b) != b for b in range(0x80)):
            sys.exit(f"{cp.path}: bytes below 0x80 are not ASCII")

    # Units the conversion can ever hand to an OEM page: those of ANSI bytes 0x80..0xff.
    reachable = sorted({cp.mb[b] for cp in ansi.values() for b in range(0x80, 0x100) if b in cp.mb})

    out = []
    out.append("// Generated by converter/tools/gen_codepages.py from the code page data files.")
    out.append("// Do not edit; rerun the tool instead.")
    out.append('#include "CodePageTables.h"')
    out.append("")
    out.append("namespace quarnel {")
    out.append("namespace {")
    out.append("")
    out.append("constexpr char16_t kLead = kNoSingleCharacter;")
    out.append("")
    for n, cp in oem.items():
        pairs = sorted((u, b) for u, b in cp.wc.items() if b <= 0xFF)
        out.append(f"constexpr UnitToByte kOem{n}SingleByte[] = {{")
        out.append(hex_rows([f"{{0x{u:04x}, 0x{b:02x}}}" for u, b in pairs], 6))
        out.append("};")
        double = [u for u in reachable if cp.wc.get(u, 0) > 0xFF]
        if double:
            out.append(f"constexpr char16_t kOem{n}DoubleByte[] = {{")
            out.append(hex_rows([f"0x{u:04x}" for u in double], 10))
            out.append("};")
        out.append("")
    out.append("constexpr AnsiCodePage kAnsi[] = {")
    for n, cp in ansi.items():
        units = ["kLead" if b in cp.lead_bytes else f"0x{cp.mb[b]:04x}" for b in range(0x80, 0x100)]
        out.append(f"    {{{n}, {{")
        out.append(hex_rows(units, 8, indent="        "))
        out.append("    }},")
    out.append("};")
    out.append("")
    out.append("constexpr OemCodePage kOem[] = {")
    for n, cp in oem.items():
        has_double = any(cp.wc.get(u, 0) > 0xFF for u in reachable)
        double = f"kOem{n}DoubleByte" if has_double else "{}"
        out.append(f"    {{{n}, 0x{cp.default_char:02x}, kOem{n}SingleByte, {double}}},")
    out.append("};")
    out.append("")
    out.append("constexpr LocaleCodePages kLocales[] = {")
    out.append(hex_rows([f'{{"{name}", {a}, {o}}}' for name, a, o in locales], 4))
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("constinit const std::span<const AnsiCodePage> ansiCodePages{kAnsi};")
    out.append("constinit const std::span<const OemCodePage> oemCodePages{kOem};")
    out.append("constinit const std::span<const LocaleCodePages> localeCodePages{kLocales};")
    out.append("")
    out.append("}  // namespace quarnel")
    return "\n".join(out) + "\n"


def main(argv):
    tool_dir = Path(__file__).resolve().parent
    data_dir = Path(argv[1]) if len(argv) > 1 else tool_dir.parents[2] / "shared" / "codepages"
    output = Path(argv[2]) if len(argv) > 2 else tool_dir.parent / "codepage_tables.cpp"
    text = generate(data_dir)
    output.write_text(text, encoding="ascii")
    print(f"wrote {output}")


if __name__ == "__main__":
    main(sys.argv)
