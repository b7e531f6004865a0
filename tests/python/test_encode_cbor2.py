"""The manifest encoder checked against cbor2: descriptions are encoded by mervel_encode_tool, decoded
with cbor2 (every bstr-wrapped member decoded again) and compared with the structure the JSON
description calls for, built here from the key and code tables of the SUIT manifest format."""
import json
import resource
import time

import cbor2
import pytest

from conftest import find_program, run

SEQUENCE_KEYS = {
    "payload-fetch": 16,
    "payload-installation": 20,
    "image-validation": 7,
    "suit-load": 8,
    "suit-invoke": 9,
}
INTEGER_COMMANDS = {
    "suit-condition-vendor-identifier": 1,
    "suit-condition-class-identifier": 2,
    "suit-condition-image-match": 3,
    "suit-condition-component-slot": 5,
    "suit-condition-check-content": 6,
    "suit-directive-set-component-index": 12,
    "suit-condition-abort": 14,
    "suit-directive-write": 18,
    "suit-directive-fetch": 21,
    "suit-directive-copy": 22,
    "suit-directive-invoke": 23,
    "suit-condition-device-identifier": 24,
    "suit-condition-version": 28,
    "suit-directive-swap": 31,
}
CUSTOM, TRY_EACH, OVERRIDE, RUN_SEQUENCE, CONDITION_VERSION = 9, 15, 20, 32, 28
PARAMETER_KEYS = {
    "vendor-id": 1,
    "class-id": 2,
    "image-digest": 3,
    "component-slot": 5,
    "strict-order": 12,
    "soft-failure": 13,
    "image-size": 14,
    "content": 18,
    "uri": 21,
    "source-component": 22,
    "invoke-args": 23,
    "device-id": 24,
    "fetch-arguments": 25,
    "version": 28,
}
COMPARISONS = {"greater": 1, "greater-equal": 2, "equal": 3, "lesser-equal": 4, "lesser": 5}
DIGEST_IDS = {"sha256": -16, "sha384": -43, "sha512": -44}


class Wrapped:
    """A byte string whose content is the CBOR encoding of `value`."""

    def __init__(self, value):
        self.value = value


def by_bytes(names):
    return sorted(names, key=lambda name: name.encode())


def expect_parameter(name, value):
    key = PARAMETER_KEYS[name]
    if name in ("vendor-id", "class-id", "device-id"):
        return key, bytes.fromhex(value.replace("-", ""))
    if name in ("content", "invoke-args", "fetch-arguments"):
        return key, bytes.fromhex(value)
    if name == "image-digest":
        return key, Wrapped([DIGEST_IDS[value["algorithm"]], bytes.fromhex(value["digest"])])
    if name == "version":
        return key, Wrapped([COMPARISONS[value["comparison"]], list(value["value"])])
    return key, value  # integers, booleans, the uri text


def expect_flat(commands):
    """The FlatSequence of a JSON command list: code, argument, code, argument, ..."""
    items = []
    for entry in commands:
        ((name, argument),) = entry.items()
        if name == "suit-condition-version" and isinstance(argument, dict):
            policy = argument.get("policy", 15)
            alternatives = [
                Wrapped([OVERRIDE, {PARAMETER_KEYS["version"]: Wrapped([COMPARISONS[argument["comparison"]], version])},
                         CONDITION_VERSION, policy])
                for version in argument["value"]
            ]
            items += [TRY_EACH, alternatives]
        elif name in INTEGER_COMMANDS:
            items += [INTEGER_COMMANDS[name], argument]
        elif name == "suit-directive-try-each":
            alternatives = [Wrapped(expect_flat(a)) for a in argument if a is not None]
            if any(a is None for a in argument):
                alternatives.append(None)
            items += [TRY_EACH, alternatives]
        elif name == "suit-directive-run-sequence":
            items += [RUN_SEQUENCE, Wrapped(expect_flat(argument))]
        elif name == "suit-directive-override-parameters":
            items += [OVERRIDE, dict(expect_parameter(n, argument[n]) for n in by_bytes(argument))]
        elif name == "suit-command-custom":
            items += [CUSTOM, json.dumps(argument, separators=(",", ":"), sort_keys=True, ensure_ascii=False)]
        else:
            raise AssertionError(f"unexpected command {name}")
    return items


def expect_manifest(description):
    common = description["suit-common"]
    manifest = {
        1: description["version"],
        2: description["sequence-number"],
        3: Wrapped({
            2: [[bytes.fromhex(part) for part in component] for component in common["suit-components"]],
            4: Wrapped(expect_flat(common["suit-shared-sequence"])),
        }),
    }
    if "suit-set-version" in description:
        manifest[6] = Wrapped(list(description["suit-set-version"]))
    sequences = description.get("sequence", {})
    for name in by_bytes(sequences):
        manifest[SEQUENCE_KEYS[name]] = Wrapped(expect_flat(sequences[name]))
    return Wrapped(manifest)


def assert_matches(decoded, expected, path="manifest"):
    """Compares a cbor2 result with the expected structure, map order included; every Wrapped level
    is decoded again and must be in preferred serialization (cbor2 writes it back unchanged)."""
    if isinstance(expected, Wrapped):
        assert isinstance(decoded, bytes), f"{path}: expected a byte string, got {decoded!r}"
        inner = cbor2.loads(decoded)
        assert cbor2.dumps(inner) == decoded, f"{path}: not in preferred serialization"
        assert_matches(inner, expected.value, path)
    elif isinstance(expected, dict):
        assert isinstance(decoded, dict), f"{path}: expected a map, got {decoded!r}"
        assert list(decoded) == list(expected), f"{path}: keys {list(decoded)} != {list(expected)}"
        for key in expected:
            assert_matches(decoded[key], expected[key], f"{path}[{key}]")
    elif isinstance(expected, list):
        assert isinstance(decoded, list), f"{path}: expected an array, got {decoded!r}"
        assert len(decoded) == len(expected), f"{path}: {len(decoded)} items != {len(expected)}"
        for index, (d, e) in enumerate(zip(decoded, expected)):
            assert_matches(d, e, f"{path}[{index}]")
    else:
        assert type(decoded) is type(expected) and decoded == expected, f"{path}: {decoded!r} != {expected!r}"


def assert_encoding(encoded, description):
    """`encoded` is one CBOR byte string, the bstr-wrapped manifest the description calls for."""
    outer = cbor2.loads(encoded)
    assert cbor2.dumps(outer) == encoded, "the wrapping head is not in preferred serialization"
    assert_matches(outer, expect_manifest(description))


def encode(tmp_path, description):
    path = tmp_path / "description.json"
    path.write_text(description if isinstance(description, str) else json.dumps(description), encoding="utf-8")
    return run([find_program("tests/mervel_encode_tool"), path], text=True)


def encoded_bytes(tmp_path, description):
    result = encode(tmp_path, description)
    assert result.returncode == 0, result.stdout + result.stderr
    return bytes.fromhex(result.stdout.strip())


EVERY_PARAMETER = {
    "vendor-id": "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe",
    "class-id": "1492af1425695e48bf429b2d51f2ab45",
    "device-id": "0011-2233-4455-6677-8899-aabb-ccdd-eeff",
    "image-digest": {"algorithm": "sha256", "digest": "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"},
    "component-slot": 1,
    "strict-order": True,
    "soft-failure": False,
    "image-size": 34768,
    "content": "48656c6c6f",
    "uri": "https://example.com/firmware/é.bin",
    "source-component": 0,
    "invoke-args": "",
    "fetch-arguments": "DEADbeef",
    "version": {"comparison": "greater-equal", "value": [1, -2, 3]},
}

RICH = {
    "version": 1,
    "sequence-number": 18446744073709551615,
    "suit-set-version": [-9223372036854775808, 0, 2, 9223372036854775807],
    "ignored": {"anything": [1, 2]},
    "suit-common": {
        "suit-components": [["00"], [], ["", "4d4355", "ffffffffffffffffffffffffffffffffffffffffff"]],
        "suit-shared-sequence": [
            {"suit-directive-set-component-index": 0},
            {"suit-directive-override-parameters": EVERY_PARAMETER},
            {"suit-condition-vendor-identifier": 15},
            {"suit-condition-class-identifier": 15},
            {"suit-condition-device-identifier": 24},
            {"suit-directive-override-parameters": {
                "image-digest": {"algorithm": "sha384", "digest": "aa" * 48},
                "image-size": 4294967296,
            }},
            {"suit-directive-override-parameters": {
                "image-digest": {"algorithm": "sha512", "digest": "bb" * 64},
                "version": {"comparison": "lesser", "value": []},
            }},
            {"suit-directive-override-parameters": {}},
        ],
    },
    "sequence": {
        "suit-load": [
            {"suit-directive-copy": 2},
            {"suit-condition-image-match": 15},
        ],
        "suit-invoke": [
            {"suit-directive-invoke": 23},
            {"suit-command-custom": {"z": [1, -2, 1.5, None, True], "a": {"é": "q\"\n\u0001"}, "m": 0.25}},
            {"suit-command-custom": None},
            {"suit-command-custom": "text"},
            {"suit-command-custom": 7},
        ],
        "payload-installation": [
            {"suit-directive-set-component-index": 1},
            {"suit-directive-override-parameters": {"uri": "", "source-component": 0}},
            {"suit-directive-fetch": 2},
            {"suit-condition-check-content": 15},
            {"suit-directive-write": 15},
            {"suit-directive-swap": 18446744073709551615},
            {"suit-condition-abort": 0},
        ],
        "payload-fetch": [
            {"suit-directive-try-each": [
                [{"suit-directive-fetch": 2}],
                None,
                [],
                [{"suit-directive-run-sequence": [
                    {"suit-directive-try-each": [None, None]},
                    {"suit-directive-try-each": []},
                    {"suit-directive-run-sequence": []},
                    {"suit-directive-try-each": [[{"suit-condition-component-slot": 5}]]},
                ]}],
                None,
            ]},
        ],
        "image-validation": [
            {"suit-condition-version": {"comparison": "greater-equal", "value": [[1, 2], [3], []]}},
            {"suit-condition-version": {"comparison": "lesser", "policy": 0, "value": [[-1, -25]], "x": 1}},
            {"suit-condition-version": {"comparison": "equal", "value": []}},
            {"suit-condition-version": 7},
            {"suit-condition-image-match": 15},
        ],
    },
}


def test_rich_description_matches_cbor2(tmp_path):
    assert_encoding(encoded_bytes(tmp_path, RICH), RICH)


def test_every_table_entry_is_used():
    """The rich description exercises every command and parameter name the tables know."""
    text = json.dumps(RICH)
    for name in list(INTEGER_COMMANDS) + list(PARAMETER_KEYS) + list(SEQUENCE_KEYS) + [
        "suit-directive-try-each", "suit-directive-run-sequence", "suit-directive-override-parameters",
        "suit-command-custom",
    ]:
        assert f'"{name}"' in text, name


def test_deep_nesting_matches_cbor2(tmp_path):
    commands = [{"suit-directive-fetch": 7}]
    for level in range(41):
        commands = [{"suit-directive-try-each": [commands, None]} if level % 2 else {"suit-directive-run-sequence": commands}]
    description = {
        "version": 3,
        "sequence-number": 4,
        "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": commands},
    }
    assert_encoding(encoded_bytes(tmp_path, description), description)


def test_minimal_worked_example(tmp_path):
    description = {"version": 1, "sequence-number": 1,
                   "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": []}}
    assert encoded_bytes(tmp_path, description).hex() == "50a3010102010349a20281814100044180"


@pytest.mark.parametrize(
    "description, message",
    [
        ('{"version": 1', "error: Invalid JSON: EOF while parsing an object at line 1 column 14"),
        ('{"version": 1}', "error: Unsupported input: No sequence-number"),
        (json.dumps({**RICH, "sequence": {"suit-load": [{"suit-directive-override-parameters": {
            "image-digest": {"algorithm": "sha1", "digest": "00"}}}]}}),
         "error: Unsupported COSE algorithm: sha1 for image-digest in suit-load"),
    ],
)
def test_faults_are_reported(tmp_path, description, message):
    result = encode(tmp_path, description)
    assert result.returncode == 1
    assert result.stdout == message + "\n"


def large_description(count):
    """About 50 bytes of JSON per command, in several sequences and a few nested levels."""
    entries = []
    for i in range(count):
        kind = i % 4
        if kind == 0:
            entries.append('{"suit-directive-override-parameters":{"image-size":%d}}' % (i * 7919))
        elif kind == 1:
            entries.append('{"suit-directive-set-component-index":%d}' % i)
        elif kind == 2:
            entries.append('{"suit-directive-try-each":[[{"suit-directive-fetch":%d}],null]}' % (i % 3))
        else:
            entries.append('{"suit-condition-image-match":15}')
    half = count // 2
    return (
        '{"version":1,"sequence-number":%d,"suit-common":{"suit-components":[["00"]],"suit-shared-sequence":[%s]},'
        '"sequence":{"payload-installation":[%s]}}' % (count, ",".join(entries[:half]), ",".join(entries[half:]))
    )


def test_large_description(tmp_path):
    count = 1_000_000
    text = large_description(count)
    path = tmp_path / "large.json"
    path.write_text(text, encoding="ascii")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    result = run([find_program("tests/mervel_encode_tool"), path], text=True)
    elapsed = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert result.returncode == 0, result.stdout[:200] + result.stderr
    print(f"\n{len(text) / 1e6:.1f} MB description, {count} commands: {elapsed:.2f} s, "
          f"peak RSS of a child so far {max(before.ru_maxrss, after.ru_maxrss) / 1024:.0f} MiB")

    manifest = cbor2.loads(cbor2.loads(bytes.fromhex(result.stdout.strip())))
    assert list(manifest) == [1, 2, 3, 20]
    assert manifest[2] == count
    shared = cbor2.loads(cbor2.loads(manifest[3])[4])
    installation = cbor2.loads(manifest[20])
    assert len(shared) == len(installation) == count  # two items per command, half of the commands each
    assert shared[:4] == [OVERRIDE, {14: 0}, 12, 1]
    assert shared[4] == TRY_EACH and cbor2.loads(shared[5][0]) == [21, 2] and shared[5][1] is None
    assert installation[-2:] == [3, 15]
