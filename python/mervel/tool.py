"""Manifests for devices: the functions of the ``mervel-tool`` command.

:func:`build` compiles a JSON description into an envelope in canonical CBOR (RFC 8949 core
deterministic encoding) that is valid under the SUIT CDDL, signed with each key given; a description
that would break the CDDL, or that lint finds an error in, is refused with its findings
(:class:`Refused`). ``compat=True`` gives exactly the bytes of :func:`mervel.build_envelope` instead.
:func:`lint` checks a description (``str``) or an envelope (bytes) and returns its findings;
:func:`decompile` turns an envelope or a bstr-wrapped manifest back into a description. All three
release the interpreter lock while they work.
"""

from __future__ import annotations

import json
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Literal, Union

try:
    from mervel import _tool
except ImportError:  # a build tree on the path (build/python and python/): the extension lies beside _mervel
    import _tool  # type: ignore[no-redef]

Severity = Literal["error", "warning", "note"]

__all__ = ["Built", "Decompiled", "Finding", "Refused", "Severity", "build", "decompile", "lint"]


@dataclass(frozen=True)
class Finding:
    """One finding: ``pointer`` is a JSON pointer (RFC 6901) into the description ("" for the whole of
    it), ``code`` a stable name scripts can match, ``message`` says what to do."""

    severity: Severity
    code: str
    pointer: str
    message: str

    def __str__(self) -> str:
        return f"{self.severity}: {self.pointer or '(document)'}: {self.message} [{self.code}]"


def _findings(raw: Sequence[Any]) -> tuple[Finding, ...]:
    return tuple(Finding(**entry) for entry in raw)


class Refused(ValueError):
    """:func:`build` refused the description; ``findings`` says why (at least one is an error)."""

    def __init__(self, findings: tuple[Finding, ...]):
        errors = [f for f in findings if f.severity == "error"]
        super().__init__(f"the description was refused: {len(errors)} error{'s' if len(errors) != 1 else ''}"
                         + "".join(f"\n{f}" for f in errors))
        self.findings = findings


@dataclass(frozen=True)
class Built:
    """The result of :func:`build`: the envelope, the hex SHA-256 of its bstr-wrapped manifest, the
    manifest's size in bytes, and the findings that did not refuse it (warnings and notes)."""

    envelope: bytes
    digest: str
    manifest_size: int
    findings: tuple[Finding, ...]


@dataclass(frozen=True)
class Decompiled:
    """The result of :func:`decompile`: the description (as ``text``, and parsed as ``description``),
    whether ``mervel`` compiles it to the same manifest bytes (``exact``), and what it cannot hold."""

    text: str
    description: dict[str, Any]
    exact: bool
    lost: tuple[Finding, ...]


def build(description: Union[str, dict[str, Any]], keys: Sequence[str] = (), *, compat: bool = False,
          sever: bool = False) -> Built:
    """Builds the envelope of a description (JSON text, or a dict written as JSON), signed with each PEM
    private key of ``keys`` in order (one COSE_Sign1 each). With ``sever``, the members named by
    "suit-severable" are left out of the envelope (the manifest keeps their digests), as
    ``mervel-tool build --sever`` does.

    Raises :class:`Refused` with the findings when the description is refused, ValueError when a key
    cannot be read, TypeError for arguments of the wrong type.
    """
    text = description if isinstance(description, str) else json.dumps(description)
    if isinstance(keys, str):
        raise TypeError("keys must be a sequence of PEM texts, not one str")
    raw = _tool.build(text, list(keys), compat=compat, sever=sever)
    findings = _findings(raw["findings"])
    if raw["envelope"] is None or raw["digest"] is None:
        raise Refused(findings)
    return Built(envelope=raw["envelope"], digest=raw["digest"], manifest_size=raw["manifest_size"],
                 findings=findings)


def lint(data: Union[str, dict[str, Any], bytes, bytearray, memoryview]) -> tuple[Finding, ...]:
    """The findings on a description (JSON text or a dict) or an envelope or bstr-wrapped manifest
    (bytes). Raises ValueError when bytes hold no manifest."""
    if isinstance(data, dict):
        data = json.dumps(data)
    return _findings(_tool.lint(data))


def decompile(data: Union[bytes, bytearray, memoryview]) -> Decompiled:
    """The description of an envelope or a bstr-wrapped manifest. Raises ValueError when the bytes hold
    no manifest."""
    raw = _tool.decompile(data)
    return Decompiled(text=raw["description"], description=json.loads(raw["description"]), exact=raw["exact"],
                      lost=_findings(raw["lost"]))


