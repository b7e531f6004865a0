"""Production signing: keys that live in a token, signatures made elsewhere, several signers.

:class:`Key` parses a PEM private key once and signs any number of times; its secret scalar is wiped
by :meth:`Key.close` (or a ``with`` block, or when the object goes). :class:`Pkcs11Key` is a private
key in a PKCS#11 token (an HSM, a smart card, SoftHSM) named by an RFC 7512 URI: the module comes
from ``module-path=`` or ``MERVEL_PKCS11_MODULE``, the PIN from ``pin-value=``, ``pin-source=`` or
``MERVEL_PKCS11_PIN`` and is used once, at opening, then wiped. Token signatures are not
deterministic: the token picks the ECDSA nonce.

:func:`build` compiles a description (as :func:`mervel.tool.build`) with one COSE_Sign1 per signer,
in order, each optionally with a key id; :func:`sign` adds a block to an envelope. For any other
signer (a cloud KMS, an offline HSM tool), :func:`to_be_signed` gives the bytes to sign (or their
digest) and :func:`attach` adds the signature, DER or raw r || s, after checking it against the
public key. Every call releases the interpreter lock while it works.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from typing import Any, Literal, Optional, Tuple, Union

from mervel.tool import Built, Refused, _findings

try:
    from mervel import _signing
except ImportError:  # a build tree on the path (build/python and python/): the extension lies beside _mervel
    import _signing  # type: ignore[no-redef]

Algorithm = Literal["ES256", "ES384", "ESP256", "ESP384"]
KeyId = Union[bytes, str]
_BytesLike = Union[bytes, bytearray, memoryview]

__all__ = ["Algorithm", "Key", "KeyId", "Pkcs11Key", "Signer", "attach", "build", "sign", "to_be_signed"]


class Key(_signing.Key):
    """A PEM private key (PKCS#8 or SEC1, P-256 -> ES256, P-384 -> ES384), parsed once. ValueError
    when the text holds no such key. Deterministic signatures (RFC 6979)."""

    @classmethod
    def from_file(cls, path: Union[str, "os.PathLike[str]"]) -> "Key":
        with open(path, encoding="utf-8") as file:
            return cls(file.read())

    def __enter__(self) -> "Key":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class Pkcs11Key(_signing.Pkcs11Key):
    """A private EC key in a PKCS#11 token, by RFC 7512 URI (``token=`` and ``object=`` or ``id=``).
    ValueError naming the URI (never the PIN), the PKCS#11 function and its return code when the
    token, the key or the module cannot be used. The session stays open until :meth:`close`."""

    def __enter__(self) -> "Pkcs11Key":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


Signer = Union[Key, Pkcs11Key]


def _pairs(signers: Sequence[Union[Signer, Tuple[Signer, Optional[KeyId]]]]) -> list[tuple[Any, Any]]:
    if isinstance(signers, (str, bytes)) or not isinstance(signers, Sequence):
        raise TypeError("signers must be a sequence of signers or (signer, kid) pairs")
    return [entry if isinstance(entry, tuple) else (entry, None) for entry in signers]


def build(description: Union[str, dict[str, Any]],
          signers: Sequence[Union[Signer, Tuple[Signer, Optional[KeyId]]]] = (), *,
          fully_specified: bool = False, compat: bool = False) -> Built:
    """Builds the envelope of a description with one COSE_Sign1 per signer, in order; an entry
    ``(signer, kid)`` writes the key id in that block's unprotected header (label 4).
    ``fully_specified`` writes ESP256 (-9) / ESP384 (-51) instead of ES256 / ES384.

    Raises :class:`mervel.tool.Refused` with the findings when the description is refused (also when a
    token fails to sign: the finding "signing"), TypeError for arguments of the wrong type.
    """
    text = description if isinstance(description, str) else json.dumps(description)
    raw = _signing.build(text, _pairs(signers), fully_specified, compat)
    findings = _findings(raw["findings"])
    if raw["envelope"] is None or raw["digest"] is None:
        raise Refused(findings)
    return Built(envelope=raw["envelope"], digest=raw["digest"], manifest_size=raw["manifest_size"],
                 findings=findings)


def sign(envelope: _BytesLike, signer: Signer, *, kid: Optional[KeyId] = None,
         fully_specified: bool = False) -> bytes:
    """The envelope with one more COSE_Sign1 block, made by ``signer``. ValueError for an envelope
    that cannot be signed or a token that refuses."""
    return _signing.sign(envelope, signer, kid, fully_specified)


def to_be_signed(envelope: _BytesLike, algorithm: Algorithm, *, digest: bool = False) -> bytes:
    """The exact bytes an external signer signs for the block :func:`attach` adds with ``algorithm``:
    the COSE Sig_structure. With ``digest``, its SHA-256 (ES256, ESP256) or SHA-384 (ES384, ESP384),
    for signers that take a digest."""
    return _signing.to_be_signed(envelope, algorithm, digest)


def attach(envelope: _BytesLike, algorithm: Algorithm, signature: _BytesLike, public_key_pem: str, *,
           kid: Optional[KeyId] = None) -> bytes:
    """The envelope with a COSE_Sign1 block carrying ``signature`` (DER, as ``openssl dgst -sign`` and
    KMS services give it, or raw r || s), made over :func:`to_be_signed` of the same envelope and
    algorithm. ValueError ("invalid signature: ...") when it does not verify with the public key."""
    return _signing.attach(envelope, algorithm, signature, public_key_pem, kid)
