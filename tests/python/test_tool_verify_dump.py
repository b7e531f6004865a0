"""`mervel-tool verify` and `dump`: envelopes that `mervel` signs verify with the public keys `cryptography` writes,
tampered ones do not, in agreement with a `cbor2` + `cryptography` verifier; the SUIT draft's signed
examples verify; `dump` shows exactly what `cbor2` decodes; help, usage errors and failure lines."""
import json
import random

import cbor2
import pytest
from mervel import inspect as mervel_inspect

from conftest import VECTORS, find_program, run, vector, vectors_matching
from inspect_support import parse_diag, peer_verify, public_pem, private_pem, same
from module_support import P256_KEY, P384_KEY, typical_manifest

SUIT = VECTORS / "suit-examples"
DRAFT = SUIT / "draft-ietf-suit-manifest-37"
USAGE = ("Usage: mervel-tool build (<JSON_PATH> | --template <PATH>) [OPTIONS]\n"
         "       mervel-tool lint (<INPUT> | --template <PATH>) [--json]\n"
         "       mervel-tool decompile <FILE> [-o <FILE>] [--json]\n"
         "       mervel-tool tbs <ENVELOPE> --alg <ALG> [--digest] [-o <FILE>]\n"
         "       mervel-tool attach <ENVELOPE> --alg <ALG> --signature <FILE> --public-key <PEM_FILE> [-o <FILE>]\n"
         "       mervel-tool verify <ENVELOPE> --key <PEM_FILE>...\n       mervel-tool dump <FILE>\n")


def inspect(*args, **kwargs):
    return run([find_program("tool/mervel-tool"), *args], text=True, **kwargs)


def usage_error(message):
    return f"error: {message}\n\n{USAGE}\nFor more information, try '--help'.\n"


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """PEM files: the private and public key of each curve."""
    folder = tmp_path_factory.mktemp("keys")
    files = {}
    for name, key in (("p256", P256_KEY), ("p384", P384_KEY)):
        (folder / f"{name}.pem").write_text(private_pem(key))
        (folder / f"{name}.pub.pem").write_text(public_pem(key))
        files[name] = folder / f"{name}.pem"
        files[name + ".pub"] = folder / f"{name}.pub.pem"
    return files


def signed_envelope(tmp_path, key_file, description=None) -> bytes:
    """The envelope that `mervel` writes for a description, signed with `key_file`."""
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps(description or typical_manifest()))
    result = run([find_program("cli/mervel"), manifest, "-k", key_file, "-o", tmp_path / "out"], text=True)
    assert result.returncode == 0, result.stderr
    return (tmp_path / "out" / "manifest.cbor").read_bytes()


def test_help_version_and_usage_errors(tmp_path):
    result = inspect("-h")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("Builds, checks and inspects SUIT manifests for devices\n\n" + USAGE)
    assert "\nCommands:\n  build  " in result.stdout and "\n  verify  " in result.stdout and "\n  -V, --version  Print version\n" in result.stdout
    result = inspect("verify", "--help")
    assert result.returncode == 0
    assert "  -k, --key <PEM_FILE>\n          Path to a PEM public key (P-256 or P-384)" in result.stdout
    assert inspect("--version").stdout == "mervel-tool 0.2.1\n"

    for args, message in [
        ((), "a command is required: build, lint, decompile, tbs, attach, verify or dump"),
        (("check", "x"), "unrecognized command 'check': expected build, lint, decompile, tbs, attach, verify or dump"),
        (("verify", "x"), "--key is required"),
        (("verify", "x", "--key", ""), "a value is required for '--key <PEM_FILE>' but none was supplied"),
        (("verify", "x", "--key=", "k.pem"), "a value is required for '--key <PEM_FILE>' but none was supplied"),
        (("dump", ""), "a value is required for '<FILE>' but none was supplied"),
        (("dump",), "FILE is required"),
        (("dump", "a", "b"), "The following argument was not expected: b"),
    ]:
        result = inspect(*args, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (2, "", usage_error(message)), args


def test_envelopes_mervel_signs_verify_on_both_curves(tmp_path, keys):
    for name, algorithm in (("p256", "ES256"), ("p384", "ES384")):
        envelope = tmp_path / f"{name}.cbor"
        envelope.write_bytes(signed_envelope(tmp_path, keys[name]))
        result = inspect("verify", envelope, "--key", keys["p384.pub"], "-k", keys["p256.pub"])
        key_number = 2 if name == "p256" else 1
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout == (f"digest (sha256): verified\n"
                                 f"block 1 (COSE_Sign1, {algorithm}): verified with key {key_number}\n")
        # The private key serves too, and the hex text of the envelope is read like the bytes.
        hex_file = tmp_path / f"{name}.hex"
        hex_file.write_text("\n".join(envelope.read_bytes().hex()[i:i + 60] for i in range(0, 2 * envelope.stat().st_size, 60)))
        assert inspect("verify", hex_file, "--key", keys[name]).returncode == 0


def test_signed_draft_examples_verify_with_the_drafts_key():
    key = vector(DRAFT / "signing-key-public.pem")
    for envelope in vectors_matching(DRAFT, "*.signed.hex"):
        result = inspect("verify", envelope, "--key", key)
        assert result.returncode == 0, (envelope.name, result.stdout, result.stderr)
    unsigned = inspect("verify", vector(DRAFT / "example0.unsigned.hex"), "--key", key)
    assert unsigned.returncode == 1
    assert unsigned.stdout == "digest (sha256): verified\n"
    assert unsigned.stderr == "error: verification failed: no authentication block\n"
    # COSE_Mac0 is reported and not counted.
    mac = inspect("verify", vector(SUIT / "draft-ietf-suit-firmware-encryption-24" / "suit-manifest-aes-kw.hex.signed"),
                  "--key", key)
    assert mac.returncode == 1
    assert mac.stdout == "digest (sha256): verified\nblock 1 (COSE_Mac0): unverified: COSE_Mac0 is not verified\n"
    assert mac.stderr == "error: verification failed: no authentication block verified\n"


def test_tampered_envelopes_fail_in_agreement_with_cryptography(tmp_path, keys):
    """Random single-byte changes anywhere: whenever the peer (cbor2 + cryptography) rejects the
    envelope, so does mervel-tool verify; an envelope it accepts the peer accepts too."""
    public_keys = [P256_KEY.public_key(), P384_KEY.public_key()]
    original = signed_envelope(tmp_path, keys["p384"])
    envelope = tmp_path / "tampered.cbor"
    rng = random.Random(1107)
    positions = sorted(rng.sample(range(len(original)), 60))
    outcomes = set()
    for position in positions:
        data = bytearray(original)
        data[position] ^= rng.randrange(1, 256)
        envelope.write_bytes(bytes(data))
        result = inspect("verify", envelope, "--key", keys["p384.pub"], "--key", keys["p256.pub"])
        peer = peer_verify(bytes(data), public_keys)
        assert result.returncode in (0, 1), result.stderr
        if result.returncode == 0:
            assert peer, position
        if not peer:
            assert result.returncode == 1, (position, result.stdout)
            assert result.stderr.startswith("error: verification failed: "), result.stderr
            outcomes.add(result.stderr.split(": ")[2].split(" ")[0])
    assert peer_verify(original, public_keys)
    assert len(outcomes) >= 3, outcomes  # structure, digest and signature failures all occurred


def test_failure_lines(tmp_path, keys):
    envelope = tmp_path / "e.cbor"
    envelope.write_bytes(signed_envelope(tmp_path, keys["p256"]))
    bad_key = tmp_path / "bad.pem"
    bad_key.write_text("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    cases = [
        (("verify", tmp_path / "missing.cbor", "--key", keys["p256.pub"]),
         f'error: failed to read "{tmp_path}/missing.cbor": No such file or directory (os error 2)\n'),
        (("verify", envelope, "--key", tmp_path / "none.pem"),
         f'error: failed to load public key "{tmp_path}/none.pem": No such file or directory (os error 2)\n'),
        (("verify", envelope, "--key", bad_key),
         f'error: failed to load public key "{bad_key}": invalid key: PUBLIC KEY is not a DER SubjectPublicKeyInfo\n'),
        (("verify", envelope, "--key", keys["p384.pub"]),
         "error: verification failed: no authentication block verified\n"),
        (("dump", tmp_path),
         f'error: failed to read "{tmp_path}": Is a directory (os error 21)\n'),
    ]
    for args, stderr in cases:
        result = inspect(*args)
        assert (result.returncode, result.stderr) == (1, stderr), args
    truncated = tmp_path / "truncated.cbor"
    truncated.write_bytes(envelope.read_bytes()[:40])
    result = inspect("dump", truncated)
    assert result.returncode == 1
    assert result.stderr == (f'error: failed to dump "{truncated}": failed to decode CBOR: '
                             "unexpected end of input at byte 40\n")
    result = inspect("verify", truncated, "--key", keys["p256.pub"])
    assert result.stdout == "envelope: failed: failed to decode envelope: unexpected end of input at byte 40\n"
    assert result.stderr == "error: verification failed: failed to decode envelope: unexpected end of input at byte 40\n"


def test_dump_shows_what_cbor2_decodes(tmp_path, keys):
    envelopes = [bytes.fromhex(path.read_text()) for path in vectors_matching(SUIT, "*/*.hex*")]
    envelopes.append(signed_envelope(tmp_path, keys["p256"]))
    envelopes.append(signed_envelope(tmp_path, keys["p384"], typical_manifest(sequence_number=2**64 - 1)))
    for envelope in envelopes:
        binary = tmp_path / "in.cbor"
        binary.write_bytes(envelope)
        result = inspect("dump", binary)
        assert result.returncode == 0, result.stderr
        assert same(parse_diag(result.stdout), cbor2.loads(envelope))
        # Hex text with white space anywhere gives the same text.
        spaced = tmp_path / "in.hex"
        spaced.write_text(" ".join(envelope.hex()[i:i + 7] for i in range(0, 2 * len(envelope), 7)).upper() + "\n")
        assert inspect("dump", spaced).stdout == result.stdout
    # The bare bstr-wrapped manifest.
    manifest = cbor2.loads(envelopes[0]).value[3]
    binary.write_bytes(cbor2.dumps(manifest))
    result = inspect("dump", binary)
    assert result.stdout.startswith("<< {\n  / manifest-version / 1: 1,\n")
    assert same(parse_diag(result.stdout), manifest)


@pytest.mark.parametrize("hex_text, shown", [
    ("82f6f7", "[null, undefined]"),
    ("f0", "simple(16)"),
    ("a1f8ff00", "{\n  simple(255): 0\n}"),
])
def test_dump_shows_undefined_and_simple_values(tmp_path, hex_text, shown):
    path = tmp_path / "in.hex"
    path.write_text(hex_text)
    result = inspect("dump", path)
    assert (result.returncode, result.stdout, result.stderr) == (0, shown + "\n", "")
    # The peer: cbor2 decodes the same bytes to undefined and CBORSimpleValue.
    assert same(parse_diag(result.stdout), cbor2.loads(bytes.fromhex(hex_text)))
    assert mervel_inspect.dump(bytes.fromhex(hex_text)) == result.stdout  # the Python function alike
