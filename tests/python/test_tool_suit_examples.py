"""The IETF's own SUIT examples through `mervel-tool`: every example envelope of the manifest draft
(examples 0-5, unsigned and signed, example 2 also severed), the trust-domains draft and the
firmware-encryption draft decompiles into a description that `mervel-tool build` turns back into
the same manifest bytes, severable members, integrated payloads and digest; signed with the draft's
key it verifies (mervel-tool verify and cryptography); every build is valid under the IETF CDDL at
each bstr-wrapped level. cbor2 and cryptography decide, never bytes written here."""
import json

import cbor2
import mervel.tool
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from cddl_support import EXTENDED, problems
from conftest import REPO, VECTORS, vectors_matching
from test_tool_build import tool

SUIT = VECTORS / "suit-examples"
MANIFEST_DRAFT = "draft-ietf-suit-manifest-37"
DRAFT_KEY = SUIT / MANIFEST_DRAFT / "signing-key-private.pem"
ENCRYPTION_DEPENDENCY_KEY = VECTORS / "pem-keys" / "p256-sec1.suit-firmware-encryption-draft.pem"

# Every example envelope: (the key that signed its COSE_Sign1, or None: unsigned or a COSE_Mac0).
EXAMPLES = {  # 21 envelopes (example 2 has no unsigned form with its members)
    **{f"{MANIFEST_DRAFT}/example{n}.unsigned.hex": None for n in range(6) if n != 2},
    **{f"{MANIFEST_DRAFT}/example{n}.signed.hex": DRAFT_KEY for n in range(6)},
    f"{MANIFEST_DRAFT}/example2.severed-unsigned.hex": None,
    f"{MANIFEST_DRAFT}/example2.severed-signed.hex": DRAFT_KEY,
    "draft-ietf-suit-trust-domains-11/example0_dependent.hex": DRAFT_KEY,
    "draft-ietf-suit-trust-domains-11/example1_process.hex": DRAFT_KEY,
    "draft-ietf-suit-trust-domains-11/example2_integrated.hex": DRAFT_KEY,
    # aes-kw*: authenticated with COSE_Mac0 (HMAC 256/256), which mervel-tool does not write.
    "draft-ietf-suit-firmware-encryption-24/suit-manifest-aes-kw.hex.signed": None,
    "draft-ietf-suit-firmware-encryption-24/suit-manifest-aes-kw-content.hex.signed": None,
    "draft-ietf-suit-firmware-encryption-24/suit-manifest-aes-kw-slot.hex.signed": None,
    "draft-ietf-suit-firmware-encryption-24/suit-manifest-es-ecdh-content.hex.signed": DRAFT_KEY,
    "draft-ietf-suit-firmware-encryption-24/suit-manifest-es-ecdh-dependency.hex.signed": ENCRYPTION_DEPENDENCY_KEY,
}
# The severed forms lack the members a description needs: they come from example 2 with --sever.
SEVERED = {f"{MANIFEST_DRAFT}/example2.severed-unsigned.hex", f"{MANIFEST_DRAFT}/example2.severed-signed.hex"}
# The ECDH examples write the header map of their COSE recipient, inside encryption-info (carried as
# given), with the keys -1, 4: not in canonical order. Nothing else of the 21 is out of order.
NON_CANONICAL_ENCRYPTION_INFO = {"suit-manifest-es-ecdh-content.hex.signed", "suit-manifest-es-ecdh-dependency.hex.signed"}


def example_bytes(name):
    path = SUIT / name
    return bytes.fromhex("".join(vectors_matching(path.parent, path.name)[0].read_text().split()))


def members(envelope):
    """The envelope's map without the authentication wrapper."""
    return {key: value for key, value in cbor2.loads(envelope).value.items() if key != 2}


def authentication(envelope):
    return [cbor2.loads(block) if index else block for index, block in enumerate(cbor2.loads(cbor2.loads(envelope).value[2]))]


def verifies_with_cryptography(envelope, private_key_path):
    """Each COSE_Sign1 of the wrapper checked with cryptography over its Sig_structure."""
    key = serialization.load_pem_private_key(private_key_path.read_bytes(), None).public_key()
    blocks = authentication(envelope)
    assert len(blocks) > 1
    for block in blocks[1:]:
        protected, _, _, signature = block.value
        to_be_signed = cbor2.dumps(["Signature1", protected, b"", blocks[0]])
        der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
        key.verify(der, to_be_signed, ec.ECDSA(hashes.SHA256()))  # raises when it does not verify
    return True


def decompiled(tmp_path, data):
    source = tmp_path / "in.suit"
    source.write_bytes(data)
    result = tool("decompile", source, "--json", text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def built(tmp_path, description, *args, name="e.suit"):
    source = tmp_path / "d.json"
    source.write_text(json.dumps(description))
    result = tool("build", source, "-o", tmp_path / name, *args, text=True)
    assert result.returncode == 0, result.stderr
    return (tmp_path / name).read_bytes()


@pytest.mark.parametrize("name", sorted(set(EXAMPLES) - SEVERED))
def test_example_round_trips(tmp_path, name):
    original = example_bytes(name)
    report = decompiled(tmp_path, original)
    assert [f for f in report["lost"] if f["severity"] == "warning"] == []
    assert report["rebuilds"] is True
    unsigned = built(tmp_path, report["description"])
    # The same manifest bytes, severable members and integrated payloads, hence the same digest.
    assert members(unsigned) == members(original)
    assert authentication(unsigned)[0] == authentication(original)[0]
    if len(authentication(original)) == 1:
        assert unsigned == original
    found = problems(unsigned, parts=EXTENDED, zcbor=False)
    if name.split("/")[1] in NON_CANONICAL_ENCRYPTION_INFO:
        assert found and all("encryption-info" in problem and "canonical order" in problem for problem in found), found
    else:
        assert found == []

    key = EXAMPLES[name]
    if key is None:
        return
    algorithm = cbor2.loads(authentication(original)[1].value[0])[1]
    signed = built(tmp_path, report["description"], "-k", key, *(["--esp"] if algorithm == -9 else []), name="s.suit")
    assert members(signed) == members(original)
    (ours,), (theirs,) = authentication(signed)[1:], authentication(original)[1:]
    assert ours.tag == theirs.tag == 18 and ours.value[:3] == theirs.value[:3]  # all but the signature
    assert verifies_with_cryptography(signed, key)
    public = tmp_path / "public.pem"
    public.write_bytes(serialization.load_pem_private_key(key.read_bytes(), None).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    assert tool("verify", tmp_path / "s.suit", "--key", public, text=True).returncode == 0
    # The draft's own signature verifies too.
    assert verifies_with_cryptography(original, key)


def test_example_2_severs_on_request(tmp_path):
    report = decompiled(tmp_path, example_bytes(f"{MANIFEST_DRAFT}/example2.signed.hex"))
    assert report["description"]["suit-severable"] == ["payload-installation", "suit-text"]
    severed = built(tmp_path, report["description"], "--sever")
    assert severed == example_bytes(f"{MANIFEST_DRAFT}/example2.severed-unsigned.hex")
    # The Python function severs the same way, and only when asked.
    assert mervel.tool.build(report["description"], sever=True).envelope == severed
    whole = mervel.tool.build(report["description"]).envelope
    assert whole == built(tmp_path, report["description"], name="whole.suit") and whole != severed
    signed = built(tmp_path, report["description"], "--sever", "-k", DRAFT_KEY, name="s.suit")
    original = example_bytes(f"{MANIFEST_DRAFT}/example2.severed-signed.hex")
    assert members(signed) == members(original) and set(members(signed)) == {3}
    assert authentication(signed)[0] == authentication(original)[0]
    assert verifies_with_cryptography(signed, DRAFT_KEY)
    assert problems(signed, parts=EXTENDED, zcbor=False) == []


def test_severed_forms_decompile_with_what_they_lack_reported(tmp_path):
    report = decompiled(tmp_path, example_bytes(f"{MANIFEST_DRAFT}/example2.severed-signed.hex"))
    lost = sorted(f["pointer"] for f in report["lost"] if f["severity"] == "warning")
    assert lost == ["/sequence/payload-installation", "/suit-text"]
    assert report["rebuilds"] is False


# The committed descriptions of examples/ietf and the envelope each gives the manifest of.
COMMITTED = {
    **{f"manifest-example{n}.json": f"{MANIFEST_DRAFT}/example{n}.signed.hex" for n in range(6)},
    "trust-domains-dependent.json": "draft-ietf-suit-trust-domains-11/example0_dependent.hex",
    "trust-domains-process.json": "draft-ietf-suit-trust-domains-11/example1_process.hex",
    "trust-domains-integrated.json": "draft-ietf-suit-trust-domains-11/example2_integrated.hex",
    **{f"encryption-{n}.json": f"draft-ietf-suit-firmware-encryption-24/suit-manifest-{n}.hex.signed"
       for n in ("aes-kw", "aes-kw-content", "aes-kw-slot", "es-ecdh-content", "es-ecdh-dependency")},
}


def test_committed_descriptions_build_the_examples(tmp_path):
    folder = REPO / "examples" / "ietf"
    assert sorted(p.name for p in folder.glob("*.json")) == sorted(COMMITTED)
    for name, example in COMMITTED.items():
        result = tool("build", folder / name, "-o", tmp_path / "e.suit", text=True)
        assert result.returncode == 0, (name, result.stderr)
        assert members((tmp_path / "e.suit").read_bytes()) == members(example_bytes(example)), name
        assert name in (folder / "README.md").read_text()


def test_payload_files_give_digest_size_and_integrated_payload(tmp_path):
    """image-digest and image-size from a file named by path (relative to the description), and the
    same file integrated in the envelope: hashlib and cbor2 decide."""
    import hashlib
    firmware = bytes(range(256)) * 9 + b"tail"
    (tmp_path / "fw").mkdir()
    (tmp_path / "fw" / "image.bin").write_bytes(firmware)
    description = {
        "version": 1, "sequence-number": 3,
        "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": [
            {"suit-directive-override-parameters": {
                "image-digest": {"algorithm": "sha384", "file": "fw/image.bin"}, "image-size": {"file": "fw/image.bin"},
                "vendor-id": "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe"}},
            {"suit-condition-vendor-identifier": 15}]},
        "sequence": {"payload-installation": [
            {"suit-directive-override-parameters": {"uri": "#image"}}, {"suit-directive-fetch": 15},
            {"suit-condition-image-match": 15}]},
        "suit-integrated-payloads": {"#image": {"file": "fw/image.bin"}},
    }
    envelope = built(tmp_path, description)
    assert members(envelope)["#image"] == firmware
    manifest = cbor2.loads(members(envelope)[3])
    shared = cbor2.loads(cbor2.loads(manifest[3])[4])
    parameters = shared[1]
    assert cbor2.loads(parameters[3]) == [-43, hashlib.sha384(firmware).digest()]
    assert parameters[14] == len(firmware)
    assert problems(envelope, parts=EXTENDED, zcbor=False) == []
    description["suit-integrated-payloads"]["#image"]["file"] = "fw/missing.bin"
    (tmp_path / "d.json").write_text(json.dumps(description))
    refused = tool("build", tmp_path / "d.json", text=True)
    assert refused.returncode == 1
    assert "/suit-integrated-payloads/#image/file: the payload file fw/missing.bin cannot be read" in refused.stderr
    assert "[payload-file]" in refused.stderr
