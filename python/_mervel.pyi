"""Type stubs of the extension module `_mervel` (re-exported by the `mervel` package)."""

import os
from typing import Sequence, Union

_Path = Union[str, "os.PathLike[str]"]

__version__: str
__all__: list[str]

class MervelError(Exception):
    """Base class for all mervel errors."""

class ManifestError(MervelError):
    """The manifest JSON is malformed or uses unsupported members, commands, or parameters."""

class TemplateError(MervelError):
    """A template or its variables couldn't be read or rendered."""

class SigningError(MervelError):
    """The signing key couldn't be loaded or the envelope couldn't be signed."""

def encode_manifest(manifest_json: str) -> bytes:
    """Encodes a JSON manifest as a bstr-wrapped `SUIT_Manifest`."""

def build_envelope(manifest_json: str, key_pem: str | None = None, key_path: _Path | None = None) -> bytes:
    """Encodes a JSON manifest as a tag-107 `SUIT_Envelope`, signed when a key is given."""

def render_template(template_path: _Path, variables_json: str | None = None, vars_file: _Path | None = None) -> str:
    """Renders a Jinja2-syntax template into manifest JSON from a JSON object of variables and/or a
    JSON vars file; `variables_json` wins on key collisions."""

def run_cli(argv: Sequence[_Path]) -> int:
    """Runs the `mervel` command-line interface in-process and returns its exit code."""
