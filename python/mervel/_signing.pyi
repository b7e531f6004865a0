"""Type stubs of the extension module `mervel._signing` (wrapped by `mervel.signing`)."""

from typing import Optional, Sequence, Tuple, Union

from mervel._tool import _Built

_BytesLike = Union[bytes, bytearray, memoryview]
_KeyId = Union[bytes, bytearray, memoryview, str]

class Key:
    def __init__(self, pem: str) -> None: ...
    @property
    def algorithm(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def sign(self, data: _BytesLike, /) -> bytes: ...
    def close(self) -> None: ...

class Pkcs11Key:
    def __init__(self, uri: str) -> None: ...
    @property
    def algorithm(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    @property
    def uri(self) -> str: ...
    @property
    def public_point(self) -> Optional[bytes]: ...
    def sign(self, data: _BytesLike, /) -> bytes: ...
    def close(self) -> None: ...

def build(description: str, signers: Sequence[Tuple[Union[Key, Pkcs11Key], Optional[_KeyId]]],
          fully_specified: bool = ..., compat: bool = ...) -> _Built:
    """Compiles a JSON description into a canonical SUIT envelope with one COSE_Sign1 per (signer, kid)."""

def sign(envelope: _BytesLike, signer: Union[Key, Pkcs11Key], kid: Optional[_KeyId] = ...,
         fully_specified: bool = ...) -> bytes:
    """The envelope with one more COSE_Sign1 block made by signer."""

def to_be_signed(envelope: _BytesLike, algorithm: str, digest: bool = ...) -> bytes:
    """The Sig_structure of the block attach adds (or its SHA-2 hash with digest)."""

def attach(envelope: _BytesLike, algorithm: str, signature: _BytesLike, public_key_pem: str,
           kid: Optional[_KeyId] = ...) -> bytes:
    """The envelope with a COSE_Sign1 block carrying a signature made elsewhere, checked first."""
