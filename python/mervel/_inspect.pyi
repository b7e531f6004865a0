"""Type stubs of the extension module `mervel._inspect` (wrapped by `mervel.inspect`)."""

from typing import Optional, Sequence, TypedDict, Union

_BytesLike = Union[bytes, bytearray, memoryview]

class _Digest(TypedDict):
    algorithm: Optional[str]
    outcome: str
    reason: Optional[str]

class _Block(TypedDict):
    index: int
    structure: str
    algorithm: Optional[str]
    outcome: str
    reason: Optional[str]
    key: Optional[int]

class _Report(TypedDict):
    ok: bool
    digest_ok: bool
    error: Optional[str]
    failure: Optional[str]
    digest: _Digest
    blocks: list[_Block]
    lines: list[str]

def verify_envelope(envelope: _BytesLike, public_keys: Union[str, Sequence[str]]) -> _Report:
    """Checks the manifest digest and every authentication block of a SUIT envelope against public keys
    (PEM texts); returns the report as a dict."""

def dump(data: _BytesLike) -> str:
    """The CBOR diagnostic notation of an envelope or a bstr-wrapped manifest, with SUIT names as comments."""
