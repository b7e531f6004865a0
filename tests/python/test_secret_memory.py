"""No copy of a signing key outlives its use. A child process loads a key (the `mervel` command line
run in-process by tests/mervel_hold_tool, or `_mervel.build_envelope` in a Python interpreter),
succeeding or failing, then waits; this test reads the child's heap, stack and anonymous memory
through /proc/{pid}/maps and /proc/{pid}/mem and looks for the private scalar (big-endian as in the
key file, little-endian as in BIGNUM words), the DER body and, when only our reader held it, the PEM
text. The keys are made by `cryptography` with a recognisable scalar, and the patterns exist only in
this process, so whatever the child holds came from the key file.

Python's own objects are outside the library's control: when the key is given as text, the child's
`str` holds the PEM text, so the PEM is not looked for then (the DER and the scalar still are: they
exist only in our buffers)."""
import base64
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import find_program
from module_support import MINIMAL

pytestmark = pytest.mark.skipif(not pathlib.Path("/proc/self/mem").exists(), reason="needs Linux /proc")

# Regions larger than this are reservations (the sanitizer's shadow memory), not heaps holding our data.
LARGEST_REGION = 1 << 30
CHUNK = 1 << 20


def scalar_pattern(size: int) -> bytes:
    return (b"mervel-secret-scalar/" * 3)[:size]


CURVES = {"P-256": (ec.SECP256R1(), 32), "P-384": (ec.SECP384R1(), 48), "secp256k1": (ec.SECP256K1(), 32)}


class ScanKey:
    """A key with a recognisable scalar and the file that holds it in one of the PEM forms."""

    def __init__(self, curve: str, form: str):
        self.curve_name = curve
        curve_object, size = CURVES[curve]
        self.scalar = scalar_pattern(size)
        key = ec.derive_private_key(int.from_bytes(self.scalar, "big"), curve_object)
        fmt = {"pkcs8": serialization.PrivateFormat.PKCS8,
               "sec1": serialization.PrivateFormat.TraditionalOpenSSL}[form]
        self.der = key.private_bytes(serialization.Encoding.DER, fmt, serialization.NoEncryption())
        # The public point, which the structure carries too: public, and rightly held unwiped (the key
        # check computes it), so the windows of the DER body that lie within it are not looked for.
        self.public = key.public_key().public_bytes(serialization.Encoding.X962,
                                                    serialization.PublicFormat.UncompressedPoint)
        self.label = "PRIVATE KEY" if form == "pkcs8" else "EC PRIVATE KEY"
        self.pem = self.make_pem(self.der)

    def make_pem(self, der: bytes) -> bytes:
        body = base64.b64encode(der).decode()
        lines = [body[i:i + 64] for i in range(0, len(body), 64)]
        return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (self.label, "\n".join(lines), self.label)).encode()


def make_case(name: str):
    """The key file's bytes and the needles for one case."""
    if name == "p256-pkcs8":
        key = ScanKey("P-256", "pkcs8")
        return key.pem, key, key.der
    if name == "p384-sec1":
        key = ScanKey("P-384", "sec1")
        return key.pem, key, key.der
    if name == "bad-utf8":
        # A whole, valid key followed by a byte that is not UTF-8: the read fails after the text is in.
        key = ScanKey("P-256", "pkcs8")
        return key.pem + b"\xff\n", key, key.der
    if name == "wrong-curve-sec1":
        # SEC1 holds no curve of its own that we consult: the scalar is read for P-256 and the key
        # refused when its public key is not d×G there.
        key = ScanKey("secp256k1", "sec1")
        return key.pem, key, key.der
    if name == "wrong-curve-pkcs8":
        key = ScanKey("secp256k1", "pkcs8")
        return key.pem, key, key.der
    if name == "truncated-der":
        key = ScanKey("P-384", "pkcs8")
        der = key.der[:-20]
        return key.make_pem(der), key, der
    raise AssertionError(name)


SUCCEEDS = {"p256-pkcs8", "p384-sec1"}
CASES = ["p256-pkcs8", "p384-sec1", "bad-utf8", "wrong-curve-sec1", "wrong-curve-pkcs8", "truncated-der"]


# A freed block loses its first bytes to the allocator's bookkeeping (glibc writes two pointers
# there), so a secret is looked for by its 16-byte windows, 8 bytes apart: a copy that was freed
# without being wiped still shows the windows past its head.
WINDOW = 16
STEP = 8


def windows(label: str, secret: bytes) -> dict:
    starts = sorted(set(range(0, len(secret) - WINDOW + 1, STEP)) | {len(secret) - WINDOW})
    return {f"{label} [{start}:{start + WINDOW}]": secret[start:start + WINDOW] for start in starts}


def needles(key: ScanKey, der: bytes, pem: bytes, with_pem: bool) -> dict:
    found = {}
    found.update(windows("scalar (big-endian)", key.scalar))
    found.update(windows("scalar (little-endian)", key.scalar[::-1]))
    found.update({label: window for label, window in windows("DER body", der).items() if window not in key.public})
    if with_pem:
        # The base64 lines: in the file only, so in the child only if our reader kept them.
        found.update(windows("PEM text", b"".join(pem.split(b"\n")[1:-2])))
    return found


def readable_regions(pid: int):
    """(start, end, name) of the heap, stack and anonymous mappings of a process."""
    regions = []
    for line in pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        addresses, perms = fields[0], fields[1]
        name = fields[5].strip() if len(fields) > 5 else ""
        if "r" not in perms:
            continue
        if name and name not in ("[heap]", "[stack]") and not name.startswith("[anon"):
            continue
        start, end = (int(x, 16) for x in addresses.split("-"))
        if end - start > LARGEST_REGION:
            continue
        regions.append((start, end, name or "anonymous"))
    return regions


def scan(pid: int, patterns: dict) -> tuple:
    """The names of the patterns found in the process's memory (with where), and the bytes read."""
    found = {}
    total = 0
    longest = max(len(p) for p in patterns.values())
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
        for start, end, name in readable_regions(pid):
            tail = b""
            position = start
            while position < end:
                size = min(CHUNK, end - position)
                try:
                    memory.seek(position)
                    data = memory.read(size)
                except OSError:
                    break  # a guard page or a region that went away
                total += len(data)
                window = tail + data
                for label, pattern in patterns.items():
                    at = window.find(pattern)
                    if at >= 0:
                        found.setdefault(label, f"{name} at {position - len(tail) + at:#x}")
                tail = window[-(longest - 1):] if longest > 1 else b""
                position += size
    return found, total


def hold_and_scan(command, patterns: dict, env=None, **kwargs):
    """Runs `command` (which prints 'held N' once done, then waits for its standard input to close),
    scans its memory, lets it exit. Returns (exit code reported, found, output, bytes read)."""
    child = subprocess.Popen([str(c) for c in command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, **kwargs)
    output = []
    try:
        held = None
        for raw in child.stdout:
            line = raw.decode(errors="replace")
            if line.startswith("held "):
                held = int(line.split()[1])
                break
            output.append(line)
        assert held is not None, "the child ended before it held: " + child.stderr.read().decode(errors="replace")
        found, total = scan(child.pid, patterns)
    finally:
        rest, errors = child.communicate(timeout=60)  # closes its standard input: the child exits
    output.append(rest.decode(errors="replace"))
    return held, found, "".join(output) + errors.decode(errors="replace"), total


MODULE_CHILD = textwrap.dedent("""
    import sys
    import _mervel
    manifest, mode, path = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        if mode == "path":
            _mervel.build_envelope(manifest, key_path=path)
        else:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            _mervel.build_envelope(manifest, key_pem=text)
            del text
        outcome = "ok"
    except Exception as error:
        outcome = type(error).__name__
    print(outcome, flush=True)
    print("held 0", flush=True)
    sys.stdin.read()
""")


def control_found(found) -> None:
    # The scan must see the child's own data: the key file's path is in its heap and stack.
    assert "key path" in found, "the scan did not find the key path the child holds: it reads nothing"


@pytest.mark.parametrize("case", CASES)
def test_command_line_leaves_no_key_in_memory(case, tmp_path):
    content, key, der = make_case(case)
    key_file = tmp_path / "memory-scan-key.pem"
    key_file.write_bytes(content)
    manifest = tmp_path / "m.json"
    manifest.write_text(MINIMAL)
    patterns = needles(key, der, content, with_pem=True)
    patterns["key path"] = str(key_file).encode()
    held, found, output, total = hold_and_scan(
        [find_program("tests/mervel_hold_tool"), manifest, "-k", key_file, "-o", tmp_path / "out"], patterns)
    assert held == (0 if case in SUCCEEDS else 1), output
    assert total > 0
    control_found(found)
    del found["key path"]
    assert found == {}, f"key material left in memory after the run ({case}):\n{output}"


@pytest.mark.parametrize("mode", ["path", "text"])
@pytest.mark.parametrize("case", CASES)
def test_module_leaves_no_key_in_memory(case, mode, tmp_path):
    if mode == "text" and case == "bad-utf8":
        pytest.skip("a str cannot hold bytes that are not UTF-8")
    content, key, der = make_case(case)
    key_file = tmp_path / "memory-scan-key.pem"
    key_file.write_bytes(content)
    patterns = needles(key, der, content, with_pem=mode == "path")
    patterns["key path"] = str(key_file).encode()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    held, found, output, total = hold_and_scan(
        [sys.executable, "-c", MODULE_CHILD, MINIMAL, mode, key_file], patterns, env=env)
    outcome = output.splitlines()[0]
    assert outcome == ("ok" if case in SUCCEEDS else "SigningError"), output
    assert total > 0
    control_found(found)
    del found["key path"]
    assert found == {}, f"key material left in memory after build_envelope ({case}, key as {mode})"
