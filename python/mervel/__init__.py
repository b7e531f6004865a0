"""mervel: compiles a JSON description of an IETF SUIT manifest into CBOR.

The description (optionally rendered first from a template in Jinja2 syntax) becomes the
bstr-wrapped ``SUIT_Manifest`` (:func:`encode_manifest`) or a tag-107 ``SUIT_Envelope`` carrying the
manifest's SHA-256 digest, signed with a detached COSE_Sign1 (ES256 or ES384) when a key is given
(:func:`build_envelope`). :func:`render_template` renders a template into the JSON description, and
:func:`run_cli` runs the ``mervel`` command line in-process. Everything is deterministic.

For devices, :mod:`mervel.tool` builds envelopes in canonical CBOR that are valid under the SUIT
CDDL (refusing descriptions that would break it), lints descriptions and envelopes, and decompiles
envelopes back into descriptions: the functions of the ``mervel-tool`` command.

Failures raise :class:`ManifestError`, :class:`TemplateError` or :class:`SigningError`, all
subclasses of :class:`MervelError`. The functions release the interpreter lock while they work.
"""

from _mervel import (
    ManifestError,
    MervelError,
    SigningError,
    TemplateError,
    __version__,
    build_envelope,
    encode_manifest,
    render_template,
    run_cli,
)

__all__ = [
    "__version__",
    "MervelError",
    "ManifestError",
    "TemplateError",
    "SigningError",
    "encode_manifest",
    "build_envelope",
    "render_template",
    "run_cli",
]
