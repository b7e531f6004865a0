"""`mervel-tool build`: every envelope it writes is valid under the IETF CDDL of SUIT at every
bstr-wrapped level (cddl-verifier, and zcbor when its environment is there) and in canonical order
(cbor2); what would break the draft is refused with findings and nothing is written; --compat gives
`mervel`'s exact bytes; keys, -o, --hex and --json behave as their help says."""
import hashlib
import pathlib
import sysconfig
import json

import cbor2
import pytest
from cryptography.hazmat.primitives import serialization

from cddl_support import problems
from conftest import REPO, find_program, run
from inspect_support import peer_verify

EXAMPLES = REPO / "examples"
KEYS = EXAMPLES / "keys"
VENDOR = "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe"
CLASS = "1492af14-2569-5e48-bf42-9b2d51f2ab45"
DIGEST = {"algorithm": "sha256", "digest": "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"}
CHECKS = [{"suit-directive-override-parameters": {"vendor-id": VENDOR, "class-id": CLASS}},
          {"suit-condition-vendor-identifier": 15}, {"suit-condition-class-identifier": 15}]


def tool(*args, **kwargs):
    return run([find_program("tool/mervel-tool"), *args], **kwargs)


def description(shared=None, sequences=None, components=(("00",),), **top):
    document = {"version": 1, "sequence-number": 4,
                "suit-common": {"suit-components": [list(c) for c in components],
                                "suit-shared-sequence": CHECKS if shared is None else shared}}
    if sequences is not None:
        document["sequence"] = sequences
    document.update(top)
    return document


def build(tmp_path, document, *args):
    """(result, envelope bytes or None) of `mervel-tool build` on a description, written to a file."""
    source = tmp_path / "d.json"
    source.write_text(json.dumps(document))
    target = tmp_path / "out.suit"
    target.unlink(missing_ok=True)
    result = tool("build", source, "-o", target, *args, text=True)
    return result, target.read_bytes() if target.exists() else None


def mervel_envelope(tmp_path, document, *args) -> bytes:
    source = tmp_path / "m.json"
    source.write_text(json.dumps(document))
    result = run([find_program("cli/mervel"), source, "-o", tmp_path / "mervel", *args], text=True)
    assert result.returncode == 0, result.stderr
    return (tmp_path / "mervel" / "m.cbor").read_bytes()


def manifest_of(envelope: bytes) -> dict:
    return cbor2.loads(cbor2.loads(envelope).value[3])


def conformance_problems(envelope: bytes, zcbor: bool = True) -> list:
    """problems() of an envelope, less one known disagreement: zcbor decodes a map in the order of its
    schema, where suit-set-version (key 6, an extension of the unseverable members) follows invoke (9),
    so it refuses the canonical order 6 < 7 that the draft requires. cddl-verifier still judges those
    levels, and the canonical order is still checked. zcbor, the slower validator, is asked unless
    `zcbor` is false."""
    found = problems(envelope, zcbor=zcbor)
    if 6 in manifest_of(envelope):
        found = [p for p in found if not (p.startswith(("envelope: zcbor", "envelope/manifest: zcbor"))
                                          and "Iterator not consumed" in p)]
    return found


INSTALL = [{"suit-directive-override-parameters": {"uri": "https://example.com/a.bin", "image-digest": DIGEST}},
           {"suit-directive-fetch": 15}, {"suit-condition-image-match": 15}]
# Descriptions that, between them, use every command, parameter and sequence a description can hold.
ACCEPTED = {
    "all five sequences": description(sequences={
        "suit-invoke": [{"suit-directive-invoke": 15}],
        "suit-load": [{"suit-directive-override-parameters": {"source-component": 0}}, {"suit-directive-copy": 15}],
        "payload-installation": INSTALL,
        "image-validation": [{"suit-directive-override-parameters": {"image-digest": DIGEST}},
                             {"suit-condition-image-match": 15}],
        "payload-fetch": [{"suit-directive-override-parameters": {"uri": "https://example.com/b.bin"}},
                          {"suit-directive-fetch": 2}],
    }),
    "every parameter": description(shared=[
        {"suit-directive-override-parameters": {
            "vendor-id": VENDOR, "class-id": CLASS, "device-id": "9f1ba2e4-0c6b-4b1f-8c5e-8d0f7f8a1b2c",
            "image-digest": {"algorithm": "sha384", "digest": "ab" * 48}, "component-slot": 1,
            "strict-order": True, "soft-failure": False, "image-size": 1024, "content": "c0ffee",
            "uri": "coap://example.com/fw", "source-component": 0, "invoke-args": "0102",
            "fetch-arguments": "a1", "version": {"comparison": "greater", "value": [1, 2, 3]}}},
        {"suit-condition-vendor-identifier": 15}, {"suit-condition-class-identifier": 15},
        {"suit-condition-device-identifier": 3}, {"suit-condition-component-slot": 15},
        {"suit-condition-check-content": 15}, {"suit-condition-version": 15}]),
    "the directives and control flow": description(
        components=(("00",), ("01",)),
        shared=[{"suit-directive-set-component-index": 0}, *CHECKS,
                {"suit-directive-try-each": [[{"suit-condition-abort": 0}], [{"suit-condition-image-match": 15}],
                                             None]},
                {"suit-directive-run-sequence": [{"suit-directive-set-component-index": 1},
                                                 {"suit-directive-override-parameters": {"image-digest": DIGEST}}]}],
        sequences={"payload-installation": [
            {"suit-directive-set-component-index": 0},
            {"suit-directive-override-parameters": {"content": "00ff"}}, {"suit-directive-write": 15},
            {"suit-directive-set-component-index": 1},
            {"suit-directive-override-parameters": {"source-component": 0}}, {"suit-directive-swap": 15},
            {"suit-directive-try-each": [[{"suit-directive-copy": 15}], [{"suit-directive-swap": 0}]]},
            {"suit-directive-run-sequence": [{"suit-condition-image-match": 15}]}]}),
    "version shorthands, one value and two": description(
        shared=CHECKS + [{"suit-condition-version": {"comparison": "lesser-equal", "value": [[2, 0]]}}],
        sequences={"payload-installation": [
            {"suit-condition-version": {"comparison": "equal", "value": [[1, 3], [1, 4, 1]], "policy": 3}},
            {"suit-condition-version": {"comparison": "greater-equal", "value": [[1]], "policy": 7}}]}),
    "set-version": description(**{"suit-set-version": [1, 5, 0]}),
}
EXAMPLE_DESCRIPTIONS = sorted(p for p in EXAMPLES.glob("*/manifest.json"))


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_accepted_descriptions_give_conformant_canonical_envelopes(tmp_path, name):
    result, envelope = build(tmp_path, ACCEPTED[name])
    assert result.returncode == 0, result.stderr
    assert "error:" not in result.stderr
    assert conformance_problems(envelope) == []


@pytest.mark.parametrize("path", EXAMPLE_DESCRIPTIONS, ids=lambda p: p.parent.name)
def test_every_example_builds_conformant_and_signed(tmp_path, path):
    target = tmp_path / "e.suit"
    result = tool("build", path, "-k", KEYS / "example-p256.pem", "-o", target, text=True)
    assert result.returncode == 0, result.stderr
    assert conformance_problems(target.read_bytes()) == []
    key = serialization.load_pem_private_key((KEYS / "example-p256.pem").read_bytes(), None)
    assert peer_verify(target.read_bytes(), [key.public_key()])


def test_examples_from_templates_give_the_same_envelope_as_their_json(tmp_path):
    for path in EXAMPLE_DESCRIPTIONS:
        folder = path.parent
        from_json = tool("build", path, text=True)
        from_template = tool("build", "--template", folder / "manifest.json.j2", "--vars-file", folder / "vars.json",
                             text=True)
        assert from_json.returncode == from_template.returncode == 0, (from_json.stderr, from_template.stderr)
        assert from_json.stdout == from_template.stdout


def test_all_five_sequences_and_override_parameters_are_in_canonical_order(tmp_path):
    _, envelope = build(tmp_path, ACCEPTED["all five sequences"])
    manifest = manifest_of(envelope)
    assert list(manifest) == [1, 2, 3, 7, 8, 9, 16, 20]
    shared = cbor2.loads(cbor2.loads(manifest[3])[4])
    assert list(shared[1]) == [1, 2]  # vendor-id before class-id, unlike `mervel`
    compat = manifest_of(mervel_envelope(tmp_path, ACCEPTED["all five sequences"]))
    assert list(compat) == [1, 2, 3, 7, 16, 20, 9, 8]


def test_a_single_version_value_is_written_without_a_try_each(tmp_path):
    document = ACCEPTED["version shorthands, one value and two"]
    result, envelope = build(tmp_path, document)
    assert "[version-shorthand-single]" in result.stderr
    manifest = manifest_of(envelope)
    shared = cbor2.loads(cbor2.loads(manifest[3])[4])
    # ... override(version: lesser-equal [2, 0]), condition-version 15
    assert shared[-4] == 20 and list(shared[-3]) == [28]
    assert cbor2.loads(shared[-3][28]) == [4, [2, 0]]  # lesser-equal
    assert shared[-2:] == [28, 15]
    install = cbor2.loads(manifest[20])
    assert install[0] == 15 and len(install[1]) == 2  # two values: the try-each stays
    assert install[2:] == [20, {28: cbor2.dumps([2, [1]])}, 28, 7]


def test_compat_gives_mervels_bytes(tmp_path):
    for document in [ACCEPTED["all five sequences"], ACCEPTED["version shorthands, one value and two"],
                     description(shared=[])]:
        for args in [(), ("-k", str(KEYS / "example-p384.pem"))]:
            result, envelope = build(tmp_path, document, "--compat", *args)
            assert result.returncode == 0, result.stderr
            assert envelope == mervel_envelope(tmp_path, document, *args)


def test_compat_still_reports_findings_but_writes(tmp_path):
    result, envelope = build(tmp_path, description(shared=[]), "--compat")
    assert result.returncode == 0
    assert "[empty-sequence]" in result.stderr
    assert envelope is not None and problems(envelope) != []


# (what breaks, description, the finding codes expected among the errors)
REFUSED = [
    ("empty shared sequence", description(shared=[]), {"empty-sequence"}),
    ("empty sequence", description(sequences={"suit-invoke": []}), {"empty-sequence"}),
    ("empty components", description(components=()), {"empty-components"}),
    ("one-alternative try-each", description(sequences={"suit-invoke": [
        {"suit-directive-try-each": [[{"suit-directive-invoke": 15}], None]}]}), {"try-each-alternatives"}),
    ("empty parameter map", description(shared=CHECKS + [{"suit-directive-override-parameters": {}}]),
     {"empty-parameters"}),
    ("directive in the shared sequence", description(shared=CHECKS + [{"suit-directive-fetch": 2}]),
     {"shared-directive"}),
    ("custom command", description(sequences={"suit-invoke": [{"suit-command-custom": 1}]}), {"custom-command"}),
    ("policy bit 4", description(shared=CHECKS + [{"suit-condition-abort": 16}]), {"policy-bits"}),
    ("manifest version 2", dict(description(), version=2), {"manifest-version"}),
    ("short digest", description(shared=CHECKS + [{"suit-directive-override-parameters": {
        "image-digest": {"algorithm": "sha256", "digest": "0011"}}}]), {"digest-length"}),
    ("component index", description(shared=CHECKS + [{"suit-directive-set-component-index": 1}]),
     {"component-index"}),
    ("sequences for sequence", {**description(), "sequences": {"suit-invoke": [{"suit-directive-invoke": 15}]}},
     {"unknown-member"}),
    ("reader fault", description(shared=CHECKS + [{"suit-directive-override-parameters": {"uri": 5}}]),
     {"invalid-value"}),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_breaks_the_draft_is_refused_with_findings_and_nothing_written(tmp_path, case):
    _, document, codes = case
    result, envelope = build(tmp_path, document)
    assert result.returncode == 1
    assert envelope is None
    assert result.stdout == ""
    errors = {line.rsplit("[", 1)[1].rstrip("]") for line in result.stderr.splitlines()
              if line.startswith("error: /") or line.startswith("error: (document)")}
    assert codes <= errors, result.stderr
    assert result.stderr.splitlines()[-1].startswith("error: the description was refused")
    report = tool("build", tmp_path / "d.json", "--json", text=True)
    assert report.returncode == 1
    parsed = json.loads(report.stdout)
    assert parsed["refused"] is True and "envelope" not in parsed
    assert codes <= {f["code"] for f in parsed["findings"] if f["severity"] == "error"}


def test_two_keys_give_two_signatures_in_order(tmp_path):
    keys = [KEYS / "example-p384.pem", KEYS / "example-p256.pem"]
    result, envelope = build(tmp_path, ACCEPTED["all five sequences"], "-k", keys[0], "--key", keys[1])
    assert result.returncode == 0, result.stderr
    assert conformance_problems(envelope) == []
    wrapper = cbor2.loads(cbor2.loads(envelope).value[2])
    assert len(wrapper) == 3
    algorithms = [cbor2.loads(cbor2.loads(block).value[0])[1] for block in wrapper[1:]]
    assert algorithms == [-35, -7]
    public = [serialization.load_pem_private_key(k.read_bytes(), None).public_key() for k in keys]
    assert peer_verify(envelope, public)
    assert not peer_verify(envelope, public[:1])  # each block is checked: one key is not enough


def test_output_forms_agree(tmp_path):
    source = tmp_path / "d.json"
    source.write_text(json.dumps(ACCEPTED["set-version"]))
    _, envelope = build(tmp_path, ACCEPTED["set-version"])
    default = tool("build", source, text=True)
    assert default.returncode == 0 and default.stdout == envelope.hex() + "\n"
    binary = tool("build", source, "-o", "-")
    assert binary.returncode == 0 and binary.stdout == envelope
    hex_file = tmp_path / "e.hex"
    assert tool("build", source, "--hex", "-o", hex_file).returncode == 0
    assert hex_file.read_text() == envelope.hex() + "\n"
    hex_stdout = tool("build", source, "--hex", "-o", "-", text=True)
    assert hex_stdout.stdout == envelope.hex() + "\n"


def test_json_report(tmp_path):
    source = tmp_path / "d.json"
    source.write_text(json.dumps(ACCEPTED["version shorthands, one value and two"]))
    target = tmp_path / "e.suit"
    result = tool("build", source, "--json", "-k", KEYS / "example-p256.pem", "-o", target, text=True)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    envelope = target.read_bytes()
    manifest = cbor2.dumps(cbor2.loads(envelope).value[3])

    assert report["digest"] == {"algorithm": "sha256", "value": hashlib.sha256(manifest).hexdigest()}
    assert report["size"] == len(envelope) and report["manifest-size"] == len(manifest)
    assert report["output"] == str(target) and report["refused"] is False and report["canonical"] is True
    assert report["signers"] == [{"key": str(KEYS / "example-p256.pem"), "algorithm": "ES256"}]
    assert [f["code"] for f in report["findings"]] == ["version-shorthand-single"] * 2
    to_stdout = json.loads(tool("build", source, "--json", text=True).stdout)
    assert to_stdout["output"] is None and bytes.fromhex(to_stdout["envelope"]) != b""


@pytest.mark.parametrize("args, message", [
    ([], "no description given"),
    (["d.json", "--template", "t.j2"], "cannot be used together"),
    (["d.json", "--var", "a=1"], "--var requires --template"),
    (["d.json", "--json", "-o", "-"], "both write to standard output"),
    (["d.json", "--bogus"], "--bogus"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    (tmp_path / "d.json").write_text(json.dumps(ACCEPTED["set-version"]))
    result = tool("build", *args, cwd=tmp_path, text=True)
    assert result.returncode == 2
    assert message in result.stderr


def test_the_installed_command_is_the_build_trees(tmp_path):
    """`pip install .` installs mervel-tool beside mervel; it writes the same bytes as the build tree's."""
    installed = pathlib.Path(sysconfig.get_path("scripts")) / "mervel-tool"
    assert installed.exists(), f"{installed} is missing: `pip install .` installs the command"
    source = tmp_path / "d.json"
    source.write_text(json.dumps(ACCEPTED["all five sequences"]))
    key = KEYS / "example-p256.pem"
    ours = tool("build", source, "-k", key, "-o", "-")
    theirs = run([installed, "build", source, "-k", key, "-o", "-"])
    assert ours.returncode == theirs.returncode == 0
    assert theirs.stdout == ours.stdout


def test_build_help_lists_its_options():
    result = tool("build", "--help", text=True)
    assert result.returncode == 0 and result.stderr == ""
    for option in ["[JSON_PATH]", "--template <PATH>", "--vars-file <PATH>", "--var <KEY=VALUE>", "-k, --key <PEM_FILE>",
                   "-o, --output <FILE>", "--hex", "--json", "--compat"]:
        assert f"\n  {option}" in result.stdout or f"\n      {option}" in result.stdout, option
