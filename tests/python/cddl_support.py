"""Checks CBOR against the IETF CDDL of SUIT (tests/vectors/cddl) at every bstr-wrapped level, with
independent validators: cddl-verifier always, zcbor as a second opinion when its environment
(.venv-zcbor, made by scripts/install-deps.sh --test) is there. Each level (the envelope, the
authentication wrapper, its digest and COSE blocks, the manifest, the common section, every command
sequence down through try-each and run-sequence, the wrapped parameters) is validated under its own
rule, and checked with cbor2 for the draft's canonical CBOR: every map's keys strictly increasing in
the bytewise order of their encodings, and the level re-encoded by cbor2 giving the same bytes
(shortest heads, definite lengths).

`problems(data)` lists what is wrong, each naming its level ("manifest/common/shared-sequence:
..."); an empty list means conformant."""
from __future__ import annotations

import atexit
import functools
import pathlib
import subprocess
import tempfile
from collections.abc import Mapping
from typing import Optional

import cbor2
import cddl_verifier

from conftest import REPO, VECTORS, vector

CDDL = VECTORS / "cddl"
# The manifest draft, COSE, and the update-management extension (the version features): what
# mervel-tool writes. The extended set adds the trust-domains and firmware-encryption extensions
# (the draft examples use them).
CORE = ("suit-manifest", "cose", "update-management")
EXTENDED = CORE + ("trust-domains", "firmware-encryption")
# zcbor cannot parse `.regexp`; its copy of the schema types the language tags of suit-text as text.
ZCBOR_ADJUSTMENTS = {
    'tag38-ltag = text .regexp "[a-zA-Z]{1,8}(-[a-zA-Z0-9]{1,8})*"': "tag38-ltag = text",
}

ENVELOPE_TAG = 107
COSE_BLOCK_RULES = {18: "COSE_Sign1_Tagged", 98: "COSE_Sign_Tagged", 17: "COSE_Mac0_Tagged", 97: "COSE_Mac_Tagged"}
# Manifest members: key -> (name, rule of the wrapped item)
MANIFEST_MEMBERS = {
    3: ("common", "SUIT_Common"),
    6: ("set-version", "SUIT_Condition_Version_Comparison_Value"),
    7: ("validate", "SUIT_Command_Sequence"),
    8: ("load", "SUIT_Command_Sequence"),
    9: ("invoke", "SUIT_Command_Sequence"),
    15: ("dependency-resolution", "SUIT_Command_Sequence"),
    16: ("payload-fetch", "SUIT_Command_Sequence"),
    18: ("candidate-verification", "SUIT_Command_Sequence"),
    20: ("install", "SUIT_Command_Sequence"),
    23: ("text", "SUIT_Text_Map"),
    24: ("uninstall", "SUIT_Command_Sequence"),
}
SEVERABLE = {15, 16, 18, 20, 23}
# Parameters holding a wrapped item: key -> (name, rule)
WRAPPED_PARAMETERS = {
    3: ("image-digest", "SUIT_Digest"),
    19: ("encryption-info", "SUIT_Encryption_Info"),
    28: ("version", "SUIT_Parameter_Version_Match"),
    29: ("wait-info", "SUIT_Wait_Event"),
    30: ("component-metadata", "SUIT_Component_Metadata"),
}
TRY_EACH, SET_PARAMETERS, OVERRIDE_PARAMETERS, RUN_SEQUENCE, OVERRIDE_MULTIPLE = 15, 19, 20, 32, 34


def schema_text(parts=CORE) -> str:
    return "".join(vector(CDDL / f"{part}.cddl").read_text() for part in parts)


@functools.lru_cache(maxsize=None)
def _validator(parts) -> cddl_verifier.Validator:
    return cddl_verifier.Validator(schema_text(parts))


class _Zcbor:
    """The zcbor worker process (tests/python/zcbor_worker.py) for one schema."""

    def __init__(self, python: pathlib.Path, schema: pathlib.Path):
        self.process = subprocess.Popen([str(python), str(REPO / "tests" / "python" / "zcbor_worker.py"), str(schema)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        atexit.register(self.close)

    def check(self, rule: str, data: bytes) -> Optional[str]:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(f"{rule} {data.hex()}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer:
            raise RuntimeError("the zcbor worker ended")
        return None if answer == "ok" else answer[len("fail: "):]

    def close(self):
        if self.process.poll() is None:
            assert self.process.stdin
            self.process.stdin.close()
            self.process.wait(timeout=30)


ZCBOR_PYTHON = REPO / ".venv-zcbor" / "bin" / "python"


def zcbor_available() -> bool:
    return ZCBOR_PYTHON.exists()


@functools.lru_cache(maxsize=None)
def _zcbor(parts) -> _Zcbor:
    text = schema_text(parts)
    for old, new in ZCBOR_ADJUSTMENTS.items():
        assert old in text, f"the zcbor adjustment no longer applies: {old}"
        text = text.replace(old, new)
    path = pathlib.Path(tempfile.mkdtemp(prefix="mervel-zcbor-")) / ("-".join(parts) + ".cddl")
    path.write_text(text)
    return _Zcbor(ZCBOR_PYTHON, path)


def validate_rule(data: bytes, rule: str, parts=CORE, zcbor: bool = True) -> list[str]:
    """The validators' refusals of `data` (one CBOR item) as `rule`: [] when they accept it. zcbor is
    asked too when `zcbor` is true and its environment is there."""
    found = []
    result = _validator(parts).validate(data, rule)
    if not result.valid:
        found.append("cddl-verifier: " + "; ".join(str(d) for d in result.diagnostics)[:600])
    if zcbor and zcbor_available():
        refusal = _zcbor(parts).check(rule, data)
        if refusal is not None:
            found.append("zcbor: " + refusal[:600])
    return found


def _canonical_key(key) -> bytes:
    return cbor2.dumps(key)


def order_problems(data: bytes) -> list[str]:
    """The maps of one level (not looking into byte strings) whose keys are not in the bytewise order of
    their encodings, or a level cbor2 encodes to other bytes."""
    found = []
    value = cbor2.loads(data)

    def walk(item, path):
        if isinstance(item, cbor2.CBORTag):
            walk(item.value, path)
        elif isinstance(item, (list, tuple)):
            for index, element in enumerate(item):
                walk(element, f"{path}[{index}]")
        elif isinstance(item, Mapping):
            keys = [_canonical_key(key) for key in item]
            if keys != sorted(keys) or len(set(keys)) != len(keys):
                found.append(f"map keys {list(item)} at {path or 'top'} are not in canonical order")
            for key, element in item.items():
                walk(element, f"{path}/{key}")

    walk(value, "")
    if not found and cbor2.dumps(value) != data:
        found.append("not in preferred serialization (cbor2 encodes it to other bytes)")
    return found


class _Walker:
    def __init__(self, parts, zcbor, check_order):
        self.parts = parts
        self.zcbor = zcbor
        self.check_order = check_order
        self.found: list[str] = []

    def level(self, data, rule, path):
        """Checks one bstr-wrapped level; its decoded value, or None when it is not CBOR."""
        if not isinstance(data, bytes):
            self.found.append(f"{path}: not a byte string")
            return None
        try:
            value = cbor2.loads(data)
        except Exception as error:
            self.found.append(f"{path}: not one CBOR item: {error}")
            return None
        self.found += [f"{path}: {problem}" for problem in validate_rule(data, rule, self.parts, self.zcbor)]
        if self.check_order:
            self.found += [f"{path}: {problem}" for problem in order_problems(data)]
        return value

    def envelope(self, data, path="envelope"):
        value = self.level(data, "SUIT_Envelope_Tagged", path)
        if not isinstance(value, cbor2.CBORTag) or value.tag != ENVELOPE_TAG or not isinstance(value.value, Mapping):
            return
        members = value.value
        if 2 in members:
            self.authentication(members[2], f"{path}/authentication-wrapper")
        if 3 in members:
            self.manifest(members[3], f"{path}/manifest")
        for key in SEVERABLE & set(members):
            name, rule = MANIFEST_MEMBERS[key]
            wrapped = self.level(members[key], rule, f"{path}/{name}")
            if rule == "SUIT_Command_Sequence" and wrapped is not None:
                self.commands(wrapped, False, f"{path}/{name}")

    def authentication(self, data, path):
        value = self.level(data, "SUIT_Authentication", path)
        if not isinstance(value, list) or not value:
            return
        self.level(value[0], "SUIT_Digest", f"{path}/digest")
        for index, block in enumerate(value[1:], 1):
            try:
                tag = cbor2.loads(block).tag if isinstance(block, bytes) else None
            except Exception:
                tag = None
            rule = COSE_BLOCK_RULES.get(tag, "SUIT_Authentication_Block")
            decoded = self.level(block, rule, f"{path}/block-{index}")
            if isinstance(decoded, cbor2.CBORTag) and isinstance(decoded.value, list) and decoded.value:
                protected = decoded.value[0]
                if isinstance(protected, bytes) and protected:
                    self.level(protected, "header_map", f"{path}/block-{index}/protected")

    def manifest(self, data, path="manifest"):
        value = self.level(data, "SUIT_Manifest", path)
        if not isinstance(value, Mapping):
            return
        for key, member in value.items():
            if key not in MANIFEST_MEMBERS or (key in SEVERABLE and isinstance(member, list)):
                continue  # plain members, and the SUIT_Digest of a severed member
            name, rule = MANIFEST_MEMBERS[key]
            wrapped = self.level(member, rule, f"{path}/{name}")
            if wrapped is None:
                continue
            if key == 3 and isinstance(wrapped, Mapping):
                if 4 in wrapped:
                    shared = self.level(wrapped[4], "SUIT_Shared_Sequence", f"{path}/common/shared-sequence")
                    if shared is not None:
                        self.commands(shared, True, f"{path}/common/shared-sequence")
            elif rule == "SUIT_Command_Sequence":
                self.commands(wrapped, False, f"{path}/{name}")

    def commands(self, sequence, shared, path):
        if not isinstance(sequence, list):
            return
        rule = "SUIT_Shared_Sequence" if shared else "SUIT_Command_Sequence"
        for index in range(0, len(sequence) - 1, 2):
            code, argument = sequence[index], sequence[index + 1]
            where = f"{path}[{index // 2}]"
            if code == TRY_EACH and isinstance(argument, list):
                for number, alternative in enumerate(argument):
                    if alternative is None:
                        continue
                    inner = self.level(alternative, rule, f"{where}/try-each-{number}")
                    if inner is not None:
                        self.commands(inner, shared, f"{where}/try-each-{number}")
            elif code == RUN_SEQUENCE:
                inner = self.level(argument, rule, f"{where}/run-sequence")
                if inner is not None:
                    self.commands(inner, shared, f"{where}/run-sequence")
            elif code in (SET_PARAMETERS, OVERRIDE_PARAMETERS) and isinstance(argument, Mapping):
                self.parameters(argument, f"{where}/parameters")
            elif code == OVERRIDE_MULTIPLE and isinstance(argument, Mapping):
                for component, parameters in argument.items():
                    if isinstance(parameters, Mapping):
                        self.parameters(parameters, f"{where}/component-{component}")

    def parameters(self, parameters, path):
        for key, value in parameters.items():
            if key in WRAPPED_PARAMETERS:
                name, rule = WRAPPED_PARAMETERS[key]
                self.level(value, rule, f"{path}/{name}")


def problems(data: bytes, *, parts=CORE, zcbor: bool = True, check_order: bool = True) -> list[str]:
    """What breaks the CDDL (and, unless `check_order` is false, the canonical order) in an envelope
    (tag 107) or a bstr-wrapped manifest, level by level; zcbor is asked too unless `zcbor` is false."""
    walker = _Walker(parts, zcbor, check_order)
    try:
        first = cbor2.loads(data)
    except Exception as error:
        return [f"not one CBOR item: {error}"]
    if isinstance(first, bytes):
        walker.manifest(first)
    else:
        walker.envelope(data)
    return walker.found
