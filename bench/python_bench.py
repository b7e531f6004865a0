"""Calls per second of `_mervel.encode_manifest` and signed `_mervel.build_envelope` (P-256, P-384)
on a typical manifest, against a straightforward pure-Python implementation of the same work (json,
cbor2, hashlib, cryptography) measured in the same run: once loading the key on every call, as the
module does, once with the key loaded beforehand (the pure-Python pipeline at its fastest). Also
cryptography's raw signing rate with a loaded key.

Run after `pip install .`:  python3 bench/python_bench.py [--seconds 2]
The pure-Python outputs are first checked to equal the module's byte for byte.
"""
import argparse
import hashlib
import json
import re
import sys
import time
from pathlib import Path

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

import _mervel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from module_support import P256_PEM, P384_PEM, TYPICAL  # noqa: E402

P256_KEY = serialization.load_pem_private_key(P256_PEM.encode(), password=None)
P384_KEY = serialization.load_pem_private_key(P384_PEM.encode(), password=None)

# ---- the pure-Python baseline -------------------------------------------------------------------

DIGEST_IDS = {"sha256": -16, "sha384": -43, "sha512": -44}
COMPARISONS = {"greater": 1, "greater-equal": 2, "equal": 3, "lesser-equal": 4, "lesser": 5}
SEQUENCES = {"payload-fetch": 16, "payload-installation": 20, "image-validation": 7, "suit-load": 8, "suit-invoke": 9}
UINT_COMMANDS = {
    "suit-condition-vendor-identifier": 1, "suit-condition-class-identifier": 2, "suit-condition-image-match": 3,
    "suit-condition-component-slot": 5, "suit-condition-check-content": 6, "suit-directive-set-component-index": 12,
    "suit-condition-abort": 14, "suit-directive-write": 18, "suit-directive-fetch": 21, "suit-directive-copy": 22,
    "suit-directive-invoke": 23, "suit-condition-device-identifier": 24, "suit-directive-swap": 31,
}
HEX = re.compile(r"(?:[0-9a-fA-F]{2})*")


class Invalid(Exception):
    pass


# The same checks as the module's reader: integers in range, hex text, UUIDs, types.
def uint(value):
    if type(value) is not int or not 0 <= value < 1 << 64:
        raise Invalid("not an unsigned integer")
    return value


def sint(value):
    if type(value) is not int or not -(1 << 63) <= value < 1 << 63:
        raise Invalid("not a signed integer")
    return value


def hex_bytes(value):
    if type(value) is not str or not HEX.fullmatch(value):
        raise Invalid("not hex text")
    return bytes.fromhex(value)


def uuid(value):
    if type(value) is not str:
        raise Invalid("not a UUID")
    data = hex_bytes(value.replace("-", ""))
    if len(data) != 16:
        raise Invalid("not a UUID")
    return data


def boolean(value):
    if type(value) is not bool:
        raise Invalid("not a boolean")
    return value


def text(value):
    if type(value) is not str:
        raise Invalid("not a string")
    return value


def digest(value):
    algorithm = value.get("algorithm") if type(value) is dict else None
    if type(algorithm) is not str or algorithm not in DIGEST_IDS:
        raise Invalid("unsupported digest")
    return cbor2.dumps([DIGEST_IDS[algorithm], hex_bytes(value.get("digest"))])


def version_match(value):
    if type(value) is not dict or value.get("comparison") not in COMPARISONS or type(value.get("value")) is not list:
        raise Invalid("invalid version")
    return cbor2.dumps([COMPARISONS[value["comparison"]], [sint(v) for v in value["value"]]])


PARAMETERS = {
    "vendor-id": (1, uuid), "class-id": (2, uuid), "device-id": (24, uuid), "image-digest": (3, digest),
    "component-slot": (5, uint), "strict-order": (12, boolean), "soft-failure": (13, boolean), "image-size": (14, uint),
    "content": (18, hex_bytes), "uri": (21, text), "source-component": (22, uint),
    "invoke-args": (23, hex_bytes), "fetch-arguments": (25, hex_bytes), "version": (28, version_match),
}


def sequence(entries):
    if type(entries) is not list:
        raise Invalid("Invalid command sequence")
    flat = []
    for entry in entries:
        if type(entry) is not dict or len(entry) != 1:
            raise Invalid("Invalid command entry")
        ((name, argument),) = entry.items()
        if name in UINT_COMMANDS:
            flat += [UINT_COMMANDS[name], uint(argument)]
        elif name == "suit-condition-version" and type(argument) is dict:
            policy = uint(argument.get("policy", 15))
            if argument.get("comparison") not in COMPARISONS or type(argument.get("value")) is not list:
                raise Invalid("Invalid suit-condition-version argument")
            flat += [15, [sequence([{"suit-directive-override-parameters": {"version": {
                "comparison": argument["comparison"], "value": value}}}, {"suit-condition-version": policy}])
                for value in argument["value"]]]
        elif name == "suit-condition-version":
            flat += [28, uint(argument)]
        elif name == "suit-directive-override-parameters":
            if type(argument) is not dict:
                raise Invalid("Invalid suit-directive-override-parameters argument")
            parameters = {}
            for key in sorted(argument):
                if key not in PARAMETERS:
                    raise Invalid(f"Unknown parameter {key}")
                number, convert = PARAMETERS[key]
                parameters[number] = convert(argument[key])
            flat += [20, parameters]
        elif name == "suit-directive-try-each":
            if type(argument) is not list:
                raise Invalid("Invalid suit-directive-try-each argument")
            flat += [15, [None if alternative is None else sequence(alternative) for alternative in argument]]
        elif name == "suit-directive-run-sequence":
            flat += [32, sequence(argument)]
        elif name == "suit-command-custom":
            flat += [9, json.dumps(argument, separators=(",", ":"), sort_keys=True, ensure_ascii=False)]
        else:
            raise Invalid(f"Unknown command {name}")
    return cbor2.dumps(flat)


def py_encode_manifest(text):
    document = json.loads(text)
    if type(document) is not dict:
        raise Invalid("No version")
    manifest = {1: uint(document.get("version")), 2: None, 3: None}  # keys in their order: 1, 2, 3, 6, sequences
    if "suit-set-version" in document:
        set_version = document["suit-set-version"]
        if type(set_version) is not list or not set_version:
            raise Invalid("Invalid suit-set-version")
        manifest[6] = cbor2.dumps([sint(v) for v in set_version])
    manifest[2] = uint(document.get("sequence-number"))
    common = document["suit-common"]
    components = common["suit-components"]
    if type(components) is not list or any(type(c) is not list for c in components):
        raise Invalid("Invalid suit-components")
    manifest[3] = cbor2.dumps({2: [[hex_bytes(part) for part in component] for component in components],
                               4: sequence(common.get("suit-shared-sequence"))})
    sequences = document.get("sequence", {})
    if type(sequences) is not dict:
        raise Invalid("Invalid command sequence")
    for name in sorted(sequences):
        if name not in SEQUENCES:
            raise Invalid(f"Unknown command sequence {name}")
        manifest[SEQUENCES[name]] = sequence(sequences[name])
    return cbor2.dumps(cbor2.dumps(manifest))


def py_build_envelope(text, key_pem=None, key=None):
    """With `key_pem` the key is loaded on every call (as the module does); with `key` it was loaded
    once by the caller, the fastest way to sign many envelopes with cryptography."""
    if key_pem:
        key = serialization.load_pem_private_key(key_pem.encode(), password=None)
    manifest = py_encode_manifest(text)
    digest = cbor2.dumps([-16, hashlib.sha256(manifest).digest()])
    authentication = [digest]
    if key is not None:
        alg, hash_algorithm, size = (-7, hashes.SHA256(), 32) if key.curve.name == "secp256r1" else (-35, hashes.SHA384(), 48)
        protected = cbor2.dumps({1: alg})
        signed = cbor2.dumps(["Signature1", protected, b"", digest])
        r, s = decode_dss_signature(key.sign(signed, ec.ECDSA(hash_algorithm, deterministic_signing=True)))
        signature = r.to_bytes(size, "big") + s.to_bytes(size, "big")
        authentication.append(cbor2.dumps(cbor2.CBORTag(18, [protected, {}, None, signature])))
    # cbor2.loads of the wrapped manifest gives the map's bytes, re-wrapped by dumps under key 3.
    return cbor2.dumps(cbor2.CBORTag(107, {2: cbor2.dumps(authentication), 3: cbor2.loads(manifest)}))


# ---- measurement --------------------------------------------------------------------------------

def rate(call, seconds):
    """Calls per second of CPU time (this process's, so that other load on the machine counts
    less) over one round of about `seconds`."""
    count = 0
    start = time.process_time()
    while True:
        for _ in range(20):
            call()
        count += 20
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return count / elapsed


def best_rates(ours, theirs, seconds, rounds=5):
    """The two implementations take turns; the best round of each counts."""
    best = [0.0, 0.0]
    for _ in range(rounds):
        best[0] = max(best[0], rate(ours, seconds / rounds))
        best[1] = max(best[1], rate(theirs, seconds / rounds))
    return best


def py_sign_rate(key, seconds):
    """Raw ECDSA signatures per CPU second with cryptography's bundled OpenSSL (key loaded once),
    the faster of deterministic and random nonces: a baseline for the C++ signer."""
    hash_algorithm = hashes.SHA256() if key.curve.name == "secp256r1" else hashes.SHA384()
    message = bytes(48)
    best = 0.0
    for deterministic in (True, False):
        algorithm = ec.ECDSA(hash_algorithm, deterministic_signing=deterministic)
        best = max([best] + [rate(lambda: key.sign(message, algorithm), seconds / 10) for _ in range(5)])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="CPU seconds per implementation and work (default 2)")
    options = parser.parse_args()

    work = [
        ("encode_manifest", lambda: _mervel.encode_manifest(TYPICAL), lambda: py_encode_manifest(TYPICAL)),
        ("build_envelope unsigned", lambda: _mervel.build_envelope(TYPICAL), lambda: py_build_envelope(TYPICAL)),
        ("build_envelope P-256", lambda: _mervel.build_envelope(TYPICAL, key_pem=P256_PEM),
         lambda: py_build_envelope(TYPICAL, P256_PEM)),
        ("build_envelope P-384", lambda: _mervel.build_envelope(TYPICAL, key_pem=P384_PEM),
         lambda: py_build_envelope(TYPICAL, P384_PEM)),
        ("build_envelope P-256 (key loaded once)", lambda: _mervel.build_envelope(TYPICAL, key_pem=P256_PEM),
         lambda: py_build_envelope(TYPICAL, key=P256_KEY)),
        ("build_envelope P-384 (key loaded once)", lambda: _mervel.build_envelope(TYPICAL, key_pem=P384_PEM),
         lambda: py_build_envelope(TYPICAL, key=P384_KEY)),
    ]
    for name, ours, theirs in work:
        if ours() != theirs():
            sys.exit(f"{name}: the pure-Python output differs from the module's; the comparison would be void")

    print(f"typical manifest: {len(TYPICAL)} bytes of JSON, {len(_mervel.encode_manifest(TYPICAL))} bytes of CBOR")
    print(f"{'work':<40}{'_mervel calls/s':>18}{'pure Python calls/s':>22}{'ratio':>9}")
    for name, ours, theirs in work:
        ours_rate, theirs_rate = best_rates(ours, theirs, options.seconds)
        print(f"{name:<40}{ours_rate:>18,.0f}{theirs_rate:>22,.0f}{ours_rate / theirs_rate:>8.1f}x")
    for name, key in (("P-256", P256_KEY), ("P-384", P384_KEY)):
        print(f"cryptography sign {name:<22}{py_sign_rate(key, options.seconds):>18,.0f}")


if __name__ == "__main__":
    main()
