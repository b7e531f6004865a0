"""schema/manifest.strict.schema.json, the schema of descriptions for devices, agrees with
`mervel-tool lint` on the structural findings: for every description of the lint table, the build
refusals and the random descriptions of the decompile tests, the strict schema accepts it exactly when
lint finds no error a schema can state (all but a component index beyond the component list). The
examples and the descriptions build accepts validate; the lenient schema still accepts them all."""
import json
import random

import jsonschema
import pytest

from conftest import REPO
from mervel import tool as mtool
from test_tool_build import ACCEPTED, REFUSED, conformance_problems
from test_tool_decompile import COMPARISONS, RANDOM, SEQUENCES, UUIDS
from test_tool_lint import EXTENDED_TABLE, TABLE

STRICT = REPO / "schema" / "manifest.strict.schema.json"
LENIENT = REPO / "schema" / "manifest.schema.json"
# What lint finds that a JSON Schema cannot state: a component index is checked against the list, and
# the hex of a wrapped parameter is decoded as CBOR.
BEYOND_A_SCHEMA = {"component-index", "wrapped-cbor"}


@pytest.fixture(scope="module")
def strict():
    schema = json.loads(STRICT.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def structural_errors(document) -> set:
    return {f.code for f in mtool.lint(json.dumps(document))
            if f.severity == "error" and f.code not in BEYOND_A_SCHEMA}


def test_examples_and_accepted_descriptions_validate(strict):
    documents = [json.loads(p.read_text()) for p in sorted(REPO.glob("examples/*/manifest.json"))]
    documents += list(ACCEPTED.values())
    for document in documents:
        assert list(strict.iter_errors(document)) == [], document
    document = dict(documents[0], **{"$schema": "../schema/manifest.strict.schema.json"})
    assert strict.is_valid(document)


SHARED = ["suit-condition-vendor-identifier", "suit-condition-class-identifier", "suit-condition-image-match",
          "suit-condition-device-identifier", "suit-condition-abort", "suit-condition-version"]
DIRECTIVES = ["suit-directive-fetch", "suit-directive-copy", "suit-directive-write", "suit-directive-invoke",
              "suit-directive-swap"]


def device_commands(rng, shared, depth=0):
    """Commands of the kind mervel-tool build accepts, now and then with one fault a schema can state."""
    commands = []
    for _ in range(rng.randrange(1, 5)):
        kind = rng.random()
        if kind < 0.5:
            commands.append({rng.choice(SHARED if shared else SHARED + DIRECTIVES): rng.randrange(16)})
        elif kind < 0.7:
            algorithm, size = rng.choice([("sha256", 32), ("sha384", 48), ("sha512", 64)])
            parameters = {"vendor-id": rng.choice(UUIDS), "uri": "https://example.com/x",
                          "image-digest": {"algorithm": algorithm, "digest": "ab" * size},
                          "version": {"comparison": rng.choice(COMPARISONS), "value": [1, rng.randrange(9)]},
                          "use-before": rng.randrange(2**40), "update-priority": rng.randrange(-9, 9)}
            chosen = dict(rng.sample(sorted(parameters.items()), rng.randrange(1, 4)))
            if not shared and rng.random() < 0.3:  # the update-management forms, for component 0
                commands.append(rng.choice([{"suit-directive-override-multiple": {"0": chosen}},
                                            {"suit-directive-copy-params": {"0": sorted(chosen)}}]))
            else:
                commands.append({"suit-directive-override-parameters": chosen})
        elif kind < 0.85 and depth < 2:
            alternatives = [device_commands(rng, shared, depth + 1) for _ in range(rng.randrange(2, 4))]
            commands.append({"suit-directive-try-each": alternatives + ([None] if rng.random() < 0.3 else [])})
        else:
            commands.append({"suit-condition-version": {"comparison": rng.choice(COMPARISONS),
                                                        "value": [[1, rng.randrange(9)]] * rng.randrange(1, 3)}})
    return commands


def device_description(seed):
    rng = random.Random(seed)
    document = {"version": 1, "sequence-number": rng.randrange(100),
                "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": device_commands(rng, True)},
                "sequence": {name: device_commands(rng, False) for name in rng.sample(SEQUENCES, rng.randrange(1, 4))}}
    fault = rng.randrange(8)  # 0-3: none; otherwise one fault
    commands = document["sequence"][next(iter(document["sequence"]))]
    if fault == 4:
        commands.append({"suit-directive-fetch": 16})
    elif fault == 5:
        document["suit-common"]["suit-shared-sequence"].append({"suit-directive-invoke": 15})
    elif fault == 6:
        commands.append({"suit-directive-try-each": [[{"suit-directive-invoke": 15}]]})
    elif fault == 7:
        document["suit-common"]["suit-component"] = []
    return document


DEVICE = [device_description(seed) for seed in range(80)]
CASES = ([(case[0], case[1]) for case in TABLE] + [(case[0], case[1]) for case in REFUSED]
         + [(f"random {i}", document) for i, document in enumerate(RANDOM)]
         + [(f"device {i}", document) for i, document in enumerate(DEVICE)])


def test_what_build_accepts_of_them_is_conformant():
    """Every case without an error gives an envelope valid under the CDDL, in canonical order
    (cddl-verifier on each, zcbor on every fourth: it takes a second or more an envelope)."""
    built = 0
    for _, document in CASES:
        try:
            envelope = mtool.build(document).envelope
        except mtool.Refused as refused:
            assert any(f.severity == "error" for f in refused.findings)
            continue
        assert conformance_problems(envelope, zcbor=built % 4 == 0) == [], document
        built += 1
    assert built >= 40


def test_the_cases_hold_both_outcomes():
    clean = [name for name, document in CASES if not structural_errors(document)]
    assert 40 <= len(clean) <= len(CASES) - 100, len(clean)


# The members of mervel-tool's extended descriptions (the rest of SUIT): the schema knows them too.
EXTENDED_CASES = [(f"extended: {case[0]}", case[1]) for case in EXTENDED_TABLE]


@pytest.mark.parametrize("case", CASES + EXTENDED_CASES, ids=[c[0] for c in CASES + EXTENDED_CASES])
def test_the_strict_schema_agrees_with_lint(strict, case):
    _, document = case
    errors = structural_errors(document)
    schema_errors = [e.message for e in strict.iter_errors(document)]
    assert (not errors) == (not schema_errors), (errors, schema_errors[:3])


def test_the_lenient_schema_accepts_what_mervel_accepts():
    lenient = jsonschema.Draft202012Validator(json.loads(LENIENT.read_text()))
    for document in RANDOM:
        assert lenient.is_valid(document), document
