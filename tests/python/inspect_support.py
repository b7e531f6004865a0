"""Peers for the tests of `mervel-inspect` and `mervel.inspect`: a reader of CBOR diagnostic notation
(RFC 8949 §8 with RFC 8610's << >>) whose result is compared with `cbor2`'s decoding, and an
envelope verifier built on `cbor2` and `cryptography` alone."""
import hashlib
import io
import math
import re
from collections.abc import Mapping

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


class Embedded:
    """A byte string shown as << item >>."""

    def __init__(self, item):
        self.item = item


class Tagged:
    def __init__(self, tag, item):
        self.tag = tag
        self.item = item


_TOKEN = re.compile(r"""
    \s+ | /[^/]*/                                   # white space and comments
  | (?P<punct><<|>>|[\[\]{}(),:])
  | (?P<bytes>h'(?P<hex>[0-9a-f]*)')
  | (?P<text>"(?:[^"\\]|\\.)*")
  | (?P<number>-?(?:Infinity|NaN|\d+(?:\.\d+)?(?:e[+-]?\d+)?))
  | (?P<word>true|false|null|undefined|simple)
""", re.VERBOSE)


def tokens(text):
    pos = 0
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        if not match:
            raise ValueError(f"unreadable diagnostic notation at {pos}: {text[pos:pos + 20]!r}")
        pos = match.end()
        kind = match.lastgroup
        if kind == "bytes":
            yield ("bytes", bytes.fromhex(match.group("hex")))
        elif kind is not None:
            yield (kind, match.group(kind))


def parse_diag(text):
    """The value of one item in diagnostic notation: int, float, str, bytes, bool, None, cbor2's undefined
    and CBORSimpleValue, list, a list of (key, value) pairs for a map, Tagged or Embedded."""
    items = list(tokens(text))
    pos = 0

    def peek():
        return items[pos] if pos < len(items) else (None, None)

    def take(expected=None):
        nonlocal pos
        token = items[pos]
        pos += 1
        if expected is not None and token[1] != expected:
            raise ValueError(f"expected {expected!r}, found {token[1]!r}")
        return token

    def item():
        kind, value = take()
        if kind == "bytes":
            return value
        if kind == "text":
            return _unescape(value)
        if kind == "word" and value == "simple":
            take("(")
            number = int(take()[1])
            take(")")
            return cbor2.CBORSimpleValue(number)
        if kind == "word":
            return {"true": True, "false": False, "null": None, "undefined": cbor2.undefined}[value]
        if kind == "number":
            if peek()[1] == "(":
                take("(")
                content = item()
                take(")")
                return Tagged(int(value), content)
            if value in ("NaN", "Infinity", "-Infinity") or "." in value or "e" in value:
                return float(value.replace("Infinity", "inf").replace("NaN", "nan"))
            return int(value)
        if value == "<<":
            content = item()
            take(">>")
            return Embedded(content)
        if value == "[":
            out = []
            while peek()[1] != "]":
                out.append(item())
                if peek()[1] == ",":
                    take(",")
            take("]")
            return out
        if value == "{":
            pairs = []
            while peek()[1] != "}":
                key = item()
                take(":")
                pairs.append((key, item()))
                if peek()[1] == ",":
                    take(",")
            take("}")
            return pairs
        raise ValueError(f"unexpected {value!r}")

    result = item()
    if pos != len(items):
        raise ValueError("text after the item")
    return result


def _unescape(quoted):
    return re.sub(r"\\(u[0-9a-f]{4}|.)", lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "u" and len(m.group(1)) == 5
                  else {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f"}[m.group(1)],
                  quoted[1:-1])


def same(shown, decoded) -> bool:
    """Whether the parsed diagnostic value `shown` is the item `cbor2` decoded."""
    if isinstance(shown, Embedded):
        return isinstance(decoded, bytes) and same(shown.item, cbor2.loads(decoded))
    if isinstance(shown, Tagged):
        return isinstance(decoded, cbor2.CBORTag) and decoded.tag == shown.tag and same(shown.item, decoded.value)
    if isinstance(shown, list) and shown and isinstance(shown[0], tuple) or (shown == [] and isinstance(decoded, Mapping)):
        if not isinstance(decoded, Mapping) or len(decoded) != len(shown):
            return False
        return all(same(k, dk) and same(v, dv) for (k, v), (dk, dv) in zip(shown, decoded.items()))
    if isinstance(shown, list):
        return isinstance(decoded, (list, tuple)) and len(shown) == len(decoded) and all(
            same(a, b) for a, b in zip(shown, decoded))
    if isinstance(shown, float):
        return isinstance(decoded, float) and (shown == decoded or math.isnan(shown) and math.isnan(decoded))
    if isinstance(shown, bool) or shown is None or shown is cbor2.undefined:
        return decoded is shown
    return type(shown) is type(decoded) and shown == decoded


class Malformed(Exception):
    """The bytes are not exactly one well-formed CBOR data item."""


def loads_whole(data) -> object:
    """`cbor2`'s decoding of exactly one item; Malformed when `data` is not a byte string, does not
    decode, or bytes follow the item."""
    if not isinstance(data, bytes):
        raise Malformed(f"not a byte string: {type(data).__name__}")
    stream = io.BytesIO(data)
    try:
        item = cbor2.CBORDecoder(stream).decode()
    except cbor2.CBORDecodeError as error:
        raise Malformed(str(error)) from error
    if stream.tell() != len(data):
        raise Malformed("bytes follow the item")
    return item


HASHES = {-16: hashlib.sha256, -43: hashlib.sha384, -44: hashlib.sha512}
ALGORITHMS = {-7: (ec.SECP256R1, hashes.SHA256(), 32), -9: (ec.SECP256R1, hashes.SHA256(), 32),
              -35: (ec.SECP384R1, hashes.SHA384(), 48), -51: (ec.SECP384R1, hashes.SHA384(), 48)}


def _known(value, table) -> bool:
    """Whether `value` is an integer key of `table` (decoded items may be unhashable lists)."""
    return isinstance(value, int) and not isinstance(value, bool) and value in table


def _sign1_verifies(cose, digest_bytes: bytes, public_keys) -> bool:
    """Whether the COSE_Sign1 array `cose` (the content of tag 18) has a detached payload and a
    signature that one of `public_keys` verifies over the Sig_structure of `digest_bytes`."""
    if not isinstance(cose, (list, tuple)) or len(cose) != 4:
        return False
    protected, unprotected, payload, signature = cose
    if payload is not None or not isinstance(unprotected, Mapping) or not isinstance(signature, bytes):
        return False
    header = loads_whole(protected)
    if not isinstance(header, Mapping) or not _known(header.get(1), ALGORITHMS):
        return False
    curve, hash_algorithm, size = ALGORITHMS[header[1]]
    if len(signature) != 2 * size:
        return False
    to_be_signed = cbor2.dumps(["Signature1", protected, b"", digest_bytes])
    der = encode_dss_signature(int.from_bytes(signature[:size], "big"), int.from_bytes(signature[size:], "big"))
    verified = False
    for key in public_keys:
        if isinstance(key.curve, curve):
            try:
                key.verify(der, to_be_signed, ec.ECDSA(hash_algorithm))
                verified = True
            except InvalidSignature:
                pass
    return verified


def peer_verify(envelope: bytes, public_keys) -> bool:
    """The verdict of `cbor2` and `cryptography`: the digest matches, some COSE_Sign1 verifies with one
    of `public_keys` (cryptography key objects) and none fails. Bytes that do not decode, or decode to
    another shape, are rejected; any other exception is a fault of this peer and propagates."""
    try:
        item = loads_whole(envelope)
        if isinstance(item, cbor2.CBORTag):
            if item.tag != 107:
                return False
            item = item.value
        if not isinstance(item, Mapping) or not isinstance(item.get(2), bytes):
            return False
        wrapper = loads_whole(item[2])
        if not isinstance(wrapper, (list, tuple)) or not wrapper:
            return False
        digest_bytes = wrapper[0]
        suit_digest = loads_whole(digest_bytes)
        if not isinstance(suit_digest, (list, tuple)) or len(suit_digest) < 2 or not _known(suit_digest[0], HASHES):
            return False
        algorithm, expected = suit_digest[:2]
        manifest = item.get(3)
        if not isinstance(manifest, bytes) or HASHES[algorithm](cbor2.dumps(manifest)).digest() != expected:
            return False
        verified = False
        for block in wrapper[1:]:
            cose = loads_whole(block)
            if not isinstance(cose, cbor2.CBORTag) or cose.tag != 18:
                continue
            if not _sign1_verifies(cose.value, digest_bytes, public_keys):
                return False
            verified = True
        return verified
    except Malformed:
        return False


def public_pem(private_key) -> str:
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def private_pem(private_key) -> str:
    return private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode()
