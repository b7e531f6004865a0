"""Argument matching and conversion of the four functions: text is a str, a path is a str or an
os.PathLike returning str, argv a sequence of paths; bytes are refused; a failed conversion names
the parameter in a note; None means absent."""
import json
import pathlib
import sys

import pytest

import _mervel
from module_support import MINIMAL, MINIMAL_ENVELOPE, MINIMAL_MANIFEST, P256_PEM

NOTES = sys.version_info >= (3, 11)


class PathLike:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


class Text(str):
    pass


def notes(error):
    return getattr(error, "__notes__", [])


def expect_note(error, name):
    assert notes(error) == ([f"while processing '{name}'"] if NOTES else [])


# (call, parameter named in the note, the TypeError's message); each call fails converting that one
# parameter.
NOT_STR = "'{}' object is not an instance of 'str'"
NOT_PATH = "'{}' object is not an instance of 'str' or 'os.PathLike'"
NOT_ARGV = "expected a sequence of paths (a list or tuple), not '{}'"
FSPATH_BYTES = "'bytes' object returned by PathLike.__fspath__() is not an instance of 'str'"
TYPE_ERRORS = [
    (lambda: _mervel.encode_manifest(MINIMAL.encode()), "manifest_json", NOT_STR.format("bytes")),
    (lambda: _mervel.encode_manifest(None), "manifest_json", NOT_STR.format("NoneType")),
    (lambda: _mervel.build_envelope(bytearray(b"{}")), "manifest_json", NOT_STR.format("bytearray")),
    (lambda: _mervel.build_envelope(MINIMAL, key_pem=P256_PEM.encode()), "key_pem", NOT_STR.format("bytes")),
    (lambda: _mervel.build_envelope(MINIMAL, key_pem=pathlib.Path("k.pem")), "key_pem",
     NOT_STR.format(type(pathlib.Path("k.pem")).__name__)),
    (lambda: _mervel.build_envelope(MINIMAL, key_path=b"/tmp/k.pem"), "key_path", NOT_PATH.format("bytes")),
    (lambda: _mervel.build_envelope(MINIMAL, key_path=PathLike(b"/tmp/k.pem")), "key_path", FSPATH_BYTES),
    (lambda: _mervel.build_envelope(MINIMAL, key_path=3), "key_path", NOT_PATH.format("int")),
    (lambda: _mervel.render_template(b"t.j2"), "template_path", NOT_PATH.format("bytes")),
    (lambda: _mervel.render_template("t.j2", variables_json=b"{}"), "variables_json", NOT_STR.format("bytes")),
    (lambda: _mervel.render_template("t.j2", variables_json={}), "variables_json", NOT_STR.format("dict")),
    (lambda: _mervel.render_template("t.j2", vars_file=PathLike(b"v.json")), "vars_file", FSPATH_BYTES),
    (lambda: _mervel.run_cli("mervel --help"), "argv", NOT_ARGV.format("str")),
    (lambda: _mervel.run_cli(b"mervel"), "argv", NOT_PATH.format("int")),  # bytes: a sequence of int
    (lambda: _mervel.run_cli(None), "argv", NOT_ARGV.format("NoneType")),
    (lambda: _mervel.run_cli({"mervel": 1}), "argv", NOT_ARGV.format("dict")),
    (lambda: _mervel.run_cli(iter(["mervel"])), "argv", NOT_ARGV.format("list_iterator")),
    (lambda: _mervel.run_cli(["mervel", b"--help"]), "argv", NOT_PATH.format("bytes")),
    (lambda: _mervel.run_cli(["mervel", PathLike(b"x.json")]), "argv", FSPATH_BYTES),
]


@pytest.mark.parametrize("call, name, message", TYPE_ERRORS)
def test_wrong_types_raise_type_error_with_note(call, name, message):
    with pytest.raises(TypeError) as caught:
        call()
    expect_note(caught.value, name)
    assert str(caught.value) == message


def test_type_error_message_names_the_type():
    with pytest.raises(TypeError) as caught:
        _mervel.encode_manifest(b"{}")
    assert str(caught.value) == "'bytes' object is not an instance of 'str'"
    with pytest.raises(TypeError) as caught:
        _mervel.render_template(PathLike(b"t.j2"))
    assert str(caught.value) == "'bytes' object returned by PathLike.__fspath__() is not an instance of 'str'"


# A lone surrogate has no UTF-8 form; for paths only the surrogates that surrogateescape cannot
# turn back into a byte (outside U+DC80..U+DCFF) fail.
SURROGATES = [
    (lambda: _mervel.encode_manifest("{\ud800}"), "manifest_json"),
    (lambda: _mervel.build_envelope(MINIMAL, key_pem="\udfff"), "key_pem"),
    (lambda: _mervel.build_envelope(MINIMAL, key_path="/tmp/\ud800.pem"), "key_path"),
    (lambda: _mervel.render_template("\ud800"), "template_path"),
    (lambda: _mervel.render_template("t.j2", variables_json='{"a": "\ud800"}'), "variables_json"),
    (lambda: _mervel.render_template("t.j2", vars_file=PathLike("\ud800")), "vars_file"),
    (lambda: _mervel.run_cli(["mervel", "\ud800"]), "argv"),
]


@pytest.mark.parametrize("call, name", SURROGATES)
def test_lone_surrogates_raise_unicode_encode_error_with_note(call, name):
    with pytest.raises(UnicodeEncodeError) as caught:
        call()
    expect_note(caught.value, name)


@pytest.mark.parametrize("call, name", [
    (lambda: _mervel.build_envelope(MINIMAL, key_path="/tmp/k.pem\0.txt"), "key_path"),
    (lambda: _mervel.render_template(PathLike("t.j2\0")), "template_path"),
    (lambda: _mervel.render_template("t.j2", vars_file="\0"), "vars_file"),
    (lambda: _mervel.run_cli(["mervel", "m.json\0-o"]), "argv"),
])
def test_paths_with_nul_are_refused(call, name):
    # The system would read the path only up to the NUL: another file than the one named.
    with pytest.raises(ValueError) as caught:
        call()
    assert caught.value.args == ("embedded null byte",)
    expect_note(caught.value, name)


def test_conversion_stops_at_the_first_bad_parameter():
    # Parameters are converted in signature order; nothing else happens (no ValueError for both keys).
    with pytest.raises(TypeError) as caught:
        _mervel.build_envelope(b"{}", key_pem=b"x", key_path=b"y")
    expect_note(caught.value, "manifest_json")
    with pytest.raises(TypeError) as caught:
        _mervel.build_envelope("{}", key_pem=b"x", key_path=b"y")
    expect_note(caught.value, "key_pem")


def test_str_subclass_and_escaped_surrogates_are_accepted(tmp_path, capfd):
    assert _mervel.encode_manifest(Text(MINIMAL)) == MINIMAL_MANIFEST
    # "\udcff" is how os.fsdecode shows the byte 0xff of a path: it reaches the command as that byte.
    missing = str(tmp_path / "\udcff.json")
    assert _mervel.run_cli(["mervel", missing]) == 1
    quoted = '"' + str(tmp_path) + '/\\xFF.json"'
    assert capfd.readouterr().err.splitlines()[-1] == (
        f"error: failed to read {quoted}: No such file or directory (os error 2)")


def test_none_means_absent():
    assert _mervel.build_envelope(MINIMAL) == MINIMAL_ENVELOPE
    assert _mervel.build_envelope(MINIMAL, None, None) == MINIMAL_ENVELOPE
    assert _mervel.build_envelope(MINIMAL, key_pem=None, key_path=None) == MINIMAL_ENVELOPE
    assert _mervel.build_envelope(manifest_json=MINIMAL) == MINIMAL_ENVELOPE


def test_path_like_objects_are_accepted(tmp_path):
    key = tmp_path / "key.pem"
    key.write_text(P256_PEM)
    signed = _mervel.build_envelope(MINIMAL, key_pem=P256_PEM)
    assert _mervel.build_envelope(MINIMAL, key_path=key) == signed
    assert _mervel.build_envelope(MINIMAL, key_path=PathLike(str(key))) == signed
    assert _mervel.build_envelope(MINIMAL, key_path=str(key)) == signed

    template = tmp_path / "t.j2"
    template.write_text('{"version": {{ v }}}')
    variables = tmp_path / "v.json"
    variables.write_text('{"v": 3}')
    assert _mervel.render_template(template, vars_file=variables) == '{"version": 3}'
    assert _mervel.render_template(PathLike(str(template)), vars_file=PathLike(str(variables))) == '{"version": 3}'

    assert _mervel.run_cli(("mervel", pathlib.Path("--help"))) == 0
    assert _mervel.run_cli([PathLike("mervel"), "--version"]) == 0


@pytest.mark.parametrize("call", [
    lambda: _mervel.encode_manifest(),
    lambda: _mervel.encode_manifest(MINIMAL, MINIMAL),
    lambda: _mervel.encode_manifest(manifest=MINIMAL),
    lambda: _mervel.encode_manifest(MINIMAL, manifest_json=MINIMAL),
    lambda: _mervel.build_envelope(MINIMAL, None, None, None),
    lambda: _mervel.build_envelope(key_pem=P256_PEM),
    lambda: _mervel.build_envelope(MINIMAL, P256_PEM, key_pem=P256_PEM),
    lambda: _mervel.render_template(),
    lambda: _mervel.render_template("t", None, None, None),
    lambda: _mervel.render_template("t", variables=None),
    lambda: _mervel.run_cli(),
    lambda: _mervel.run_cli(["mervel"], ["x"]),
    lambda: _mervel.run_cli(args=["mervel"]),
])
def test_calls_that_do_not_match_the_signature(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert notes(caught.value) == []


def test_keywords_and_positions_are_interchangeable(tmp_path):
    template = tmp_path / "t.j2"
    template.write_text('{"a": {{ a }}, "b": "{{ b }}"}')
    variables = tmp_path / "v.json"
    variables.write_text(json.dumps({"a": 1, "b": "file"}))
    expected = '{"a": 2, "b": "file"}'
    assert _mervel.render_template(template, '{"a": 2}', variables) == expected
    assert _mervel.render_template(template_path=template, vars_file=variables, variables_json='{"a": 2}') == expected
    assert _mervel.run_cli(argv=["mervel", "--version"]) == 0
