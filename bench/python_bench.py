"""Calls per second of `_mervel.encode_manifest` and signed `_mervel.build_envelope` (P-256, P-384)
on a typical manifest, against a straightforward pure-Python implementation of the same work (json,
cbor2, hashlib, cryptography) measured in the same run.

Run after `pip install .`:  python3 bench/python_bench.py [--seconds 2]
The pure-Python outputs are first checked to equal the module's byte for byte.
"""
import argparse
import hashlib
import json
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


def uuid(text):
    return bytes.fromhex(text.replace("-", ""))


PARAMETERS = {
    "vendor-id": (1, uuid), "class-id": (2, uuid), "device-id": (24, uuid),
    "image-digest": (3, lambda v: cbor2.dumps([DIGEST_IDS[v["algorithm"]], bytes.fromhex(v["digest"])])),
    "component-slot": (5, int), "strict-order": (12, bool), "soft-failure": (13, bool), "image-size": (14, int),
    "content": (18, bytes.fromhex), "uri": (21, str), "source-component": (22, int),
    "invoke-args": (23, bytes.fromhex), "fetch-arguments": (25, bytes.fromhex),
    "version": (28, lambda v: cbor2.dumps([COMPARISONS[v["comparison"]], list(v["value"])])),
}


def sequence(entries):
    flat = []
    for entry in entries:
        ((name, argument),) = entry.items()
        if name in UINT_COMMANDS:
            flat += [UINT_COMMANDS[name], argument]
        elif name == "suit-condition-version" and isinstance(argument, dict):
            policy = argument.get("policy", 15)
            flat += [15, [sequence([{"suit-directive-override-parameters": {"version": {
                "comparison": argument["comparison"], "value": value}}}, {"suit-condition-version": policy}])
                for value in argument["value"]]]
        elif name == "suit-condition-version":
            flat += [28, argument]
        elif name == "suit-directive-override-parameters":
            flat += [20, {PARAMETERS[key][0]: PARAMETERS[key][1](argument[key]) for key in sorted(argument)}]
        elif name == "suit-directive-try-each":
            flat += [15, [None if alternative is None else sequence(alternative) for alternative in argument]]
        elif name == "suit-directive-run-sequence":
            flat += [32, sequence(argument)]
        elif name == "suit-command-custom":
            flat += [9, json.dumps(argument, separators=(",", ":"), sort_keys=True, ensure_ascii=False)]
        else:
            raise ValueError(f"Unknown command {name}")
    return cbor2.dumps(flat)


def py_encode_manifest(text):
    document = json.loads(text)
    common = document["suit-common"]
    manifest = {
        1: document["version"],
        2: document["sequence-number"],
        3: cbor2.dumps({2: [[bytes.fromhex(part) for part in component] for component in common["suit-components"]],
                        4: sequence(common["suit-shared-sequence"])}),
    }
    if "suit-set-version" in document:
        manifest[6] = cbor2.dumps(document["suit-set-version"])
    for name in sorted(document.get("sequence", {})):
        manifest[SEQUENCES[name]] = sequence(document["sequence"][name])
    return cbor2.dumps(cbor2.dumps(manifest))


def py_build_envelope(text, key_pem=None):
    key = serialization.load_pem_private_key(key_pem.encode(), password=None) if key_pem else None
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
    """Calls per second over at least `seconds` (best of three rounds)."""
    best = 0.0
    for _ in range(3):
        count = 0
        start = time.perf_counter()
        while True:
            for _ in range(20):
                call()
            count += 20
            elapsed = time.perf_counter() - start
            if elapsed >= seconds / 3:
                break
        best = max(best, count / elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time per measurement (default 2)")
    options = parser.parse_args()

    work = [
        ("encode_manifest", lambda: _mervel.encode_manifest(TYPICAL), lambda: py_encode_manifest(TYPICAL)),
        ("build_envelope unsigned", lambda: _mervel.build_envelope(TYPICAL), lambda: py_build_envelope(TYPICAL)),
        ("build_envelope P-256", lambda: _mervel.build_envelope(TYPICAL, key_pem=P256_PEM),
         lambda: py_build_envelope(TYPICAL, P256_PEM)),
        ("build_envelope P-384", lambda: _mervel.build_envelope(TYPICAL, key_pem=P384_PEM),
         lambda: py_build_envelope(TYPICAL, P384_PEM)),
    ]
    for name, ours, theirs in work:
        if ours() != theirs():
            sys.exit(f"{name}: the pure-Python output differs from the module's; the comparison would be void")

    print(f"typical manifest: {len(TYPICAL)} bytes of JSON, {len(_mervel.encode_manifest(TYPICAL))} bytes of CBOR")
    print(f"{'work':<26}{'_mervel calls/s':>18}{'pure Python calls/s':>22}{'ratio':>9}")
    for name, ours, theirs in work:
        ours_rate = rate(ours, options.seconds)
        theirs_rate = rate(theirs, options.seconds)
        print(f"{name:<26}{ours_rate:>18,.0f}{theirs_rate:>22,.0f}{ours_rate / theirs_rate:>8.1f}x")


if __name__ == "__main__":
    main()
