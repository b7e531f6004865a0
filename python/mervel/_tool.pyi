"""Type stubs of the extension module `mervel._tool` (wrapped by `mervel.tool`)."""

from typing import Optional, Sequence, TypedDict, Union

_BytesLike = Union[bytes, bytearray, memoryview]

class _Finding(TypedDict):
    severity: str
    code: str
    pointer: str
    message: str

class _Built(TypedDict):
    envelope: Optional[bytes]
    digest: Optional[str]
    manifest_size: int
    findings: list[_Finding]

class _Decompiled(TypedDict):
    description: str
    exact: bool
    lost: list[_Finding]

def build(description: str, key_pems: Optional[Sequence[str]] = ..., *, compat: bool = ..., sever: bool = ...) -> _Built:
    """Compiles a JSON description into a canonical SUIT envelope, or refuses it with findings."""

def lint(data: Union[str, _BytesLike]) -> list[_Finding]:
    """The findings on a description (str) or an envelope or bstr-wrapped manifest (bytes)."""

def decompile(data: _BytesLike) -> _Decompiled:
    """An envelope or bstr-wrapped manifest back into a JSON description."""
