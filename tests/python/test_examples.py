"""Every folder of examples/ end to end through the `mervel` executable: the envelope decodes (cbor2)
to a manifest that says what the description says, its digest is the SHA-256 of the bstr-wrapped
manifest (hashlib), a signed envelope carries a COSE_Sign1 that verifies (cryptography) and whose
RFC 6979 signature matches a deterministic peer signer, and each template renders to its
description. Three examples describe the flows of the SUIT manifest draft's Appendix B examples 1,
3 and 5 and must decode to the same manifests."""
import hashlib
import json
import shutil

import cbor2
import jinja2
import jinja2.meta
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from conftest import REPO, VECTORS, find_program, run, vector

EXAMPLES = sorted(p.parent for p in REPO.glob("examples/*/manifest.json"))
KEYS = {  # key file -> (protected header, hash, signature length)
    "example-p256.pem": (bytes.fromhex("a10126"), hashes.SHA256, 64),
    "example-p384.pem": (bytes.fromhex("a1013822"), hashes.SHA384, 96),
}
DRAFT = VECTORS / "suit-examples" / "draft-ietf-suit-manifest-37"
SAME_AS_DRAFT = {"single-image": "example1", "ab-slots": "example3", "two-images": "example5"}

# ---------------------------------------------------------------------------------------------
# A model of the description format, written from the SUIT registries, and a structure-aware
# decoder of SUIT_Manifest that unwraps every bstr-wrapped member. Both produce the same "view":
# maps as `Map`s (ordered lists of (key, value) pairs), command lists as lists of (code, argument).

class Map(list):
    """A CBOR map as its entries in order (equal to a plain list of the same pairs)."""


SEQUENCE_KEYS = {"payload-fetch": 16, "payload-installation": 20, "image-validation": 7,
                 "suit-load": 8, "suit-invoke": 9}
COMMAND_CODES = {
    "suit-condition-vendor-identifier": 1, "suit-condition-class-identifier": 2,
    "suit-condition-image-match": 3, "suit-condition-component-slot": 5,
    "suit-condition-check-content": 6, "suit-command-custom": 9, "suit-directive-set-component-index": 12,
    "suit-condition-abort": 14, "suit-directive-try-each": 15, "suit-directive-write": 18,
    "suit-directive-override-parameters": 20, "suit-directive-fetch": 21, "suit-directive-copy": 22,
    "suit-directive-invoke": 23, "suit-condition-device-identifier": 24, "suit-condition-version": 28,
    "suit-directive-swap": 31, "suit-directive-run-sequence": 32,
}
PARAMETER_KEYS = {"vendor-id": 1, "class-id": 2, "image-digest": 3, "component-slot": 5, "strict-order": 12,
                  "soft-failure": 13, "image-size": 14, "content": 18, "uri": 21, "source-component": 22,
                  "invoke-args": 23, "device-id": 24, "fetch-arguments": 25, "version": 28}
DIGEST_ALGORITHMS = {"sha256": -16, "sha384": -43, "sha512": -44}
COMPARISONS = {"greater": 1, "greater-equal": 2, "equal": 3, "lesser-equal": 4, "lesser": 5}


def model_parameter(name, value):
    if name in ("vendor-id", "class-id", "device-id"):
        return bytes.fromhex(value.replace("-", ""))
    if name in ("content", "invoke-args", "fetch-arguments"):
        return bytes.fromhex(value)
    if name == "image-digest":
        return [DIGEST_ALGORITHMS[value["algorithm"]], bytes.fromhex(value["digest"])]
    if name == "version":
        return [COMPARISONS[value["comparison"]], value["value"]]
    return value


def model_commands(entries):
    out = []
    for entry in entries:
        ((name, arg),) = entry.items()
        code = COMMAND_CODES[name]
        if name == "suit-directive-try-each":
            arg = [model_commands(a) for a in arg if a is not None] + ([None] if None in arg else [])
        elif name == "suit-directive-run-sequence":
            arg = model_commands(arg)
        elif name == "suit-directive-override-parameters":
            arg = Map((PARAMETER_KEYS[n], model_parameter(n, arg[n])) for n in sorted(arg))
        elif name == "suit-command-custom":
            arg = json.dumps(arg, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        elif name == "suit-condition-version" and isinstance(arg, dict):
            code, arg = 15, [
                [(20, Map([(28, [COMPARISONS[arg["comparison"]], value])])), (28, arg.get("policy", 15))]
                for value in arg["value"]]
        out.append((code, arg))
    return out


def model_manifest(d):
    common = d["suit-common"]
    view = Map([(1, d["version"]), (2, d["sequence-number"]),
                (3, Map([(2, [[bytes.fromhex(h) for h in c] for c in common["suit-components"]]),
                         (4, model_commands(common["suit-shared-sequence"]))]))])
    if "suit-set-version" in d:
        view.append((6, d["suit-set-version"]))
    sequences = d.get("sequence", {})
    view += [(SEQUENCE_KEYS[name], model_commands(sequences[name])) for name in sorted(sequences)]
    return view


def decode_parameters(params):
    out = Map()
    for key, value in params.items():
        if key in (3, 28):  # image-digest and version are bstr-wrapped
            value = cbor2.loads(value)
        out.append((key, value))
    return out


def decode_commands(wrapped):
    flat = cbor2.loads(wrapped)
    assert len(flat) % 2 == 0, flat
    out = []
    for code, arg in zip(flat[::2], flat[1::2]):
        if code == 15:
            arg = [decode_commands(a) if a is not None else None for a in arg]
        elif code == 32:
            arg = decode_commands(arg)
        elif code == 20:
            arg = decode_parameters(arg)
        out.append((code, arg))
    return out


def decode_manifest(manifest_bstr_content):
    view = Map()
    for key, value in cbor2.loads(manifest_bstr_content).items():
        if key == 3:
            common = cbor2.loads(value)
            assert list(common) == [2, 4]
            value = Map([(2, common[2]), (4, decode_commands(common[4]))])
        elif key == 6:
            value = cbor2.loads(value)
        elif key in SEQUENCE_KEYS.values():
            value = decode_commands(value)
        view.append((key, value))
    return view


def unordered(view):
    """The view with every map made order-free, for manifests whose map order may differ."""
    if isinstance(view, Map):
        return {k: unordered(v) for k, v in view}
    if isinstance(view, (list, tuple)):
        return [unordered(v) for v in view]
    return view


# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def mervel():
    return find_program("cli/mervel")


@pytest.fixture
def workdir(tmp_path):
    """A copy of examples/, so that output folders land in a temporary directory."""
    shutil.copytree(REPO / "examples", tmp_path / "examples")
    return tmp_path / "examples"


def compile_example(mervel, cwd, args):
    """Runs mervel with `-o out`; returns (stdout lines, envelope bytes from the file)."""
    result = run([mervel, *args, "-o", "out"], cwd=cwd, text=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3, lines
    envelope = bytes.fromhex(lines[1].removeprefix("CBOR Output of Envelope: "))
    assert lines[1] == "CBOR Output of Envelope: " + envelope.hex()
    assert lines[2].startswith('Wrote output to: "out/')
    written = (cwd / lines[2][len('Wrote output to: "'):-1]).read_bytes()
    assert written == envelope
    return lines, envelope


def open_envelope(envelope):
    """Checks the envelope frame; returns (authentication array, manifest bstr content)."""
    tagged = cbor2.loads(envelope)
    assert isinstance(tagged, cbor2.CBORTag) and tagged.tag == 107
    assert list(tagged.value) == [2, 3]
    assert cbor2.dumps(tagged) == envelope  # preferred serialization throughout the frame
    authentication = cbor2.loads(tagged.value[2])
    return authentication, tagged.value[3]


def check_digest(authentication, manifest, digest_line):
    wrapped = cbor2.dumps(manifest)  # the bstr head and the manifest: what the digest covers
    digest = hashlib.sha256(wrapped).digest()
    assert cbor2.loads(authentication[0]) == [-16, digest]
    assert digest_line == f'digest string :: "{digest.hex()}"'


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_unsigned_envelope(mervel, workdir, example):
    lines, envelope = compile_example(mervel, workdir / example.name, ["manifest.json"])
    assert lines[2] == 'Wrote output to: "out/manifest.cbor"'
    authentication, manifest = open_envelope(envelope)
    assert len(authentication) == 1
    check_digest(authentication, manifest, lines[0])
    description = json.loads((example / "manifest.json").read_text())
    assert decode_manifest(manifest) == model_manifest(description)


@pytest.mark.parametrize("name,draft", sorted(SAME_AS_DRAFT.items()))
def test_examples_match_the_suit_draft(mervel, workdir, name, draft):
    """Same manifest content as the draft's example; mervel may order map entries differently
    (override parameters and sequences by name), so maps are compared without order."""
    _, envelope = compile_example(mervel, workdir / name, ["manifest.json"])
    _, ours = open_envelope(envelope)
    theirs = cbor2.loads(bytes.fromhex(vector(DRAFT / f"{draft}.unsigned.hex").read_text()))
    assert unordered(decode_manifest(ours)) == unordered(decode_manifest(theirs.value[3]))


def load_key(name):
    return serialization.load_pem_private_key((REPO / "examples" / "keys" / name).read_bytes(), None)


@pytest.mark.parametrize("key_name", sorted(KEYS))
@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_signed_envelope(mervel, workdir, example, key_name):
    protected, hash_class, signature_size = KEYS[key_name]
    cwd = workdir / example.name
    _, unsigned = compile_example(mervel, cwd, ["manifest.json"])
    lines, signed = compile_example(mervel, cwd, ["manifest.json", "-k", f"../keys/{key_name}"])
    assert compile_example(mervel, cwd, ["manifest.json", "-k", f"../keys/{key_name}"])[1] == signed

    authentication, manifest = open_envelope(signed)
    unsigned_authentication, unsigned_manifest = open_envelope(unsigned)
    assert manifest == unsigned_manifest
    assert len(authentication) == 2 and authentication[0] == unsigned_authentication[0]
    check_digest(authentication, manifest, lines[0])

    block = cbor2.loads(authentication[1])
    assert isinstance(block, cbor2.CBORTag) and block.tag == 18
    assert len(block.value) == 4 and list(block.value[:3]) == [protected, {}, None]
    signature = block.value[3]
    assert len(signature) == signature_size
    to_be_signed = cbor2.dumps(["Signature1", protected, b"", authentication[0]])
    half = signature_size // 2
    der = encode_dss_signature(int.from_bytes(signature[:half], "big"), int.from_bytes(signature[half:], "big"))
    key = load_key(key_name)
    key.public_key().verify(der, to_be_signed, ec.ECDSA(hash_class()))
    with pytest.raises(InvalidSignature):
        key.public_key().verify(der, to_be_signed + b"\0", ec.ECDSA(hash_class()))
    # RFC 6979: the nonce is derived from the key and the message, so a deterministic peer signer
    # produces the very same r and s.
    r, s = decode_dss_signature(key.sign(to_be_signed, ec.ECDSA(hash_class(), deterministic_signing=True)))
    assert signature == r.to_bytes(half, "big") + s.to_bytes(half, "big")


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_template_renders_the_description(mervel, workdir, example):
    cwd = workdir / example.name
    description = json.loads((example / "manifest.json").read_text())
    template_args = ["--template", "manifest.json.j2", "--vars-file", "vars.json"]

    rendered = run([mervel, *template_args, "--render-only"], cwd=cwd, text=True)
    assert rendered.returncode == 0, rendered.stderr
    assert rendered.stderr == 'Using template: "manifest.json.j2"\n'
    assert json.loads(rendered.stdout) == description

    # The templates are plain Jinja2: Python's engine renders the same description.
    variables = json.loads((example / "vars.json").read_text())
    env = jinja2.Environment(undefined=jinja2.StrictUndefined)
    peer = env.from_string((example / "manifest.json.j2").read_text()).render(**variables)
    assert json.loads(peer) == description

    # Compiled from the template, the envelope is the one compiled from manifest.json.
    lines, from_template = compile_example(mervel, cwd, template_args)
    assert lines[2] == 'Wrote output to: "out/manifest.json.cbor"'
    assert from_template == compile_example(mervel, cwd, ["manifest.json"])[1]


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_vars_file_covers_exactly_what_the_template_reads(example):
    """A vars.json with a missing name would fail the undefined-variable check; an extra one
    would be dead weight in an example."""
    env = jinja2.Environment()
    read = jinja2.meta.find_undeclared_variables(env.parse((example / "manifest.json.j2").read_text()))
    assert read == set(json.loads((example / "vars.json").read_text()))


def test_there_are_the_five_flows():
    assert [p.name for p in EXAMPLES] == sorted(
        ["single-image", "fetch-then-install", "ab-slots", "version-check", "two-images"])
