"""Inputs and helpers shared by the tests of the Python modules: manifest descriptions, signing keys,
and a counter thread that shows whether a call holds the interpreter lock."""
import json
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

# The smallest complete description: one component "00", an empty shared sequence.
MINIMAL = json.dumps({
    "version": 1,
    "sequence-number": 1,
    "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": []},
})
# Its bstr-wrapped SUIT_Manifest and unsigned envelope, as worked through in the design notes.
MINIMAL_MANIFEST = bytes.fromhex("50a3010102010349a2028181410004 4180".replace(" ", ""))
MINIMAL_ENVELOPE = bytes.fromhex(
    "d86ba2025827815824822f5820"
    "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395"
    "0350a3010102010349a20281814100044180")

VENDOR_ID = "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe"
CLASS_ID = "1492af14-2569-5e48-bf42-9b2d51f2ab45"


def typical_manifest(sequence_number: int = 7, uri: str = "https://example.com/firmware.bin") -> dict:
    """A firmware update as people write one: identity checks, digest, fetch, install, invoke."""
    return {
        "version": 1,
        "sequence-number": sequence_number,
        "suit-common": {
            "suit-components": [["00"]],
            "suit-shared-sequence": [
                {"suit-directive-override-parameters": {
                    "vendor-id": VENDOR_ID,
                    "class-id": CLASS_ID,
                    "image-digest": {
                        "algorithm": "sha256",
                        "digest": "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210",
                    },
                    "image-size": 34768,
                }},
                {"suit-condition-vendor-identifier": 15},
                {"suit-condition-class-identifier": 15},
            ],
        },
        "sequence": {
            "image-validation": [{"suit-condition-image-match": 15}],
            "payload-fetch": [
                {"suit-directive-override-parameters": {"uri": uri}},
                {"suit-directive-fetch": 2},
                {"suit-condition-image-match": 15},
            ],
            "payload-installation": [
                {"suit-directive-set-component-index": 0},
                {"suit-directive-copy": 2},
            ],
            "suit-invoke": [{"suit-directive-invoke": 15}],
        },
    }


TYPICAL = json.dumps(typical_manifest(), indent=2)


def large_manifest(commands: int) -> str:
    """A valid description whose shared sequence holds `commands` commands (for long calls)."""
    document = typical_manifest()
    document["suit-common"]["suit-shared-sequence"] += [{"suit-directive-set-component-index": i}
                                                       for i in range(commands)]
    return json.dumps(document)


def pem(key: ec.EllipticCurvePrivateKey, sec1: bool = False) -> str:
    form = serialization.PrivateFormat.TraditionalOpenSSL if sec1 else serialization.PrivateFormat.PKCS8
    return key.private_bytes(serialization.Encoding.PEM, form, serialization.NoEncryption()).decode()


# Fixed scalars, so that every run signs with the same keys.
P256_KEY = ec.derive_private_key(0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721, ec.SECP256R1())
P384_KEY = ec.derive_private_key(
    0x6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5,
    ec.SECP384R1())
P256_PEM = pem(P256_KEY)
P384_PEM = pem(P384_KEY)


def counting_while(call):
    """Runs `call` while another thread counts; returns (increments during the call, seconds)."""
    count = 0
    running = threading.Event()
    stop = threading.Event()

    def counter():
        nonlocal count
        running.set()
        while not stop.is_set():
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    running.wait()
    try:
        before = count
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        during = count - before
    finally:
        stop.set()
        thread.join()
    return during, elapsed
