"""`mervel-tool decompile`: for every description `mervel` accepts (the examples, the tables of the
build tests and random descriptions using every command, parameter and sequence), decompile -> mervel
gives the same manifest bytes; the SUIT draft examples give the closest description with what it
cannot hold reported, and what `mervel-tool build` then accepts is valid under the CDDL."""
import json
import random

import cbor2
import pytest

from cddl_support import EXTENDED, problems
from conftest import REPO, VECTORS, find_program, run, vectors_matching
from test_tool_build import ACCEPTED, CLASS, REFUSED, VENDOR, tool

SUIT = VECTORS / "suit-examples"
UUIDS = [VENDOR, CLASS, "9f1ba2e4-0c6b-4b1f-8c5e-8d0f7f8a1b2c"]
SEQUENCES = ["payload-fetch", "payload-installation", "image-validation", "suit-load", "suit-invoke"]
POLICY_COMMANDS = ["suit-condition-vendor-identifier", "suit-condition-class-identifier",
                   "suit-condition-device-identifier", "suit-condition-image-match", "suit-condition-check-content",
                   "suit-condition-component-slot", "suit-condition-abort", "suit-condition-version",
                   "suit-directive-set-component-index", "suit-directive-fetch", "suit-directive-copy",
                   "suit-directive-write", "suit-directive-invoke", "suit-directive-swap"]
COMPARISONS = ["greater", "greater-equal", "equal", "lesser-equal", "lesser"]


def random_parameters(rng):
    makers = {
        "vendor-id": lambda: rng.choice(UUIDS), "class-id": lambda: rng.choice(UUIDS).upper(),
        "device-id": lambda: rng.choice(UUIDS).replace("-", ""),
        "image-digest": lambda: {"algorithm": (alg := rng.choice(["sha256", "sha384", "sha512"])),
                                 "digest": rng.randbytes(rng.choice([32, 48, 64, 3])).hex()},
        "component-slot": lambda: rng.choice([0, 1, 23, 24, 2**32, 2**64 - 1]),
        "strict-order": lambda: rng.random() < 0.5, "soft-failure": lambda: rng.random() < 0.5,
        "image-size": lambda: rng.randrange(2**40), "content": lambda: rng.randbytes(rng.randrange(6)).hex(),
        "uri": lambda: rng.choice(["", "https://example.com/fw.bin", "coap://[::1]/é"]),
        "source-component": lambda: rng.randrange(3), "invoke-args": lambda: rng.randbytes(rng.randrange(4)).hex(),
        "fetch-arguments": lambda: rng.randbytes(rng.randrange(4)).hex(),
        "version": lambda: {"comparison": rng.choice(COMPARISONS),
                            "value": [rng.randrange(-5, 300) for _ in range(rng.randrange(4))]},
    }
    names = rng.sample(sorted(makers), rng.randrange(len(makers) + 1))
    return {name: makers[name]() for name in names}


def random_commands(rng, depth=0):
    commands = []
    for _ in range(rng.randrange(6)):
        kind = rng.random()
        if kind < 0.45:
            commands.append({rng.choice(POLICY_COMMANDS): rng.choice([0, 2, 15, 16, 255, 2**64 - 1])})
        elif kind < 0.65:
            commands.append({"suit-directive-override-parameters": random_parameters(rng)})
        elif kind < 0.75 and depth < 2:
            alternatives = [random_commands(rng, depth + 1) for _ in range(rng.randrange(4))]
            if rng.random() < 0.3:
                alternatives.insert(rng.randrange(len(alternatives) + 1), None)
            commands.append({"suit-directive-try-each": alternatives})
        elif kind < 0.83 and depth < 2:
            commands.append({"suit-directive-run-sequence": random_commands(rng, depth + 1)})
        elif kind < 0.95:
            shorthand = {"comparison": rng.choice(COMPARISONS),
                         "value": [[rng.randrange(-2, 20) for _ in range(rng.randrange(1, 4))]
                                   for _ in range(rng.randrange(4))]}
            if rng.random() < 0.5:
                shorthand["policy"] = rng.choice([0, 7, 15])
            commands.append({"suit-condition-version": shorthand})
        else:
            commands.append({"suit-command-custom": rng.choice([1, "text", [1, {"a": None}], {"b": 1.5}])})
    return commands


def random_description(rng):
    document = {"version": rng.choice([1, 1, 1, 2]), "sequence-number": rng.randrange(2**64),
                "suit-common": {"suit-components": [[rng.randbytes(rng.randrange(3)).hex()
                                                     for _ in range(rng.randrange(3))] for _ in range(rng.randrange(4))],
                                "suit-shared-sequence": random_commands(rng)}}
    if rng.random() < 0.3:
        document["suit-set-version"] = [rng.randrange(-3, 10) for _ in range(rng.randrange(1, 4))]
    names = rng.sample(SEQUENCES, rng.randrange(len(SEQUENCES) + 1))
    if names:
        document["sequence"] = {name: random_commands(rng) for name in names}
    return document


EXAMPLES = sorted(REPO.glob("examples/*/manifest.json"))
RANDOM = [random_description(random.Random(seed)) for seed in range(120)]
TABLES = list(ACCEPTED.values()) + [case[1] for case in REFUSED if case[0] != "reader fault"]


def mervel_manifest(tmp_path, document) -> bytes:
    """The bstr-wrapped manifest `mervel` writes for a description."""
    source = tmp_path / "m.json"
    source.write_text(json.dumps(document))
    result = run([find_program("cli/mervel"), source, "-o", tmp_path / "out"], text=True)
    assert result.returncode == 0, (result.stderr, document)
    return cbor2.dumps(cbor2.loads((tmp_path / "out" / "m.cbor").read_bytes()).value[3])


def decompiled(tmp_path, data: bytes) -> dict:
    source = tmp_path / "in.cbor"
    source.write_bytes(data)
    result = tool("decompile", source, "--json", text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("group", ["examples", "tables", "random"])
def test_decompile_then_mervel_gives_the_same_manifest(tmp_path, group):
    documents = {"examples": [json.loads(p.read_text()) for p in EXAMPLES], "tables": TABLES, "random": RANDOM}[group]
    for document in documents:
        manifest = mervel_manifest(tmp_path, document)
        # From the envelope and from the bare bstr-wrapped manifest alike.
        envelope = (tmp_path / "out" / "m.cbor").read_bytes()
        for data in (envelope, manifest):
            report = decompiled(tmp_path, data)
            assert report["exact"] is True and report["lost"] == [], (document, report)
            assert mervel_manifest(tmp_path, report["description"]) == manifest, document


def test_the_random_descriptions_use_every_command_parameter_and_sequence():
    text = json.dumps(RANDOM)
    for name in POLICY_COMMANDS + SEQUENCES + ["suit-directive-try-each", "suit-directive-run-sequence",
                                               "suit-command-custom", "suit-set-version", "null"]:
        assert f'"{name}"' in text or name == "null" and "null" in text, name
    for parameter in ["vendor-id", "class-id", "device-id", "image-digest", "component-slot", "strict-order",
                      "soft-failure", "image-size", "content", "uri", "source-component", "invoke-args",
                      "fetch-arguments", "version"]:
        assert f'"{parameter}"' in text, parameter


def test_version_shorthands_come_back_as_shorthands(tmp_path):
    document = ACCEPTED["version shorthands, one value and two"]
    report = decompiled(tmp_path, mervel_manifest(tmp_path, document))
    assert report["description"]["sequence"] == document["sequence"]


def test_canonical_envelopes_decompile_to_a_description_that_builds_the_same(tmp_path):
    for document in ACCEPTED.values():
        source = tmp_path / "d.json"
        source.write_text(json.dumps(document))
        built = tool("build", source, "-o", tmp_path / "e.suit")
        assert built.returncode == 0
        report = decompiled(tmp_path, (tmp_path / "e.suit").read_bytes())
        # mervel writes other map orders: the description is whole, the bytes differ (a note says so).
        assert [f["code"] for f in report["lost"]] in ([], ["other-bytes"])
        source.write_text(json.dumps(report["description"]))
        again = tool("build", source, "-o", tmp_path / "again.suit")
        assert again.returncode == 0
        assert (tmp_path / "again.suit").read_bytes() == (tmp_path / "e.suit").read_bytes()


# The draft examples: what their descriptions cannot hold (pointer, words), and whether
# `mervel-tool build` accepts the description. Every member of the drafts has its place in a
# description; only the severed form of example 2 lacks what the envelope no longer carries (the
# round trip of every example is in test_tool_suit_examples.py).
DRAFT_EXAMPLES = {
    "draft-ietf-suit-manifest-37/example0.signed.hex": ([], True),
    "draft-ietf-suit-manifest-37/example1.signed.hex": ([], True),
    "draft-ietf-suit-manifest-37/example2.signed.hex": ([], True),
    "draft-ietf-suit-manifest-37/example2.severed-signed.hex": ([
        ("/suit-text", "the text is severed and the envelope does not hold it"),
        ("/sequence/payload-installation", "the sequence is severed and the envelope does not hold it")], True),
    "draft-ietf-suit-manifest-37/example3.signed.hex": ([], True),
    "draft-ietf-suit-manifest-37/example4.signed.hex": ([], True),
    "draft-ietf-suit-manifest-37/example5.signed.hex": ([], True),
    "draft-ietf-suit-firmware-encryption-24/suit-manifest-aes-kw.hex.signed": ([], True),
    "draft-ietf-suit-trust-domains-11/example0_dependent.hex": ([], True),
    "draft-ietf-suit-trust-domains-11/example1_process.hex": ([], True),
}


def test_every_draft_example_decompiles():
    for path in vectors_matching(SUIT, "*/*.hex*"):
        result = tool("decompile", path, "--json", text=True)
        assert result.returncode == 0, (path.name, result.stderr)
        report = json.loads(result.stdout)
        for finding in report["lost"]:
            assert finding["severity"] in ("warning", "note") and finding["message"], finding
        assert report["exact"] is False  # made elsewhere: other map orders or members


@pytest.mark.parametrize("name", sorted(DRAFT_EXAMPLES))
def test_draft_examples_give_the_closest_description(tmp_path, name):
    expected, builds = DRAFT_EXAMPLES[name]
    path = SUIT / name
    data = bytes.fromhex("".join(vectors_matching(path.parent, path.name)[0].read_text().split()))
    report = decompiled(tmp_path, data)
    lost = [(f["pointer"], f["message"]) for f in report["lost"] if f["code"] == "not-representable"]
    assert len(lost) == len(expected), lost
    for (pointer, words), (got_pointer, message) in zip(sorted(expected), sorted(lost)):
        assert got_pointer == pointer and message.startswith(words), (pointer, words, message)
    source = tmp_path / "d.json"
    source.write_text(json.dumps(report["description"]))
    built = tool("build", source, "-o", tmp_path / "e.suit", text=True)
    if builds:
        assert built.returncode == 0, built.stderr
        assert problems((tmp_path / "e.suit").read_bytes(), parts=EXTENDED, zcbor=False) == []
        # The manifest's content survives: mervel-tool build writes exactly the draft's manifest
        # where the description held everything (the draft examples are in canonical order).
        if not expected:
            original = cbor2.loads(data).value[3]
            assert cbor2.loads((tmp_path / "e.suit").read_bytes()).value[3] == original
    else:
        assert built.returncode == 1 and "error: the description was refused" in built.stderr


def test_output_file_and_failures(tmp_path):
    document = ACCEPTED["every parameter"]
    manifest = mervel_manifest(tmp_path, document)
    source = tmp_path / "m.suit"
    source.write_bytes(manifest)
    target = tmp_path / "d.json"
    result = tool("decompile", source, "-o", target, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert mervel_manifest(tmp_path, json.loads(target.read_text())) == manifest
    assert tool("decompile", source, text=True).stdout == target.read_text()
    (tmp_path / "bad.cbor").write_bytes(b"\x01")
    bad = tool("decompile", tmp_path / "bad.cbor", text=True)
    assert bad.returncode == 1
    assert bad.stderr == (f'error: failed to decompile "{tmp_path}/bad.cbor": the input is neither an envelope nor a '
                          "bstr-wrapped manifest\n")
    assert tool("decompile", text=True).returncode == 2
