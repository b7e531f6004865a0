"""Every code point through the case and whitespace filters, against Python's str methods.

Our tables come from the Unicode version recorded in jinja/unicode_data.cpp; Python's str methods
use the version of its unicodedata module (14.0 in Python 3.11, 15.1 in 3.13). So the sweep compares
only code points whose properties are the same in both versions: those assigned in both (a category
other than Cn in Python's unicodedata, and listed as assigned by jinja_batch_tool --assigned), less
the few assigned characters whose properties a version between the two changed (PROPERTY_CHANGES).
Surrogates cannot travel in UTF-8 and are left out.

The generated tables themselves must be what jinja/make_unicode_data.py writes from the files they
record, when those files (Debian's unicode-data package) are on this machine in that version.
"""
import hashlib
import importlib.util
import json
import pathlib
import re
import unicodedata

import pytest

from conftest import REPO, find_program, run
from jinja_oracle import jinja2_render

# What each code point goes through (written as one JSON list per code point), and Python's answers.
TEMPLATE = ("{% for c in cs %}{{ [c|upper, c|lower, c|capitalize, c.title(), c|title, c.strip() == '', "
            "c is lower, c is upper, c|wordcount]|tojson }}\n{% endfor %}")


def python_answers(c):
    # Jinja's title filter upper-cases a word's first character; \w is str.isalnum() or "_".
    return [c.upper(), c.lower(), c.capitalize(), c.title(), c.upper(), c.isspace(), c.islower(), c.isupper(),
            1 if (c.isalnum() or c == "_") else 0]


def assigned_in_ours():
    result = run([find_program("tests/jinja_batch_tool"), "--assigned"])
    assert result.returncode == 0
    lines = result.stdout.decode().splitlines()
    ranges = [tuple(int(x, 16) for x in line.split()) for line in lines[1:]]
    return lines[0], ranges


# Characters whose properties a Unicode version changed after they were assigned, by that version:
# 15.0 added U+10FC, U+A7F2..U+A7F4 and U+AB69 (modifier letters) to Other_Lowercase, which makes
# them lowercase for str.islower(). (From the Other_Lowercase entries of PropList.txt 15.0 whose age
# in DerivedAge.txt 15.0 is older than 15.0.)
PROPERTY_CHANGES = {(15, 0, 0): {0x10FC, 0xA7F2, 0xA7F3, 0xA7F4, 0xAB69}}


def version(text):
    return tuple(int(x) for x in text.split("."))


def changed_between(a, b):
    """Code points whose properties differ between Unicode versions a and b (both assigned there)."""
    low, high = sorted((version(a), version(b)))
    return set().union(*(points for v, points in PROPERTY_CHANGES.items() if low < v <= high))


def compared_code_points():
    ours, ranges = assigned_in_ours()
    changed = changed_between(ours, unicodedata.unidata_version)
    points = []
    for first, last in ranges:  # assigned in our version
        for c in range(first, last + 1):
            if 0xD800 <= c <= 0xDFFF or c in changed:
                continue
            if unicodedata.category(chr(c)) == "Cn":  # unassigned in Python's version
                continue
            points.append(c)
    return points


def test_listed_property_changes_are_what_the_versions_differ_in(engine):
    """The code points skipped for a version change are exactly those where the versions of this
    machine disagree (checked when our tables and Python's unicodedata are 15.0 and 14.0)."""
    ours, _ = assigned_in_ours()
    if (version(ours), version(unicodedata.unidata_version)) != ((15, 0, 0), (14, 0, 0)):
        pytest.skip(f"tables {ours}, Python {unicodedata.unidata_version}")
    chars = [chr(c) for c in sorted(PROPERTY_CHANGES[(15, 0, 0)])]
    status, output = engine.render(TEMPLATE, {"cs": chars})
    assert status == "ok"
    for ch, line in zip(chars, output.split("\n")):
        ours_answers, python = json.loads(line), python_answers(ch)
        assert ours_answers != python and ours_answers[6] and not python[6]


def test_every_code_point_maps_as_python_does(engine):
    points = compared_code_points()
    assert len(points) > 280_000  # private use included; about 1,100 cased letters change per filter
    failures = []
    chunk = 20_000
    for start in range(0, len(points), chunk):
        chars = [chr(c) for c in points[start:start + chunk]]
        status, output = engine.render(TEMPLATE, {"cs": chars})
        assert status == "ok", output
        lines = output.split("\n")
        assert len(lines) == len(chars) + 1 and lines[-1] == ""
        for ch, line in zip(chars, lines):
            got, want = json.loads(line), python_answers(ch)
            if got != want:
                failures.append(f"U+{ord(ch):04X}: ours {got!r}, Python {want!r}")
    assert not failures, f"{len(failures)} code points differ, e.g.\n" + "\n".join(failures[:20])


# Case mapping in context: the final sigma, title case of digraphs, expansions, and Jinja's title
# filter, which lower-cases each word apart from the rest of the text.
CONTEXT_CASES = [
    "{{ 'ΟΔΟΣ ΣΑΣ Σ ΑΣ.'|lower }} {{ 'ΑΣ\u0301'|lower }} {{ 'Σ'|lower }} {{ 'aΣb'|lower }}",
    "{{ 'ǆemal ǅemal'|capitalize }} {{ 'ǆemal ǅEMAL ǈ'.title() }} {{ 'ǆemal ǅEMAL ǈ'|title }}",
    "{{ 'ß ﬁ ŉ ΐ'|upper }} {{ 'ß'|capitalize }} {{ 'ﬁx'|title }} {{ 'ﬀ straße'.title() }}",
    "{{ 'İ'|lower|length }} {{ 'tiếng việt ǆ'|upper }} {{ 'ƁƎ Ա Ǆ'|lower }} {{ 'ΑΣ-ΣΑ'|title }}",
    "{{ ['b', 'ä', 'Á', 'a', 'ǅ']|sort|join }} {{ ['ǅ', 'ǆ', 'Ǆ']|unique|join }} {{ ['ß', 'SS']|min }}",
    "{{ 'x\u00a0y\u2003z\u3000w'.split()|length }} {{ '\u0085 a \u2028'|trim }}|{{ 'a\u001cb\u001dc\u2029d'.split()|join(',') }}",
    # Lengths counted eight bytes at a time: characters of one to four bytes across the word edges.
    "{{ 'aé€𝄞aé€𝄞aé€𝄞xyz'|length }} {{ 'abcdefg€hijklmn𝄞o'|length }} {{ 'é€𝄞 é€𝄞 é€𝄞 é€𝄞'|truncate(9) }}"
    " {{ ('ÿ' * 17)|truncate(12, true) }} {{ 'abcdefghijklmnop'|truncate(10) }}",
    # Title of ASCII text (cased without decoding) and of text that is not.
    "{{ 'hELLO-wORLD(x)[y]{z}<w>\tA\u001cb  c'|title }}|{{ 42|title }}|{{ ''|title }}|{{ 'éCOLE-hÉ'|title }}",
]


@pytest.mark.parametrize("template", CONTEXT_CASES)
def test_case_mapping_in_context_matches_jinja2(engine, template):
    assert engine.render(template, {}) == ("ok", jinja2_render(template, {}))


def test_tables_are_what_the_script_writes_from_their_sources(tmp_path):
    source = (REPO / "jinja" / "unicode_data.cpp").read_text(encoding="utf-8")
    version = re.search(r"Unicode Character Database (\d+\.\d+\.\d+)", source).group(1)
    files = dict(re.findall(r"^//   (\S+) ([0-9a-f]{64})$", source, re.M))
    assert set(files) >= {"UnicodeData.txt", "SpecialCasing.txt", "DerivedCoreProperties.txt", "LineBreak.txt"}
    ucd = pathlib.Path("/usr/share/unicode")
    if not all((ucd / name).exists() and hashlib.sha256((ucd / name).read_bytes()).hexdigest() == digest
               for name, digest in files.items()):
        pytest.skip(f"the UCD {version} files the tables record are not in {ucd}")
    spec = importlib.util.spec_from_file_location("make_unicode_data", REPO / "jinja" / "make_unicode_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.OUTPUT = tmp_path / "unicode_data.cpp"
    import sys
    saved = sys.argv
    sys.argv = ["make_unicode_data.py", str(ucd)]
    try:
        module.main()
    finally:
        sys.argv = saved
    assert module.OUTPUT.read_text(encoding="utf-8") == source


def test_the_tool_reports_the_tables_version():
    version, _ = assigned_in_ours()
    source = (REPO / "jinja" / "unicode_data.cpp").read_text(encoding="utf-8")
    assert f"Unicode Character Database {version};" in source
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)


def ascii_texts():
    """Every ASCII byte (the letters' edges '@', '[', '`', '{' among them) at every position of
    eight-byte words, in texts from 0 to 19 bytes, and texts that turn non-ASCII after whole words
    (the case mapping starts eight bytes at a time and changes course there)."""
    texts = []
    for length in range(20):
        for start in range(0, 128, 7):
            texts.append("".join(chr(1 + (start + k) % 127) for k in range(length)))
    texts += ["ABCDEFGHé", "abcdefghijklmnopÀ", "MiXeD-CaSe Text 123é", "zzzzzzzzZZZZZZZZ" * 3]
    return texts


def test_ascii_case_mapping_and_folding_match_jinja2(engine):
    texts = ascii_texts()
    template = ("{% for s in ss %}{{ [s|upper, s|lower]|tojson }}\n{% endfor %}"
                "{{ words|unique|join(',') }} {{ words|sort|join(',') }} {{ words|unique(case_sensitive=true)|join(',') }}")
    variables = {"ss": texts, "words": ["firmware", "Data", "data", "config", "FIRMWARE", "é", "É", "dat", "conFig"]}
    assert engine.render(template, variables) == ("ok", jinja2_render(template, variables))
