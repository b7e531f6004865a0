"""schema/manifest.schema.json against the manifest reader: the examples validate, descriptions the
reader refuses for a rule a schema can state are refused by the schema too (and by `mervel`, with the
whole error line checked), and edge forms the reader accepts are not refused by the schema."""
import json

import jsonschema
import pytest

from conftest import REPO, find_program, run

SCHEMA_PATH = REPO / "schema" / "manifest.schema.json"
EXAMPLES = sorted(REPO.glob("examples/*/manifest.json"))

VENDOR = "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe"
DIGEST = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"


@pytest.fixture(scope="module")
def validator():
    schema = json.loads(SCHEMA_PATH.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


MISSING = object()


def desc(shared=MISSING, sequence=MISSING, drop=(), **top):
    """A small valid description, changed as asked: `shared` replaces the shared sequence,
    `sequence` the named sequences, `drop` removes top-level members, `top` sets them."""
    d = {
        "version": 1,
        "sequence-number": 1,
        "suit-common": {
            "suit-components": [["00"]],
            "suit-shared-sequence": shared if shared is not MISSING else [
                {"suit-directive-override-parameters": {"vendor-id": VENDOR}},
                {"suit-condition-vendor-identifier": 15},
            ],
        },
    }
    if sequence is not MISSING:
        d["sequence"] = sequence
    for name in drop:
        del d[name]
    for name, value in top.items():
        d[name.replace("_", "-")] = value
    return d


def params(**values):
    """A shared sequence holding one override of the given parameters (`_` spelled `-`)."""
    return [{"suit-directive-override-parameters": {k.replace("_", "-"): v for k, v in values.items()}}]


def install(*commands):
    return {"payload-installation": list(commands)}


def no_common_member(name):
    d = desc()
    del d["suit-common"][name]
    return d


# (id, description, display text of the reader's error)
REJECTED = [
    ("no-version", desc(drop=["version"]), "Unsupported input: No version"),
    ("negative-version", desc(version=-1), "Unsupported input: Invalid version"),
    ("string-version", desc(version="1"), "Unsupported input: Invalid version"),
    ("no-sequence-number", desc(drop=["sequence-number"]), "Unsupported input: No sequence-number"),
    ("sequence-number-above-u64", desc(sequence_number=18446744073709551616),
     "Unsupported input: Invalid sequence-number"),
    ("empty-set-version", desc(suit_set_version=[]), "Unsupported input: Invalid suit-set-version"),
    ("set-version-above-i64", desc(suit_set_version=[9223372036854775808]),
     "Unsupported input: Invalid suit-set-version"),
    ("set-version-null", desc(suit_set_version=None), "Unsupported input: Invalid suit-set-version"),
    ("no-suit-common", desc(drop=["suit-common"]), "Unsupported input: No suit-common"),
    ("suit-common-array", desc(suit_common=[]), "Unsupported input: No suit-components"),
    ("no-components", no_common_member("suit-components"), "Unsupported input: No suit-components"),
    ("component-odd-hex", desc(suit_common={"suit-components": [["abc"]], "suit-shared-sequence": []}),
     "Unsupported input: Invalid suit-components"),
    ("component-not-list", desc(suit_common={"suit-components": ["00"], "suit-shared-sequence": []}),
     "Unsupported input: Invalid suit-components"),
    ("no-shared-sequence", no_common_member("suit-shared-sequence"),
     "Unsupported command: Invalid command sequence in suit-shared-sequence"),
    ("sequence-array", desc(sequence=[]), "Unsupported command: Invalid command sequence"),
    ("sequence-null", desc(sequence=None), "Unsupported command: Invalid command sequence"),
    ("unknown-sequence-name", desc(sequence={"payload-install": []}),
     "Unsupported command: Unknown command sequence payload-install"),
    ("sequence-name-case", desc(sequence={"Suit-Invoke": []}),
     "Unsupported command: Unknown command sequence Suit-Invoke"),
    ("unknown-command", desc(sequence=install({"suit-directive-reboot": 15})),
     "Unsupported command: Unknown command suit-directive-reboot in payload-installation"),
    ("entry-two-keys", desc(sequence={"payload-fetch": [{"suit-directive-fetch": 2, "suit-condition-image-match": 15}]}),
     "Unsupported command: Command entry must have exactly one key, got 2 in payload-fetch"),
    ("entry-empty", desc(shared=[{}]),
     "Unsupported command: Command entry must have exactly one key, got 0 in suit-shared-sequence"),
    ("entry-string", desc(sequence=install("suit-directive-fetch")),
     "Unsupported command: Invalid command entry in payload-installation"),
    ("negative-policy", desc(sequence=install({"suit-directive-copy": -1})),
     "Unsupported command: Invalid suit-directive-copy argument in payload-installation"),
    ("float-policy", desc(sequence=install({"suit-condition-image-match": 1.5})),
     "Unsupported command: Invalid suit-condition-image-match argument in payload-installation"),
    ("null-policy", desc(sequence=install({"suit-directive-fetch": None})),
     "Unsupported command: Invalid suit-directive-fetch argument in payload-installation"),
    ("component-index-string", desc(shared=[{"suit-directive-set-component-index": "0"}]),
     "Unsupported command: Invalid suit-directive-set-component-index argument in suit-shared-sequence"),
    ("try-each-number", desc(sequence=install({"suit-directive-try-each": [[], 1]})),
     "Unsupported command: Invalid command sequence in payload-installation"),
    ("try-each-object", desc(sequence=install({"suit-directive-try-each": {}})),
     "Unsupported command: Invalid suit-directive-try-each argument in payload-installation"),
    ("run-sequence-object", desc(sequence={"suit-load": [{"suit-directive-run-sequence": {}}]}),
     "Unsupported command: Invalid command sequence in suit-load"),
    ("override-array", desc(shared=[{"suit-directive-override-parameters": []}]),
     "Unsupported command: Invalid suit-directive-override-parameters argument in suit-shared-sequence"),
    ("deep-fault-located-at-top", desc(sequence={"suit-load": [{"suit-directive-try-each": [[
        {"suit-directive-run-sequence": [{"suit-directive-try-each": [[{"suit-condition-abort": "x"}]]}]}]]}]}),
     "Unsupported command: Invalid suit-condition-abort argument in suit-load"),
    ("version-shorthand-no-comparison",
     desc(sequence=install({"suit-condition-version": {"value": [[1]]}})),
     "Unsupported command: Invalid suit-condition-version argument in payload-installation"),
    ("version-shorthand-bad-comparison",
     desc(sequence=install({"suit-condition-version": {"comparison": "newer", "value": [[1]]}})),
     "Unsupported command: Invalid suit-condition-version argument in payload-installation"),
    ("version-shorthand-flat-value",
     desc(sequence=install({"suit-condition-version": {"comparison": "equal", "value": [1, 2]}})),
     "Unsupported command: Invalid suit-condition-version argument in payload-installation"),
    ("version-shorthand-negative-policy",
     desc(sequence=install({"suit-condition-version": {"comparison": "equal", "value": [[1]], "policy": -1}})),
     "Unsupported command: Invalid suit-condition-version argument in payload-installation"),
    ("version-shorthand-empty-object", desc(sequence=install({"suit-condition-version": {}})),
     "Unsupported command: Invalid suit-condition-version argument in payload-installation"),
    ("version-condition-string", desc(sequence=install({"suit-condition-version": "1.2"})),
     "Unsupported command: Invalid suit-condition-version argument in payload-installation"),
    ("unknown-parameter", desc(shared=params(Image_Size=10)),
     "Unsupported parameter: Unknown parameter Image-Size in suit-shared-sequence"),
    ("image-size-string", desc(shared=params(image_size="1024")),
     "Unsupported parameter: Invalid image-size parameter in suit-shared-sequence"),
    ("image-size-negative", desc(shared=params(image_size=-1)),
     "Unsupported parameter: Invalid image-size parameter in suit-shared-sequence"),
    ("strict-order-number", desc(shared=params(strict_order=1)),
     "Unsupported parameter: Invalid strict-order parameter in suit-shared-sequence"),
    ("soft-failure-string", desc(shared=params(soft_failure="true")),
     "Unsupported parameter: Invalid soft-failure parameter in suit-shared-sequence"),
    ("vendor-id-30-digits", desc(shared=params(vendor_id="fa6b4a53-d5ad-5fdf-be9d-e663e4d41f")),
     "Unsupported parameter: Invalid vendor-id parameter in suit-shared-sequence"),
    ("class-id-not-hex", desc(shared=params(class_id="zz6b4a53-d5ad-5fdf-be9d-e663e4d41ffe")),
     "Unsupported parameter: Invalid class-id parameter in suit-shared-sequence"),
    ("device-id-braces", desc(shared=params(device_id="{fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe}")),
     "Unsupported parameter: Invalid device-id parameter in suit-shared-sequence"),
    ("content-bad-hex", desc(shared=params(content="zz")),
     "Unsupported parameter: Invalid content parameter in suit-shared-sequence"),
    ("invoke-args-odd-hex", desc(shared=params(invoke_args="123")),
     "Unsupported parameter: Invalid invoke-args parameter in suit-shared-sequence"),
    ("fetch-arguments-hex-prefix", desc(shared=params(fetch_arguments="0x10")),
     "Unsupported parameter: Invalid fetch-arguments parameter in suit-shared-sequence"),
    ("uri-number", desc(shared=params(uri=7)),
     "Unsupported parameter: Invalid uri parameter in suit-shared-sequence"),
    ("source-component-float", desc(shared=params(source_component=0.5)),
     "Unsupported parameter: Invalid source-component parameter in suit-shared-sequence"),
    ("component-slot-null", desc(shared=params(component_slot=None)),
     "Unsupported parameter: Invalid component-slot parameter in suit-shared-sequence"),
    ("digest-algorithm-upper-case",
     desc(shared=params(image_digest={"algorithm": "SHA256", "digest": DIGEST})),
     "Unsupported COSE algorithm: SHA256 for image-digest in suit-shared-sequence"),
    ("digest-algorithm-sha1", desc(shared=params(image_digest={"algorithm": "sha1", "digest": DIGEST})),
     "Unsupported COSE algorithm: sha1 for image-digest in suit-shared-sequence"),
    ("digest-algorithm-number", desc(shared=params(image_digest={"algorithm": -16, "digest": DIGEST})),
     "Unsupported parameter: Invalid image-digest parameter in suit-shared-sequence"),
    ("digest-missing", desc(shared=params(image_digest={"algorithm": "sha256"})),
     "Unsupported parameter: Invalid image-digest parameter in suit-shared-sequence"),
    ("digest-as-string", desc(shared=params(image_digest=DIGEST)),
     "Unsupported parameter: Invalid image-digest parameter in suit-shared-sequence"),
    ("version-parameter-bad-comparison", desc(shared=params(version={"comparison": "Equal", "value": [1]})),
     "Unsupported parameter: Invalid version parameter in suit-shared-sequence"),
    ("version-parameter-no-value", desc(shared=params(version={"comparison": "equal"})),
     "Unsupported parameter: Invalid version parameter in suit-shared-sequence"),
    ("version-parameter-float", desc(shared=params(version={"comparison": "equal", "value": [1.5]})),
     "Unsupported parameter: Invalid version parameter in suit-shared-sequence"),
]

# (id, description): forms the reader accepts, which the schema must not refuse.
ACCEPTED = [
    ("largest-numbers", desc(version=18446744073709551615, sequence_number=18446744073709551615,
                             suit_set_version=[-9223372036854775808, 9223372036854775807])),
    ("unknown-members-ignored", {**desc(sequence={}), "comment": "ignored", "x-build": {"id": 7}}),
    ("empty-components", desc(suit_common={"suit-components": [], "suit-shared-sequence": []})),
    ("empty-component-parts", desc(suit_common={"suit-components": [[], [""]], "suit-shared-sequence": [],
                                                "note": 1})),
    ("uuid-forms", desc(shared=params(vendor_id="fa6b4a53d5ad5fdfbe9de663e4d41ffe",
                                      class_id="-FA6B-4a53d5ad5fdfbe9de663e4d41ffe--",
                                      device_id="f-a-6-b4a53d5ad5fdfbe9de663e4d41ffe"))),
    ("all-parameters", desc(shared=params(
        vendor_id=VENDOR, class_id=VENDOR, device_id=VENDOR,
        image_digest={"algorithm": "sha512", "digest": "00", "note": "ignored"},
        component_slot=0, strict_order=True, soft_failure=False, image_size=0, content="",
        uri="", source_component=1, invoke_args="0A0b", fetch_arguments="ff",
        version={"comparison": "lesser-equal", "value": [], "policy": "ignored"}))),
    ("every-command", desc(sequence={
        "payload-fetch": [{"suit-directive-set-component-index": 18446744073709551615},
                          {"suit-directive-fetch": 0}, {"suit-directive-write": 2},
                          {"suit-directive-copy": 2}, {"suit-directive-swap": 2}],
        "payload-installation": [{"suit-condition-class-identifier": 15},
                                 {"suit-condition-device-identifier": 15},
                                 {"suit-condition-check-content": 15},
                                 {"suit-condition-component-slot": 15}, {"suit-condition-abort": 15}],
        "image-validation": [{"suit-condition-image-match": 15}, {"suit-condition-version": 15}],
        "suit-load": [{"suit-directive-run-sequence": []},
                      {"suit-directive-run-sequence": [{"suit-directive-copy": 2}]}],
        "suit-invoke": [{"suit-directive-invoke": 2}, {"suit-command-custom": {"b": [1, None], "a": "x"}},
                        {"suit-command-custom": None}],
    })),
    ("try-each-with-nulls", desc(sequence=install(
        {"suit-directive-try-each": [[], None, [{"suit-directive-copy": 15}], None]},
        {"suit-directive-try-each": [None]},
        {"suit-directive-try-each": []}))),
    ("version-shorthand-forms", desc(sequence=install(
        {"suit-condition-version": {"comparison": "greater-equal", "value": [[1, 2], [3], []]}},
        {"suit-condition-version": {"comparison": "lesser", "value": [[-1]], "policy": 0, "note": 1}},
        {"suit-condition-version": {"comparison": "equal", "value": []}}))),
]


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.parent.name)
def test_every_example_validates(validator, path):
    errors = [e.message for e in validator.iter_errors(json.loads(path.read_text()))]
    assert errors == []


def test_examples_exist():
    assert len(EXAMPLES) >= 5


@pytest.mark.parametrize("case", REJECTED, ids=[c[0] for c in REJECTED])
def test_schema_refuses_what_the_reader_refuses(validator, case):
    _, description, _ = case
    assert not validator.is_valid(description)


@pytest.mark.parametrize("case", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_schema_accepts_what_the_reader_accepts(validator, case):
    _, description = case
    errors = [e.message for e in validator.iter_errors(description)]
    assert errors == []


@pytest.fixture(scope="module")
def mervel():
    return find_program("cli/mervel")


def compile_description(mervel, tmp_path, description):
    (tmp_path / "bad.json").write_text(json.dumps(description))
    return run([mervel, "bad.json"], cwd=tmp_path, text=True)


@pytest.mark.parametrize("case", REJECTED, ids=[c[0] for c in REJECTED])
def test_mervel_refuses_with_its_message(mervel, tmp_path, case):
    _, description, message = case
    result = compile_description(mervel, tmp_path, description)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f'Using path: "bad.json"\nerror: failed to parse manifest "bad.json": {message}\n')


@pytest.mark.parametrize("case", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_mervel_accepts(mervel, tmp_path, case):
    _, description = case
    result = compile_description(mervel, tmp_path, description)
    assert (result.returncode, result.stderr) == (0, 'Using path: "bad.json"\n')
    assert result.stdout.startswith("digest string :: ")


def test_schema_names_every_command_and_parameter():
    """The schema's command, parameter and sequence lists are the reader's (a name missing from
    the schema would be refused by it although mervel accepts it, and editors would not offer it)."""
    schema = json.loads(SCHEMA_PATH.read_text())["$defs"]
    assert sorted(schema["command"]["properties"]) == sorted([
        "suit-condition-vendor-identifier", "suit-condition-class-identifier",
        "suit-condition-device-identifier", "suit-condition-image-match", "suit-condition-check-content",
        "suit-condition-component-slot", "suit-condition-abort", "suit-condition-version",
        "suit-directive-set-component-index", "suit-directive-try-each", "suit-directive-override-parameters",
        "suit-directive-fetch", "suit-directive-copy", "suit-directive-write", "suit-directive-invoke",
        "suit-directive-run-sequence", "suit-directive-swap", "suit-command-custom"])
    assert sorted(schema["parameters"]["properties"]) == sorted([
        "vendor-id", "class-id", "image-digest", "component-slot", "strict-order", "soft-failure",
        "image-size", "content", "uri", "source-component", "invoke-args", "device-id", "fetch-arguments",
        "version"])
    assert sorted(schema["sequences"]["properties"]) == sorted([
        "payload-fetch", "payload-installation", "image-validation", "suit-load", "suit-invoke"])
    undocumented = [name for group in ("command", "parameters", "sequences")
                    for name, rule in schema[group]["properties"].items() if not rule.get("description")]
    assert undocumented == []
