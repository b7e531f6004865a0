"""Verification and diagnostic dumps of SUIT envelopes.

:func:`verify_envelope` recomputes the manifest digest of an envelope (tag 107 or untagged) and checks
each authentication block against public keys given as PEM texts (``PUBLIC KEY`` of P-256 or P-384,
or a private key, whose public half is used). It returns a :class:`Report`; the envelope's content
never raises: a malformed envelope is a report that is not ok, with the reason. :func:`dump` shows an
envelope or a bstr-wrapped manifest in CBOR diagnostic notation with SUIT names as comments. Both
release the interpreter lock while they work.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal, Optional, Union

try:
    from mervel import _inspect
except ImportError:  # a build tree on the path (build/python and python/): the extension lies beside _mervel
    import _inspect  # type: ignore[no-redef]

Outcome = Literal["verified", "failed", "unverified"]

__all__ = ["BlockCheck", "DigestCheck", "Outcome", "Report", "dump", "verify_envelope"]


@dataclass(frozen=True)
class DigestCheck:
    """The check of the manifest digest: ``verified`` or ``failed`` with the reason."""

    algorithm: Optional[str]  # "sha256", "sha384", "sha512"; None when not known
    outcome: Outcome
    reason: Optional[str]


@dataclass(frozen=True)
class BlockCheck:
    """The check of one authentication block (``index`` 1 is the first after the digest)."""

    index: int
    structure: str  # "COSE_Sign1", "COSE_Sign", "COSE_Mac0", "COSE_Mac" or "unknown"
    algorithm: Optional[str]  # "ES256", "ES384", ...; None when not known
    outcome: Outcome
    reason: Optional[str]  # why it failed or was not verified; None when verified
    key: Optional[int]  # index into the given keys of the key that verified the block


@dataclass(frozen=True)
class Report:
    """The result of :func:`verify_envelope`.

    ``ok`` is true when the digest matches, at least one block verifies and none fails. ``error`` is
    set when the envelope could not be read at all (then there are no block checks); ``failure``
    says why the report is not ok. ``lines`` are the lines ``mervel-tool verify`` prints.
    """

    ok: bool
    digest_ok: bool
    digest: DigestCheck
    blocks: tuple[BlockCheck, ...]
    error: Optional[str]
    failure: Optional[str]
    lines: tuple[str, ...]

    def __bool__(self) -> bool:
        return self.ok


def verify_envelope(envelope: Union[bytes, bytearray, memoryview], public_keys: Union[str, Sequence[str]]) -> Report:
    """Verifies a SUIT envelope against one or more PEM public keys.

    Raises ValueError when a key cannot be read or none is given, TypeError for arguments of the
    wrong type.
    """
    raw = _inspect.verify_envelope(envelope, public_keys)
    return Report(
        ok=raw["ok"],
        digest_ok=raw["digest_ok"],
        digest=DigestCheck(**raw["digest"]),
        blocks=tuple(BlockCheck(**block) for block in raw["blocks"]),
        error=raw["error"],
        failure=raw["failure"],
        lines=tuple(raw["lines"]),
    )


def dump(data: Union[bytes, bytearray, memoryview]) -> str:
    """The CBOR diagnostic notation of an envelope or a bstr-wrapped manifest.

    Raises ValueError when ``data`` is not exactly one CBOR data item.
    """
    return _inspect.dump(data)
