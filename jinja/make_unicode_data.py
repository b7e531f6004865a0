#!/usr/bin/env python3
"""Writes jinja/unicode_data.cpp, the character tables behind the engine's text functions, from the
Unicode Character Database (UCD).

The properties are the ones Python's str methods use, derived the way CPython's
Tools/unicode/makeunicodedata.py derives them, so that `upper`, `lower`, `title`, `capitalize`,
`split`, `strip`, `isspace` and the regular expression class \\w behave as Python's do:

- full case mappings: the unconditional entries of SpecialCasing.txt, else the simple mappings of
  UnicodeData.txt (a missing titlecase mapping is the uppercase one);
- cased, case-ignorable, lowercase, uppercase from DerivedCoreProperties.txt, titlecase = category Lt;
- space: category Zs or bidirectional class WS, B or S;
- alphanumeric: a letter category (L*), or a decimal, digit or numeric value (UnicodeData.txt, and
  the numeric values of Unihan_NumericValues.txt);
- line break: line break class BK, CR, LF or NL, or bidirectional class B;
- identifier: XID_Continue, or alphanumeric, or "_" (what Jinja2's lexer takes as a name character);
- assigned: any general category but Cn.

Usage:  python3 jinja/make_unicode_data.py [UCD_DIR]    (default /usr/share/unicode, which Debian's
package `unicode-data` fills). The output records the UCD version and the SHA-256 of every file read,
and is the same for the same files.
"""
import bz2
import hashlib
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUTPUT = HERE / "unicode_data.cpp"

CASED, CASE_IGNORABLE, LOWERCASE, UPPERCASE, TITLECASE, SPACE, ALNUM, LINEBREAK, IDENTIFIER, ASSIGNED, \
    EXTENDED_CASE = (1 << i for i in range(11))
FLAG_NAMES = ["cased", "case_ignorable", "lowercase", "uppercase", "titlecase", "space", "alnum", "linebreak",
              "identifier", "assigned", "extended_case"]

MAX_CODE_POINT = 0x10FFFF


def lines(path):
    """Data lines of a UCD file: comments and blank lines dropped, fields split on ';' and stripped."""
    opener = bz2.open if path.suffix == ".bz2" else open
    with opener(path, "rt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_range(text):
    if ".." in text:
        first, last = text.split("..")
        return range(int(first, 16), int(last, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


class Char:
    __slots__ = ("category", "bidi", "numeric", "upper", "lower", "title", "properties")

    def __init__(self, fields):
        self.category = fields[2]
        self.bidi = fields[4]
        self.numeric = bool(fields[6] or fields[7] or fields[8])
        self.upper = int(fields[12], 16) if fields[12] else None
        self.lower = int(fields[13], 16) if fields[13] else None
        self.title = int(fields[14], 16) if fields[14] else None
        self.properties = set()


def read_ucd(ucd):
    table = [None] * (MAX_CODE_POINT + 1)
    first = None
    for fields in lines(ucd / "UnicodeData.txt"):
        code = int(fields[0], 16)
        name = fields[1]
        if name.endswith(", First>"):
            first = code
            continue
        if name.endswith(", Last>"):
            for c in range(first, code + 1):
                table[c] = Char(fields)
            continue
        table[code] = Char(fields)

    for fields in lines(ucd / "DerivedCoreProperties.txt"):
        if fields[1] in ("Cased", "Case_Ignorable", "Lowercase", "Uppercase", "XID_Continue"):
            for c in code_range(fields[0]):
                if table[c] is not None:
                    table[c].properties.add(fields[1])

    for fields in lines(ucd / "LineBreak.txt"):
        if fields[1] in ("BK", "CR", "LF", "NL"):
            for c in code_range(fields[0]):
                if table[c] is not None:
                    table[c].properties.add("Line_Break")

    unihan = ucd / "Unihan_NumericValues.txt.bz2"
    if unihan.exists():
        opener = lambda p: bz2.open(p, "rt", encoding="utf-8")  # noqa: E731
    else:
        unihan = ucd / "Unihan_NumericValues.txt"
        opener = lambda p: open(p, encoding="utf-8")  # noqa: E731
    with opener(unihan) as f:
        for line in f:
            if not line.startswith("U+"):
                continue
            code, tag, _ = line.split("\t", 2)
            if tag in ("kAccountingNumeric", "kPrimaryNumeric", "kOtherNumeric"):
                c = int(code[2:], 16)
                if table[c] is not None:
                    table[c].numeric = True

    special = {}
    for fields in lines(ucd / "SpecialCasing.txt"):
        if len(fields) > 4 and fields[4]:
            continue  # conditional (language or context): Python applies only Final_Sigma, by hand
        special[int(fields[0], 16)] = tuple([int(x, 16) for x in fields[i].split()] for i in (1, 2, 3))
    return table, special


def version_of(ucd):
    first = (ucd / "DerivedCoreProperties.txt").read_text(encoding="utf-8").splitlines()[0]
    match = re.search(r"DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        raise SystemExit(f"cannot read the UCD version from {first!r}")
    return match.group(1)


def records_of(table, special):
    """One (flags, upper, lower, title) record per code point; mappings are deltas, or for extended
    records indexes into the `special` sequence table (length first, then the code points)."""
    sequences = []
    sequence_index = {}

    def sequence(code_points):
        key = tuple(code_points)
        if key not in sequence_index:
            sequence_index[key] = len(sequences)
            sequences.append(len(key))
            sequences.extend(key)
        return sequence_index[key]

    per_char = []
    for c in range(MAX_CODE_POINT + 1):
        ch = table[c]
        if ch is None:
            per_char.append((0, 0, 0, 0))
            continue
        flags = ASSIGNED
        props = ch.properties
        if "Cased" in props:
            flags |= CASED
        if "Case_Ignorable" in props:
            flags |= CASE_IGNORABLE
        if "Lowercase" in props:
            flags |= LOWERCASE
        if "Uppercase" in props:
            flags |= UPPERCASE
        if ch.category == "Lt":
            flags |= TITLECASE
        if ch.category == "Zs" or ch.bidi in ("WS", "B", "S"):
            flags |= SPACE
        alnum = ch.category in ("Ll", "Lu", "Lt", "Lo", "Lm") or ch.numeric
        if alnum:
            flags |= ALNUM
        if "Line_Break" in props or ch.bidi == "B":
            flags |= LINEBREAK
        if "XID_Continue" in props or alnum or c == ord("_"):
            flags |= IDENTIFIER
        upper = ch.upper if ch.upper is not None else c
        lower = ch.lower if ch.lower is not None else c
        title = ch.title if ch.title is not None else upper
        if c in special:
            flags |= EXTENDED_CASE
            low, tit, up = special[c]
            per_char.append((flags, sequence(up), sequence(low), sequence(tit)))
        else:
            per_char.append((flags, upper - c, lower - c, title - c))
    return per_char, sequences


def split_bins(values):
    """Two-level table: index1[c >> shift] -> block, blocks[block << shift | (c & mask)] -> value.
    The shift with the smallest total size (2 bytes per entry) wins."""
    best = None
    for shift in range(4, 11):
        size = 1 << shift
        blocks = {}
        index1 = []
        index2 = []
        for start in range(0, len(values), size):
            block = tuple(values[start:start + size])
            if block not in blocks:
                blocks[block] = len(blocks)
                index2.extend(block)
            index1.append(blocks[block])
        total = len(index1) + len(index2)
        if best is None or total < best[0]:
            best = (total, shift, index1, index2)
    return best[1], best[2], best[3]


def c_array(values, per_line=16):
    out = []
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(out)


def main():
    ucd = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path("/usr/share/unicode")
    version = version_of(ucd)
    table, special = read_ucd(ucd)
    per_char, sequences = records_of(table, special)

    # Record 0 is that of unassigned code points (and of everything beyond U+10FFFF).
    records = [(0, 0, 0, 0)]
    record_index = {(0, 0, 0, 0): 0}
    record_of_char = []
    for rec in per_char:
        if rec not in record_index:
            record_index[rec] = len(records)
            records.append(rec)
        record_of_char.append(record_index[rec])
    assert len(records) < 1 << 16
    shift, index1, index2 = split_bins(record_of_char)
    assert max(index1) < 1 << 16

    sources = ["UnicodeData.txt", "SpecialCasing.txt", "DerivedCoreProperties.txt", "LineBreak.txt",
               "Unihan_NumericValues.txt.bz2" if (ucd / "Unihan_NumericValues.txt.bz2").exists()
               else "Unihan_NumericValues.txt"]
    digests = [(name, hashlib.sha256((ucd / name).read_bytes()).hexdigest()) for name in sources]

    record_lines = "\n".join(f"    {{{f}, {u}, {lo}, {t}}}," for f, u, lo, t in records)
    text = f"""\
// Generated by jinja/make_unicode_data.py from the Unicode Character Database {version}; do not edit.
// Read from {ucd} (where Debian's package unicode-data installs the UCD). Regenerate with:
//   python3 jinja/make_unicode_data.py [UCD_DIR]
// Source files (SHA-256):
{chr(10).join(f"//   {name} {digest}" for name, digest in digests)}
#include "jinja/unicode.hpp"

namespace mervel::jinja::unicode {{

namespace {{

// {len(records)} distinct records: flags, then the upper, lower and title mappings (deltas, or with
// extended_case indexes into `sequences`).
constexpr Record records[] = {{
{record_lines}
}};

constexpr unsigned shift = {shift};

constexpr std::uint16_t index1[] = {{
{c_array(index1)}
}};

constexpr std::uint16_t index2[] = {{
{c_array(index2)}
}};

// Full mappings of more than one code point, or from SpecialCasing.txt: a length, then the code points.
constexpr char32_t sequence_table[] = {{
{c_array(sequences)}
}};

}}  // namespace

const char* const ucd_version = "{version}";

const Record& record(char32_t c) {{
    if (c > {MAX_CODE_POINT:#x}) return records[0];
    const std::uint16_t block = index1[c >> shift];
    return records[index2[(static_cast<std::size_t>(block) << shift) | (c & ((1u << shift) - 1))]];
}}

const char32_t* sequences() {{ return sequence_table; }}

}}  // namespace mervel::jinja::unicode
"""
    OUTPUT.write_text(text, encoding="utf-8")
    print(f"wrote {OUTPUT} (UCD {version}, {len(records)} records, shift {shift}, "
          f"{len(index1)} + {len(index2)} index entries, {len(sequences)} sequence entries)")


if __name__ == "__main__":
    main()
