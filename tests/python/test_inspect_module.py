"""`mervel.inspect` (backed by `mervel._inspect`): every envelope `mervel.build_envelope` signs
verifies; every single-bit change of a small signed envelope fails with a reason, as the `cbor2` +
`cryptography` verifier also finds; `dump` shows what `cbor2` decodes and what `mervel-tool dump`
prints; argument errors; the interpreter lock is released for the work."""
import json
import time

import cbor2
import pytest

import mervel
from conftest import VECTORS, find_program, run, vector, vectors_matching
from inspect_support import parse_diag, peer_verify, public_pem, same
from module_support import MINIMAL, P256_KEY, P256_PEM, P384_KEY, P384_PEM, TYPICAL, counting_while, large_manifest
from mervel import inspect
from test_encode_cbor2 import RICH

DRAFT = VECTORS / "suit-examples" / "draft-ietf-suit-manifest-37"
PUBLIC = {"p256": public_pem(P256_KEY), "p384": public_pem(P384_KEY)}


def test_envelopes_build_envelope_signs_verify():
    for description in (MINIMAL, TYPICAL, json.dumps(RICH)):
        for private, algorithm in ((P256_PEM, "ES256"), (P384_PEM, "ES384")):
            envelope = mervel.build_envelope(description, key_pem=private)
            report = inspect.verify_envelope(envelope, [PUBLIC["p384"], PUBLIC["p256"]])
            assert report.ok and report and report.digest_ok
            assert report.error is None and report.failure is None
            assert report.digest == inspect.DigestCheck("sha256", "verified", None)
            assert report.blocks == (inspect.BlockCheck(1, "COSE_Sign1", algorithm, "verified", None,
                                                        1 if algorithm == "ES256" else 0),)
            # One PEM text alone, and the private key itself, serve as well.
            assert inspect.verify_envelope(envelope, private).ok
    unsigned = inspect.verify_envelope(mervel.build_envelope(MINIMAL), PUBLIC["p256"])
    assert (unsigned.ok, unsigned.digest_ok, unsigned.blocks, unsigned.failure) == (False, True, (), "no authentication block")
    assert unsigned.lines == ("digest (sha256): verified",)


@pytest.mark.parametrize("private", [P256_PEM, P384_PEM], ids=["P-256", "P-384"])
def test_every_single_bit_flip_fails_with_a_reason(private):
    envelope = mervel.build_envelope(MINIMAL, key_pem=private)
    keys = [PUBLIC["p256"], PUBLIC["p384"]]
    peer_keys = [P256_KEY.public_key(), P384_KEY.public_key()]
    assert inspect.verify_envelope(envelope, keys).ok and peer_verify(envelope, peer_keys)
    kinds = set()
    for bit in range(8 * len(envelope)):
        flipped = bytearray(envelope)
        flipped[bit // 8] ^= 1 << (bit % 8)
        report = inspect.verify_envelope(flipped, keys)
        assert not report.ok, bit
        assert report.failure, bit
        assert not peer_verify(bytes(flipped), peer_keys), bit
        kinds.add("envelope" if report.error else "digest" if not report.digest_ok
                  else "block" if report.failure.startswith("block") else "unverified")
    assert kinds == {"envelope", "digest", "block", "unverified"}


def test_signed_draft_examples_verify_with_the_drafts_key():
    public = vector(DRAFT / "signing-key-public.pem").read_text()
    private = vector(DRAFT / "signing-key-private.pem").read_text()
    for path in vectors_matching(DRAFT, "*.signed.hex"):
        envelope = bytes.fromhex(path.read_text())
        assert inspect.verify_envelope(envelope, public).ok, path.name
        assert inspect.verify_envelope(memoryview(envelope), [private]).ok, path.name
        # Another P-256 key fails the signature.
        report = inspect.verify_envelope(bytearray(envelope), PUBLIC["p256"])
        assert report.blocks[0].outcome == "failed"
        assert report.failure == "block 1: signature does not verify with any given P-256 key"


def test_dump_shows_what_cbor2_decodes_and_what_the_command_prints(tmp_path):
    envelopes = [mervel.build_envelope(json.dumps(RICH), key_pem=P384_PEM),
                 mervel.build_envelope(TYPICAL, key_pem=P256_PEM),
                 bytes.fromhex(vector(DRAFT / "example2.signed.hex").read_text())]
    for envelope in envelopes:
        text = inspect.dump(envelope)
        assert same(parse_diag(text), cbor2.loads(envelope))
        path = tmp_path / "e.cbor"
        path.write_bytes(envelope)
        assert run([find_program("tool/mervel-tool"), "dump", path], text=True).stdout == text
    manifest = mervel.encode_manifest(json.dumps(RICH))
    assert same(parse_diag(inspect.dump(manifest)), cbor2.loads(manifest))


def test_argument_errors():
    envelope = mervel.build_envelope(MINIMAL, key_pem=P256_PEM)
    with pytest.raises(TypeError):
        inspect.verify_envelope(envelope.hex(), PUBLIC["p256"])
    with pytest.raises(TypeError):
        inspect.verify_envelope(envelope, [PUBLIC["p256"].encode()])
    with pytest.raises(TypeError):
        inspect.verify_envelope(envelope, 7)
    with pytest.raises(ValueError) as error:
        inspect.verify_envelope(envelope, [])
    assert str(error.value) == "public_keys is empty"
    with pytest.raises(ValueError) as error:
        inspect.verify_envelope(envelope, [PUBLIC["p256"], "not a key"])
    assert str(error.value) == ("public_keys[1]: invalid key: expected a P-256 or P-384 key in strict PEM "
                                "(PUBLIC KEY, PRIVATE KEY or EC PRIVATE KEY)")
    with pytest.raises(ValueError) as error:
        inspect.verify_envelope(envelope, "not a key")
    assert str(error.value).startswith("public_keys: invalid key: ")
    with pytest.raises(ValueError) as error:
        inspect.dump(b"")
    assert str(error.value) == "failed to decode CBOR: unexpected end of input at byte 0"
    with pytest.raises(ValueError) as error:
        inspect.dump(envelope + b"\x00")
    assert str(error.value) == "1 bytes follow the CBOR data item"
    with pytest.raises(TypeError):
        inspect.dump("d86b")
    # Content never raises: it is in the report.
    report = inspect.verify_envelope(b"\xff", PUBLIC["p256"])
    assert (report.ok, report.error) == (False, "failed to decode envelope: unexpected break code at byte 0")
    assert report.digest.outcome == "failed" and report.blocks == ()


def test_work_runs_without_the_interpreter_lock():
    envelope = mervel.build_envelope(large_manifest(150_000), key_pem=P256_PEM)
    calls = {"dump": lambda: inspect.dump(envelope),
             "verify_envelope": lambda: [inspect.verify_envelope(envelope, PUBLIC["p256"]) for _ in range(40)]}
    baseline, seconds = counting_while(lambda: time.sleep(0.05))
    rate = baseline / seconds
    for name, call in calls.items():
        during, elapsed = counting_while(call)
        assert elapsed > 0.01, f"{name} was too quick ({elapsed:.3f} s) to show anything"
        assert during > 0.2 * rate * elapsed, (name, during, rate, elapsed)
