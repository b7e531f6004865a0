"""Production signing through `mervel-tool` and `mervel.signing`, checked by real peers: a SoftHSM2
token (private token folder and SOFTHSM2_CONF for the session, P-256 and P-384 keys made by
pkcs11-tool), `openssl dgst -sign` and `cryptography` as external signers, and `cryptography` with
`cbor2` and `mervel-tool verify` as verifiers. Covers --pkcs11 with --key, key ids, the
fully-specified algorithm ids, tbs / attach and their refusals, and the same in Python."""
import json
import os
import shutil
import subprocess
import threading

import cbor2
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature, encode_dss_signature

from conftest import REPO, find_program, run
from mervel import signing
from inspect_support import peer_verify

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "pin-5830"
KEYS = REPO / "examples" / "keys"
DESCRIPTION = REPO / "examples" / "single-image" / "manifest.json"
CURVES = {"ES256": (ec.SECP256R1(), hashes.SHA256(), 32), "ESP256": (ec.SECP256R1(), hashes.SHA256(), 32),
          "ES384": (ec.SECP384R1(), hashes.SHA384(), 48), "ESP384": (ec.SECP384R1(), hashes.SHA384(), 48)}
IDS = {"ES256": -7, "ESP256": -9, "ES384": -35, "ESP384": -51}


def tool(*args, **kwargs):
    return run([find_program("tool/mervel-tool"), *args], **kwargs)


@pytest.fixture(scope="session")
def token(tmp_path_factory):
    """A SoftHSM2 token "release" holding fw256 (P-256, id 01) and fw384 (P-384, id 02), and an empty
    token "spare"; the public keys as pkcs11-tool lists them, as cryptography objects and PEM files."""
    assert os.path.exists(SOFTHSM), f"{SOFTHSM} is missing: run scripts/install-deps.sh --test"
    folder = tmp_path_factory.mktemp("softhsm")
    (folder / "tokens").mkdir()
    conf = folder / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\nlog.level = ERROR\n")
    saved = os.environ.get("SOFTHSM2_CONF")
    os.environ["SOFTHSM2_CONF"] = str(conf)
    p11 = ["pkcs11-tool", "--module", SOFTHSM, "--token-label", "release"]
    for label in ("release", "spare"):
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", PIN, "--so-pin", "so-1"],
                       check=True, capture_output=True)
    for label, key_type, key_id in (("fw256", "EC:prime256v1", "01"), ("fw384", "EC:secp384r1", "02")):
        subprocess.run(p11 + ["--login", "--pin", PIN, "--keypairgen", "--key-type", key_type, "--label", label,
                              "--id", key_id], check=True, capture_output=True)
    listing = subprocess.run(p11 + ["--list-objects", "--type", "pubkey"], check=True, capture_output=True,
                             text=True).stdout
    public = {}
    for block in listing.split("Public Key Object")[1:]:
        fields = dict(line.strip().split(":", 1) for line in block.splitlines() if ":" in line)
        point = bytes.fromhex(fields["EC_POINT"].strip())
        label = fields["label"].strip()
        curve = ec.SECP256R1() if label == "fw256" else ec.SECP384R1()
        if len(point) != 1 + 2 * curve.key_size // 8:
            point = point[2:]  # the DER OCTET STRING around it
        key = ec.EllipticCurvePublicKey.from_encoded_point(curve, point)
        pem = folder / f"{label}.pub.pem"
        pem.write_bytes(key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        public[label] = (key, pem)
    (folder / "pin").write_text(PIN + "\n")
    yield {"folder": folder, "public": public, "pin_file": folder / "pin"}
    if saved is None:
        os.environ.pop("SOFTHSM2_CONF", None)
    else:
        os.environ["SOFTHSM2_CONF"] = saved


def uri(attributes, query=f"module-path={SOFTHSM}&pin-value={PIN}"):
    return f"pkcs11:{attributes}" + (f"?{query}" if query else "")


def blocks(envelope: bytes):
    """(protected header, unprotected header, signature, Sig_structure) of every COSE_Sign1 block."""
    wrapper = cbor2.loads(cbor2.loads(envelope).value[2])
    out = []
    for block in wrapper[1:]:
        protected, unprotected, _, signature = cbor2.loads(block).value
        out.append((cbor2.loads(protected), unprotected, signature,
                    cbor2.dumps(["Signature1", protected, b"", wrapper[0]])))
    return out


def verifies(key, algorithm_id, signature, to_be_signed) -> bool:
    name = {v: k for k, v in IDS.items()}[algorithm_id]
    _, hash_algorithm, size = CURVES[name]
    der = encode_dss_signature(int.from_bytes(signature[:size], "big"), int.from_bytes(signature[size:], "big"))
    try:
        key.verify(der, to_be_signed, ec.ECDSA(hash_algorithm))
        return True
    except InvalidSignature:
        return False


def private_key(path):
    return serialization.load_pem_private_key(path.read_bytes(), None)


# ---- PKCS#11 through mervel-tool -----------------------------------------------------------------

@pytest.mark.parametrize("label, attributes, query, env, alg", [
    ("fw256", "token=release;object=fw256", f"module-path={SOFTHSM}&pin-value={PIN}", {}, -7),
    ("fw384", "token=release;id=%02", f"module-path={SOFTHSM}&pin-source=PINFILE", {}, -35),
    ("fw256", "token=release;object=fw256", "", {"MERVEL_PKCS11_MODULE": SOFTHSM, "MERVEL_PKCS11_PIN": PIN}, -7),
])
def test_token_keys_sign_envelopes_that_peers_verify(tmp_path, token, label, attributes, query, env, alg):
    target = tmp_path / "e.suit"
    given = uri(attributes, query.replace("PINFILE", str(token["pin_file"])))
    result = tool("build", DESCRIPTION, "--pkcs11", given, "-o", target, text=True, env={**os.environ, **env})
    assert result.returncode == 0, result.stderr
    envelope = target.read_bytes()
    key, pem = token["public"][label]
    [(protected, unprotected, signature, to_be_signed)] = blocks(envelope)
    assert protected == {1: alg} and unprotected == {}
    assert verifies(key, alg, signature, to_be_signed)
    assert peer_verify(envelope, [key])
    verified = tool("verify", target, "-k", pem, text=True)
    assert verified.returncode == 0 and "verified with key 1" in verified.stdout
    assert PIN not in result.stderr + result.stdout


def test_token_and_pem_signers_with_kids_and_fully_specified_ids(tmp_path, token):
    """The release flow: a token key and a PEM key, in the order given, each with a key id; the envelope
    verifies with either public key alone."""
    target = tmp_path / "e.suit"
    result = tool("build", DESCRIPTION, "--pkcs11", uri("token=release;object=fw384"), "--kid", "hsm-384",
                  "-k", KEYS / "example-p256.pem", "--kid", "pem-256", "--esp", "-o", target, "--json", text=True)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["signers"] == [
        {"pkcs11": uri("token=release;object=fw384", f"module-path={SOFTHSM}"), "algorithm": "ESP384",
         "kid": b"hsm-384".hex()},
        {"key": str(KEYS / "example-p256.pem"), "algorithm": "ESP256", "kid": b"pem-256".hex()}]
    envelope = target.read_bytes()
    token_key, token_pem = token["public"]["fw384"]
    pem_key = private_key(KEYS / "example-p256.pem").public_key()
    found = blocks(envelope)
    assert [(p, u) for p, u, _, _ in found] == [({1: -51}, {4: b"hsm-384"}), ({1: -9}, {4: b"pem-256"})]
    assert verifies(token_key, -51, found[0][2], found[0][3])
    assert verifies(pem_key, -9, found[1][2], found[1][3])
    assert not verifies(pem_key, -9, found[1][2], found[0][3])
    assert peer_verify(envelope, [token_key, pem_key])
    for pem in (token_pem, KEYS / "example-p256.pem"):
        assert tool("verify", target, "-k", pem).returncode == 0


def test_token_signatures_are_not_deterministic(tmp_path, token):
    envelopes = []
    for name in ("a", "b"):
        target = tmp_path / name
        assert tool("build", DESCRIPTION, "--pkcs11", uri("token=release;object=fw256"), "-o", target).returncode == 0
        envelopes.append(target.read_bytes())
    assert envelopes[0] != envelopes[1]
    assert all(peer_verify(e, [token["public"]["fw256"][0]]) for e in envelopes)


@pytest.mark.parametrize("name, given, expected", [
    ("wrong PIN", uri("token=release;object=fw256", f"module-path={SOFTHSM}&pin-value=9999"),
     uri("token=release;object=fw256", f"module-path={SOFTHSM}") + ": C_Login: CKR_PIN_INCORRECT ("),
    ("missing token", uri("token=gone;object=fw256"),
     uri("token=gone;object=fw256", f"module-path={SOFTHSM}") + ": no token matches the URI"),
    ("missing object", uri("token=release;object=fw999"),
     uri("token=release;object=fw999", f"module-path={SOFTHSM}") + ": no private EC key matches the URI"),
    ("a module that is not PKCS#11", uri("token=release", f"module-path={shutil.which('openssl')}&pin-value={PIN}"),
     f"pkcs11:token=release?module-path={shutil.which('openssl')}: cannot load the module"),
    ("a library without C_GetFunctionList", uri("token=release", f"module-path=libz.so.1&pin-value={PIN}"),
     "pkcs11:token=release?module-path=libz.so.1: libz.so.1 is not a PKCS#11 module (it has no C_GetFunctionList)"),
])
def test_token_refusals_are_clear_and_write_nothing(tmp_path, token, name, given, expected):
    target = tmp_path / "e.suit"
    result = tool("build", DESCRIPTION, "-k", KEYS / "example-p256.pem", "--pkcs11", given, "-o", target, text=True)
    assert result.returncode == 1, name
    assert result.stderr.startswith("error: failed to open PKCS#11 key: " + expected), result.stderr
    assert PIN not in result.stderr and "9999" not in result.stderr
    assert not target.exists()


@pytest.mark.parametrize("args, message", [
    (["--kid", "a", "-k", str(KEYS / "example-p256.pem")], "--kid belongs to the --key or --pkcs11 given before it"),
    (["-k", str(KEYS / "example-p256.pem"), "--kid", "a", "--kid", "b"], "one --kid per signer"),
    (["--pkcs11", ""], "--pkcs11 <URI>"),
])
def test_signer_usage_errors_exit_2(args, message):
    result = tool("build", DESCRIPTION, *args, text=True)
    assert result.returncode == 2 and message in result.stderr


# ---- two steps through mervel-tool ---------------------------------------------------------------

@pytest.fixture
def unsigned(tmp_path):
    target = tmp_path / "unsigned.suit"
    assert tool("build", DESCRIPTION, "-o", target).returncode == 0
    return target


def openssl_signer(key_path, alg, tbs_path, out):
    digest = "-sha256" if CURVES[alg][2] == 32 else "-sha384"
    subprocess.run(["openssl", "dgst", digest, "-sign", key_path, "-out", out, tbs_path], check=True)


@pytest.mark.parametrize("alg, key_name, form", [
    ("ES256", "example-p256.pem", "openssl DER"), ("ES384", "example-p384.pem", "openssl DER"),
    ("ESP256", "example-p256.pem", "raw r||s over the digest"), ("ESP384", "example-p384.pem", "DER over the digest"),
])
def test_tbs_external_signature_attach_verify(tmp_path, unsigned, alg, key_name, form):
    key_path = KEYS / key_name
    key = private_key(key_path)
    curve, hash_algorithm, size = CURVES[alg]
    signature = tmp_path / "sig"
    if form == "openssl DER":
        assert tool("tbs", unsigned, "--alg", alg, "-o", tmp_path / "tbs").returncode == 0
        openssl_signer(key_path, alg, tmp_path / "tbs", signature)
    else:
        assert tool("tbs", unsigned, "--alg", alg, "--digest", "-o", tmp_path / "digest").returncode == 0
        digest = (tmp_path / "digest").read_bytes()
        assert len(digest) == size
        der = key.sign(digest, ec.ECDSA(Prehashed(hash_algorithm)))
        if form.startswith("raw"):
            r, s = decode_dss_signature(der)
            signature.write_bytes(r.to_bytes(size, "big") + s.to_bytes(size, "big"))
        else:
            signature.write_bytes(der)
    target = tmp_path / "signed.suit"
    result = tool("attach", unsigned, "--alg", alg, "--signature", signature, "--public-key", key_path,
                  "--kid", "kms-1", "-o", target, text=True)
    assert result.returncode == 0, result.stderr
    envelope = target.read_bytes()
    [(protected, unprotected, raw, to_be_signed)] = blocks(envelope)
    assert protected == {1: IDS[alg]} and unprotected == {4: b"kms-1"}
    if form == "openssl DER":
        assert to_be_signed == (tmp_path / "tbs").read_bytes()
    assert verifies(key.public_key(), IDS[alg], raw, to_be_signed)
    assert peer_verify(envelope, [key.public_key()])
    assert tool("verify", target, "-k", key_path).returncode == 0
    # Apart from the new block, the envelope is the unsigned one.
    before, after = cbor2.loads(unsigned.read_bytes()).value, cbor2.loads(envelope).value
    assert before[3] == after[3] and cbor2.loads(before[2]) == cbor2.loads(after[2])[:1]


def test_attach_refuses_signatures_that_do_not_verify(tmp_path, unsigned):
    p256, p384 = KEYS / "example-p256.pem", KEYS / "example-p384.pem"
    assert tool("tbs", unsigned, "--alg", "ES256", "-o", tmp_path / "tbs").returncode == 0
    openssl_signer(p256, "ES256", tmp_path / "tbs", tmp_path / "good")
    good = (tmp_path / "good").read_bytes()
    other = ec.generate_private_key(ec.SECP256R1())
    (tmp_path / "other.pem").write_bytes(other.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    altered = bytearray(good)
    altered[-3] ^= 0x40
    does_not_verify = "invalid signature: signature does not verify with the public key over the bytes to be signed"
    cases = [
        ("another public key", "ES256", good, tmp_path / "other.pem", does_not_verify),
        ("another algorithm id", "ESP256", good, p256, does_not_verify),
        ("an algorithm of the other curve", "ES384", good, p256,
         "invalid key: the public key is on P-256, the algorithm needs P-384"),
        ("a P-384 key for a P-256 signature", "ES384", good, p384, does_not_verify),
        ("truncated", "ES256", good[:-1], p256, "invalid signature: signature is neither DER nor r || s of 64 bytes"),
        ("altered", "ES256", bytes(altered), p256, does_not_verify),
        ("empty", "ES256", b"", p256, "invalid signature: signature is neither DER"),
    ]
    for name, alg, signature, public, message in cases:
        (tmp_path / "sig").write_bytes(signature)
        target = tmp_path / "out.suit"
        result = tool("attach", unsigned, "--alg", alg, "--signature", tmp_path / "sig", "--public-key", public,
                      "-o", target, text=True)
        assert result.returncode == 1, name
        assert f"error: failed to attach the signature to \"{unsigned}\": {message}" in result.stderr, (name, result.stderr)
        assert not target.exists(), name


@pytest.mark.parametrize("args, message", [
    (["tbs", "ENV", "--alg", "ES512"], "expected ES256, ES384, ESP256 or ESP384"),
    (["tbs", "ENV"], "--alg"),
    (["attach", "ENV", "--alg", "ES256", "--public-key", "k.pem"], "--signature"),
])
def test_two_step_usage_errors_exit_2(unsigned, args, message):
    result = tool(*[str(unsigned) if a == "ENV" else a for a in args], text=True)
    assert result.returncode == 2 and message in result.stderr


def test_tbs_of_what_is_not_an_envelope_fails(tmp_path):
    (tmp_path / "x").write_bytes(cbor2.dumps({1: 2}))
    result = tool("tbs", tmp_path / "x", "--alg", "ES256", text=True)
    assert result.returncode == 1
    assert "invalid envelope: missing suit-authentication-wrapper (key 2)" in result.stderr


# ---- Python --------------------------------------------------------------------------------------

def test_key_object_parsed_once_signs_many_and_is_wiped_on_close():
    text = (KEYS / "example-p384.pem").read_text()
    key = signing.Key(text)
    assert key.algorithm == "ES384" and not key.closed
    public = private_key(KEYS / "example-p384.pem").public_key()
    signatures = {key.sign(b"message %d" % (i % 3)) for i in range(30)}
    assert len(signatures) == 3  # deterministic: one signature per message
    for i in range(3):
        assert verifies(public, -35, key.sign(b"message %d" % i), b"message %d" % i)
    with signing.Key.from_file(KEYS / "example-p256.pem") as other:
        assert other.algorithm == "ES256"
    assert other.closed
    key.close()
    with pytest.raises(ValueError, match="closed"):
        key.sign(b"x")
    with pytest.raises(ValueError):
        signing.Key("not a key")
    with pytest.raises(TypeError):
        signing.Key(text.encode())


def test_python_build_with_token_and_pem_signers(token):
    description = json.loads(DESCRIPTION.read_text())
    with signing.Pkcs11Key(uri("token=release;object=fw256")) as hsm, signing.Key.from_file(KEYS / "example-p384.pem") as pem:
        assert hsm.algorithm == "ES256" and PIN not in hsm.uri
        token_key = token["public"]["fw256"][0]
        assert hsm.public_point == token_key.public_bytes(serialization.Encoding.X962,
                                                          serialization.PublicFormat.UncompressedPoint)
        built = signing.build(description, [(hsm, b"\x01\x02"), pem], fully_specified=True)
    found = blocks(built.envelope)
    assert [(p, u) for p, u, _, _ in found] == [({1: -9}, {4: b"\x01\x02"}), ({1: -51}, {})]
    pem_key = private_key(KEYS / "example-p384.pem").public_key()
    assert verifies(token_key, -9, found[0][2], found[0][3]) and verifies(pem_key, -51, found[1][2], found[1][3])
    assert peer_verify(built.envelope, [token_key, pem_key])
    with pytest.raises(ValueError, match="closed"):
        signing.build(description, [hsm])
    with pytest.raises(ValueError, match=r"C_Login: CKR_PIN_INCORRECT") as refused:
        signing.Pkcs11Key(uri("token=release;object=fw256", f"module-path={SOFTHSM}&pin-value=0042"))
    assert "0042" not in str(refused.value)


def test_python_two_steps_and_sign():
    unsigned = signing.build(json.loads(DESCRIPTION.read_text())).envelope
    key = private_key(KEYS / "example-p256.pem")
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    tbs = signing.to_be_signed(unsigned, "ES256")
    assert signing.to_be_signed(unsigned, "ES256", digest=True) == __import__("hashlib").sha256(tbs).digest()
    signed = signing.attach(unsigned, "ES256", key.sign(tbs, ec.ECDSA(hashes.SHA256())), public_pem, kid="ci")
    assert blocks(signed)[0][:2] == ({1: -7}, {4: b"ci"})
    assert peer_verify(signed, [key.public_key()])
    with pytest.raises(ValueError, match="invalid signature"):
        signing.attach(unsigned, "ES256", key.sign(tbs + b"x", ec.ECDSA(hashes.SHA256())), public_pem)
    with pytest.raises(ValueError, match="algorithm must be"):
        signing.to_be_signed(unsigned, "RS256")
    # sign() adds a block to an envelope that already has one; both verify.
    with signing.Key.from_file(KEYS / "example-p384.pem") as second:
        twice = signing.sign(signed, second, kid=b"k2")
    p384 = private_key(KEYS / "example-p384.pem").public_key()
    assert len(blocks(twice)) == 2 and peer_verify(twice, [key.public_key(), p384])


def test_one_signer_shared_by_threads(token):
    """Calls release the interpreter lock; a token key and a PEM key used from several threads at
    once give signatures that all verify."""
    description = DESCRIPTION.read_text()
    results, failures = [], []
    with signing.Pkcs11Key(uri("token=release;object=fw384")) as hsm, signing.Key.from_file(KEYS / "example-p256.pem") as pem:
        def work():
            try:
                for _ in range(5):
                    results.append(signing.build(description, [hsm, pem]).envelope)
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)
        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == [] and len(results) == 20
    keys = [token["public"]["fw384"][0], private_key(KEYS / "example-p256.pem").public_key()]
    assert all(peer_verify(envelope, keys) for envelope in results)


def test_signing_stubs_accepted_by_mypy(tmp_path, monkeypatch):
    mypy = pytest.importorskip("mypy.api")
    monkeypatch.setenv("MYPYPATH", str(REPO / "python"))
    good = tmp_path / "good.py"
    good.write_text(
        "from typing import Optional\n"
        "from mervel import signing\n"
        "key = signing.Key.from_file('k.pem')\n"
        "hsm = signing.Pkcs11Key('pkcs11:token=a')\n"
        "built = signing.build({'version': 1}, [key, (hsm, b'kid'), (key, 'kid'), (key, None)], fully_specified=True)\n"
        "envelope: bytes = built.envelope\n"
        "tbs: bytes = signing.to_be_signed(envelope, 'ES256', digest=True)\n"
        "out: bytes = signing.attach(envelope, 'ESP384', b'sig', 'pem', kid='k')\n"
        "point: Optional[bytes] = hsm.public_point\n"
        "again: bytes = signing.sign(envelope, key, kid=b'x', fully_specified=False)\n"
        "signature: bytes = key.sign(b'data')\n"
        "name: str = hsm.uri + key.algorithm\n")
    stdout, stderr, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"), str(good)])
    assert status == 0, stdout + stderr
    bad = tmp_path / "bad.py"
    bad.write_text(
        "from mervel import signing\n"
        "signing.to_be_signed(b'', 'RS256')\n"
        "signing.attach(b'', 'ES256', 'not bytes', 'pem')\n"
        "signing.build('{}', [object()])\n")
    stdout, stderr, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"), str(bad)])
    assert status == 1
    assert stdout.count("error:") == 3, stdout
