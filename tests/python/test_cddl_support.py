"""The CDDL helper (cddl_support.py) against known answers: every example envelope of the SUIT drafts
is conformant at every level under both validators, and envelopes that `mervel` writes for
descriptions that break the draft are refused at the level of the fault, by cddl-verifier and by zcbor
alike, or caught by the canonical-order check."""
import json

import cbor2
import pytest

import cddl_support
from cddl_support import CORE, EXTENDED, problems
from conftest import VECTORS, find_program, run, vectors_matching

SUIT = VECTORS / "suit-examples"


def envelope_of(tmp_path, description) -> bytes:
    """The unsigned envelope `mervel` writes for a description."""
    (tmp_path / "d.json").write_text(json.dumps(description))
    result = run([find_program("cli/mervel"), tmp_path / "d.json", "-o", tmp_path], text=True)
    assert result.returncode == 0, result.stderr
    return (tmp_path / "d.cbor").read_bytes()


def description(shared, sequences=None, version=1, components=(("00",),)):
    document = {"version": version, "sequence-number": 3,
                "suit-common": {"suit-components": [list(c) for c in components], "suit-shared-sequence": shared}}
    if sequences is not None:
        document["sequence"] = sequences
    return document


CHECK = [{"suit-condition-vendor-identifier": 15}]
VENDOR = "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe"


def test_every_draft_example_is_conformant():
    envelopes = vectors_matching(SUIT, "*/*.hex*")
    assert len(envelopes) == 21
    for path in envelopes:
        data = bytes.fromhex("".join(path.read_text().split()))
        # Both validators on the manifest draft's examples; cddl-verifier on the extensions' too.
        draft37 = path.parent.name == "draft-ietf-suit-manifest-37"
        found = problems(data, parts=CORE if draft37 else EXTENDED, zcbor=draft37)
        if path.name.startswith("suit-manifest-es-ecdh"):
            # The firmware-encryption draft's ECDH examples write the COSE header map of their
            # recipient with the keys -1, 4 (canonical: 4, -1).
            assert found == ["envelope/manifest/install[1]/parameters/encryption-info: "
                             "map keys [-1, 4] at [3][0][1] are not in canonical order"], found
            continue
        assert found == [], (path.name, found)


# (what breaks, description, the level and words of the expected problem)
BROKEN = [
    ("empty shared sequence", description([]), "envelope/manifest/common/shared-sequence: cddl-verifier"),
    ("manifest version 2", description(CHECK, version=2), "envelope/manifest: cddl-verifier"),
    ("one-alternative try-each", description(CHECK, {"suit-invoke": [{"suit-directive-try-each": [[
        {"suit-directive-invoke": 15}]]}]}), "envelope/manifest/invoke: cddl-verifier"),
    ("directive in the shared sequence", description([{"suit-directive-fetch": 2}]),
     "envelope/manifest/common/shared-sequence: cddl-verifier"),
    ("custom command", description(CHECK, {"suit-invoke": [{"suit-command-custom": 1}]}),
     "envelope/manifest/invoke: cddl-verifier"),
    ("reporting policy bit 4", description([{"suit-condition-vendor-identifier": 16}]),
     "envelope/manifest/common/shared-sequence: cddl-verifier"),
    ("empty component list", description(CHECK, components=()), "envelope/manifest/common: cddl-verifier"),
    ("empty version value", description([{"suit-directive-override-parameters": {
        "version": {"comparison": "equal", "value": []}}}, {"suit-condition-version": 15}]),
     "envelope/manifest/common/shared-sequence[0]/parameters/version: cddl-verifier"),
]


@pytest.mark.parametrize("case", BROKEN, ids=[c[0] for c in BROKEN])
def test_what_breaks_the_draft_is_refused_by_both_validators(tmp_path, case):
    _, document, expected = case
    found = problems(envelope_of(tmp_path, document))
    assert any(problem.startswith(expected) for problem in found), found
    if cddl_support.zcbor_available():
        level = expected.rsplit(": ", 1)[0]
        assert any(problem.startswith(level + ": zcbor") for problem in found), found


def test_map_order_is_checked_at_every_level(tmp_path):
    # mervel writes override parameters and sequences in the byte order of their names.
    document = description([{"suit-directive-override-parameters": {"vendor-id": VENDOR, "class-id": VENDOR}}] + CHECK,
                           {name: [{"suit-directive-invoke": 15}] for name in
                            ("payload-fetch", "payload-installation", "image-validation", "suit-load", "suit-invoke")})
    found = problems(envelope_of(tmp_path, document))
    assert "envelope/manifest: map keys [1, 2, 3, 7, 16, 20, 9, 8] at top are not in canonical order" in found
    assert "envelope/manifest/common/shared-sequence: map keys [2, 1] at [1] are not in canonical order" in found
    # cddl-verifier finds nothing else: the CDDL itself is met. zcbor decodes maps in the order of the
    # schema, as the C decoders it generates do, and so refuses the envelope for the manifest's order.
    assert [p for p in found if "cddl-verifier" in p] == []
    if cddl_support.zcbor_available():
        assert [p.split(": Cddl")[0] for p in found if "zcbor" in p] == ["envelope: zcbor", "envelope/manifest: zcbor"]
    assert problems(envelope_of(tmp_path, document), check_order=False, zcbor=False) == []


def test_a_level_that_is_not_cbor_or_not_shortest_is_reported():
    manifest = cbor2.dumps({1: 1, 2: 0, 3: b"\xff"})
    assert any(p.startswith("manifest/common: not one CBOR item") for p in problems(cbor2.dumps(manifest), zcbor=False))
    # 1 written in two bytes (18 01) is not the preferred serialization.
    long_head = bytes.fromhex("a3") + bytes.fromhex("1801") + cbor2.dumps(1) + bytes.fromhex("0200") \
        + cbor2.dumps(3) + cbor2.dumps(cbor2.dumps({2: [[b"\x00"]], 4: cbor2.dumps([1, 15])}))
    found = problems(cbor2.dumps(long_head), zcbor=False)
    assert "manifest: not in preferred serialization (cbor2 encodes it to other bytes)" in found
