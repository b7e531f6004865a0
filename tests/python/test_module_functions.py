"""What the four functions of `_mervel` return and raise: manifest and envelope bytes (decoded by
cbor2, signatures checked with cryptography), rendered templates (against jinja2), exit codes, and
the exact exception classes and messages."""
import hashlib
import json
import os

import cbor2
import jinja2
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

import _mervel
from module_support import (MINIMAL, MINIMAL_ENVELOPE, MINIMAL_MANIFEST, P256_KEY, P256_PEM, P384_KEY, P384_PEM,
                            TYPICAL, pem, typical_manifest)

NOT_A_KEY = "invalid signing key: invalid key: failed to parse P-384 PEM key (tried PKCS8 and SEC1): crypto error"
ENOENT = "No such file or directory (os error 2)"


def unwrap(bstr_wrapped: bytes):
    """The item inside a bstr-wrapped CBOR item (head included in the input)."""
    inner = cbor2.loads(bstr_wrapped)
    assert isinstance(inner, bytes)
    return inner


def test_encode_manifest_minimal_worked_example():
    assert _mervel.encode_manifest(MINIMAL) == MINIMAL_MANIFEST


def test_encode_manifest_typical_decodes_to_the_description():
    manifest = cbor2.loads(unwrap(_mervel.encode_manifest(TYPICAL)))
    assert list(manifest) == [1, 2, 3, 7, 16, 20, 9]  # sequences in the byte order of their names
    assert manifest[1] == 1 and manifest[2] == 7
    common = cbor2.loads(manifest[3])
    assert common[2] == [[b"\x00"]]
    shared = cbor2.loads(common[4])
    assert shared[0] == 20 and list(shared[1]) == [2, 3, 14, 1]  # class-id, image-digest, image-size, vendor-id
    assert shared[1][14] == 34768
    assert cbor2.loads(shared[1][3]) == [-16, bytes.fromhex(typical_manifest()["suit-common"]["suit-shared-sequence"]
                                                           [0]["suit-directive-override-parameters"]["image-digest"]
                                                           ["digest"])]
    assert shared[2:] == [1, 15, 2, 15]
    assert cbor2.loads(manifest[16]) == [20, {21: "https://example.com/firmware.bin"}, 21, 2, 3, 15]
    assert cbor2.loads(manifest[9]) == [23, 15]


# (description, exception class, message)
MANIFEST_ERRORS = [
    ("{} x", _mervel.ManifestError, "Invalid JSON: trailing characters at line 1 column 4"),
    ("[]", _mervel.ManifestError, "Unsupported input: No version"),
    ('{"version": 1, "sequence-number": 1}', _mervel.ManifestError, "Unsupported input: No suit-common"),
    (json.dumps({**json.loads(MINIMAL), "sequence": {"payload-fetch": [{"suit-foo": 1}]}}), _mervel.ManifestError,
     "Unsupported command: Unknown command suit-foo in payload-fetch"),
    (json.dumps({**json.loads(MINIMAL), "suit-common": {"suit-components": [], "suit-shared-sequence": [
        {"suit-directive-override-parameters": {"image-digest": {"algorithm": "sha1", "digest": "00"}}}]}}),
     _mervel.ManifestError, "Unsupported COSE algorithm: sha1 for image-digest in suit-shared-sequence"),
]


@pytest.mark.parametrize("description, cls, message", MANIFEST_ERRORS)
@pytest.mark.parametrize("function", [_mervel.encode_manifest, _mervel.build_envelope,
                                      lambda text: _mervel.build_envelope(text, key_pem=P256_PEM)])
def test_manifest_errors(function, description, cls, message):
    with pytest.raises(cls) as caught:
        function(description)
    assert type(caught.value) is cls
    assert caught.value.args == (message,)


def test_unsigned_envelope():
    assert _mervel.build_envelope(MINIMAL) == MINIMAL_ENVELOPE
    manifest = _mervel.encode_manifest(TYPICAL)
    envelope = cbor2.loads(_mervel.build_envelope(TYPICAL))
    assert envelope.tag == 107 and list(envelope.value) == [2, 3]
    assert cbor2.loads(envelope.value[2]) == [cbor2.dumps([-16, hashlib.sha256(manifest).digest()])]
    assert cbor2.dumps(envelope.value[3]) == manifest


def expected_block(key: ec.EllipticCurvePrivateKey, payload: bytes) -> bytes:
    """The COSE_Sign1 block, built with cbor2 and cryptography's RFC 6979 signing."""
    alg, hash_algorithm, size = (-7, hashes.SHA256(), 32) if key.curve.name == "secp256r1" else (-35, hashes.SHA384(), 48)
    protected = cbor2.dumps({1: alg})
    to_sign = cbor2.dumps(["Signature1", protected, b"", payload])
    r, s = decode_dss_signature(key.sign(to_sign, ec.ECDSA(hash_algorithm, deterministic_signing=True)))
    return cbor2.dumps(cbor2.CBORTag(18, [protected, {}, None, r.to_bytes(size, "big") + s.to_bytes(size, "big")]))


@pytest.mark.parametrize("key, key_pem", [(P256_KEY, P256_PEM), (P384_KEY, P384_PEM),
                                          (P256_KEY, pem(P256_KEY, sec1=True)), (P384_KEY, pem(P384_KEY, sec1=True))],
                         ids=["P-256 PKCS8", "P-384 PKCS8", "P-256 SEC1", "P-384 SEC1"])
def test_signed_envelope(key, key_pem, tmp_path):
    signed = _mervel.build_envelope(TYPICAL, key_pem=key_pem)
    unsigned = cbor2.loads(_mervel.build_envelope(TYPICAL))
    envelope = cbor2.loads(signed)
    assert envelope.tag == 107 and envelope.value[3] == unsigned.value[3]
    digest, block = cbor2.loads(envelope.value[2])
    assert [digest] == cbor2.loads(unsigned.value[2])

    # The signature verifies over the Sig_structure of the detached payload...
    sign1 = cbor2.loads(block)
    assert sign1.tag == 18
    protected, unprotected, payload, signature = sign1.value
    assert unprotected == {} and payload is None
    size = len(signature) // 2
    hash_algorithm = hashes.SHA256() if size == 32 else hashes.SHA384()
    der = encode_dss_signature(int.from_bytes(signature[:size], "big"), int.from_bytes(signature[size:], "big"))
    key.public_key().verify(der, cbor2.dumps(["Signature1", protected, b"", digest]), ec.ECDSA(hash_algorithm))
    # ...and is the deterministic one: the whole block is byte for byte what RFC 6979 gives.
    assert block == expected_block(key, digest)

    # Same bytes from the key file, and on every call.
    path = tmp_path / "key.pem"
    path.write_text(key_pem)
    assert _mervel.build_envelope(TYPICAL, key_path=path) == signed
    assert _mervel.build_envelope(TYPICAL, key_pem=key_pem) == signed


def test_both_keys_is_a_value_error_before_anything_is_read(tmp_path):
    with pytest.raises(ValueError) as caught:
        _mervel.build_envelope("not json", key_pem="not a key", key_path=tmp_path / "missing.pem")
    assert type(caught.value) is ValueError
    assert caught.value.args == ("pass key_pem or key_path, not both",)


def test_key_file_errors(tmp_path):
    cases = [
        (tmp_path / "missing.pem", ENOENT),
        (tmp_path, "Is a directory (os error 21)"),
    ]
    latin1 = tmp_path / "latin1.pem"
    latin1.write_bytes(P256_PEM.encode() + b"\xff")
    cases.append((latin1, "stream did not contain valid UTF-8"))
    for path, error in cases:
        with pytest.raises(_mervel.SigningError) as caught:
            _mervel.build_envelope(MINIMAL, key_path=path)
        assert caught.value.args == (f"failed to read signing key {path}: {error}",)


def test_key_path_not_utf8_is_shown_with_replacement_characters(tmp_path):
    path = os.fsdecode(os.fsencode(str(tmp_path)) + b"/k\xff\xfe.pem")
    with pytest.raises(_mervel.SigningError) as caught:
        _mervel.build_envelope(MINIMAL, key_path=path)
    assert caught.value.args == (f"failed to read signing key {tmp_path}/k\ufffd\ufffd.pem: {ENOENT}",)


@pytest.mark.parametrize("text", [
    "", "not a key", P256_PEM.replace("PRIVATE KEY", "PUBLIC KEY"),
    P256_KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                       serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
    P256_PEM + P256_PEM,
], ids=["empty", "text", "relabelled", "public key", "two blocks"])
def test_unusable_key_text(text, tmp_path):
    with pytest.raises(_mervel.SigningError) as caught:
        _mervel.build_envelope(MINIMAL, key_pem=text)
    assert caught.value.args == (NOT_A_KEY,)
    path = tmp_path / "key.pem"
    path.write_text(text)
    with pytest.raises(_mervel.SigningError) as caught:
        _mervel.build_envelope(MINIMAL, key_path=path)
    assert caught.value.args == (NOT_A_KEY,)


def test_key_is_dealt_with_before_the_manifest(tmp_path):
    with pytest.raises(_mervel.SigningError) as caught:
        _mervel.build_envelope("not json", key_pem="not a key")
    assert caught.value.args == (NOT_A_KEY,)
    with pytest.raises(_mervel.SigningError) as caught:
        _mervel.build_envelope("not json", key_path=tmp_path / "missing.pem")
    assert caught.value.args == (f"failed to read signing key {tmp_path / 'missing.pem'}: {ENOENT}",)
    with pytest.raises(_mervel.ManifestError):
        _mervel.build_envelope("not json", key_pem=P256_PEM)


def test_every_error_is_a_mervel_error():
    for call in (lambda: _mervel.encode_manifest("{}"), lambda: _mervel.build_envelope(MINIMAL, key_pem="x"),
                 lambda: _mervel.render_template("/nonexistent/t.j2")):
        with pytest.raises(_mervel.MervelError):
            call()


# ---- render_template ----------------------------------------------------------------------------

def jinja2_render(path, context):
    environment = jinja2.Environment(undefined=jinja2.StrictUndefined, autoescape=False)
    return environment.from_string(path.read_text()).render(**context)


@pytest.fixture
def template(tmp_path):
    path = tmp_path / "app.json.j2"
    path.write_text(
        '{\n  "version": 1,\n  "sequence-number": {{ seq }},\n'
        '  "suit-common": {"suit-components": [{% for c in components %}["{{ c }}"]{{ "," if not loop.last }}'
        '{% endfor %}], "suit-shared-sequence": []},\n'
        '  "x-name": "{{ name | upper }}"\n}\n')
    return path


def test_render_template_agrees_with_jinja2(template, tmp_path):
    variables = tmp_path / "vars.json"
    variables.write_text(json.dumps({"seq": 5, "components": ["00", "01"], "name": "file"}))
    text = _mervel.render_template(template, variables_json='{"name": "board", "seq": 6}', vars_file=variables)
    assert text == jinja2_render(template, {"seq": 6, "components": ["00", "01"], "name": "board"})
    assert json.loads(text)["sequence-number"] == 6
    assert _mervel.encode_manifest(text) == _mervel.encode_manifest(jinja2_render(
        template, {"seq": 6, "components": ["00", "01"], "name": "board"}))


def test_render_template_repeated_member_keeps_the_last_value(template):
    text = _mervel.render_template(template, '{"seq": 1, "components": [], "name": "a", "seq": 2}')
    assert json.loads(text)["sequence-number"] == 2
    assert text == jinja2_render(template, {"seq": 2, "components": [], "name": "a"})


@pytest.mark.parametrize("variables, message", [
    ("[1, 2]", "variables must be a JSON object"),
    ('"text"', "variables must be a JSON object"),
    ("null", "variables must be a JSON object"),
    ("{} x", "variables are not valid JSON: trailing characters at line 1 column 4"),
    ('{"a": 1,}', "variables are not valid JSON: trailing comma at line 1 column 9"),
])
def test_render_template_variables_value_errors(variables, message, tmp_path):
    with pytest.raises(ValueError) as caught:
        # The template does not exist: the variables are judged first.
        _mervel.render_template(tmp_path / "missing.j2", variables, tmp_path / "missing.json")
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


def test_render_template_errors(template, tmp_path):
    not_object = tmp_path / "list.json"
    not_object.write_text("[1]")
    undefined = tmp_path / "undefined.j2"
    undefined.write_text('{"a": "{{ name }}", "b": {{ device.id }}}')
    bad_output = tmp_path / "bad.j2"
    bad_output.write_text('{"a": {{ a }}} x')
    cases = [
        (lambda: _mervel.render_template(tmp_path / "missing.j2"), f"I/O error: {ENOENT}"),
        (lambda: _mervel.render_template(template, vars_file=tmp_path / "missing.json"), f"I/O error: {ENOENT}"),
        (lambda: _mervel.render_template(template, vars_file=not_object),
         f'invalid vars file: "{not_object}": top level must be a JSON object'),
        (lambda: _mervel.render_template(undefined), "template references undefined variable(s): device, name"),
        (lambda: _mervel.render_template(bad_output, '{"a": 1}'),
         "rendered template isn't valid JSON: trailing characters at line 1 column 10"),
    ]
    for call, message in cases:
        with pytest.raises(_mervel.TemplateError) as caught:
            call()
        assert caught.value.args == (message,)


# ---- run_cli ------------------------------------------------------------------------------------

def test_run_cli_exit_codes(tmp_path, capfd):
    manifest = tmp_path / "m.json"
    manifest.write_text(MINIMAL)
    assert _mervel.run_cli(["mervel", "--help"]) == 0
    assert "Usage:" in capfd.readouterr().out
    assert _mervel.run_cli(["mervel", manifest]) == 0
    out = capfd.readouterr().out
    assert out == ('digest string :: "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395"\n'
                   f"CBOR Output of Envelope: {MINIMAL_ENVELOPE.hex()}\n")
    assert _mervel.run_cli(["mervel", tmp_path / "missing.json"]) == 1
    assert capfd.readouterr().err.endswith(f'error: failed to read "{tmp_path}/missing.json": {ENOENT}\n')
    assert _mervel.run_cli(["mervel"]) == 2
    assert "no manifest source given: pass a JSON_PATH or --template <PATH>" in capfd.readouterr().err
    assert _mervel.run_cli(["mervel", "--no-such-option"]) == 2


def test_run_cli_writes_output_files(tmp_path, capfd):
    manifest = tmp_path / "m.json"
    manifest.write_text(TYPICAL)
    key = tmp_path / "k.pem"
    key.write_text(P384_PEM)
    out = tmp_path / "out" / "deeper"
    assert _mervel.run_cli(("mervel", manifest, "-k", key, "-o", out)) == 0
    assert (out / "m.cbor").read_bytes() == _mervel.build_envelope(TYPICAL, key_path=key)
    assert capfd.readouterr().out.endswith(f'Wrote output to: "{out}/m.cbor"\n')
