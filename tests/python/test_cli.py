"""The `mervel` executable as a subprocess: argument grammar and usage errors, help and version,
the checks after parsing, the work's streams and exit codes, and the output files (names, atomic
replacement, permissions, refusal to overwrite the input). Envelopes are decoded with cbor2,
digests taken with hashlib, signatures verified with cryptography, templates rendered with jinja2."""
import hashlib
import json
import os
import resource
import signal
import stat
import subprocess

import cbor2
import jinja2
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from conftest import REPO, find_program

EXAMPLES = REPO / "examples"
KEYS = EXAMPLES / "keys"

# The minimal description (one component "00", empty shared sequence), its digest and its 63-byte envelope.
WORKED = '{"version":1,"sequence-number":1,"suit-common":{"suit-components":[["00"]],"suit-shared-sequence":[]}}'
WORKED_DIGEST = "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395"
WORKED_ENVELOPE = "d86ba2025827815824822f5820" + WORKED_DIGEST + "0350a3010102010349a202818141000441" + "80"
WORKED_STDOUT = f'digest string :: "{WORKED_DIGEST}"\nCBOR Output of Envelope: {WORKED_ENVELOPE}\n'

WORKED_VARS = '{"seq": 1, "component": "00"}'  # renders app.json.j2 of the fixture into WORKED

USAGE = "Usage: mervel <JSON_PATH> [OPTIONS]\n       mervel --template <PATH> [OPTIONS]\n"


def usage_error(message: str) -> str:
    return f"error: {message}\n\n{USAGE}\nFor more information, try '--help'.\n"


def mervel(*args, cwd, **kwargs) -> subprocess.CompletedProcess:
    """Runs the executable; arguments may be bytes (paths that are not UTF-8)."""
    argv = [str(find_program("cli/mervel"))] + [a if isinstance(a, bytes) else os.fsencode(str(a)) for a in args]
    return subprocess.run(argv, cwd=cwd, capture_output=True, **kwargs)


def texts(result):
    return result.returncode, result.stdout.decode(), result.stderr.decode()


@pytest.fixture
def work(tmp_path):
    """A directory holding m.json (the worked example), a template of it and a vars file."""
    (tmp_path / "m.json").write_text(WORKED)
    (tmp_path / "app.json.j2").write_text(
        '{"version":1,"sequence-number":{{ seq }},"suit-common":{"suit-components":[["{{ component }}"]],'
        '"suit-shared-sequence":[]}}\n')
    (tmp_path / "vars.json").write_text(WORKED_VARS)
    return tmp_path


def decode_envelope(envelope: bytes):
    """(authentication wrapper items, manifest bstr with its head) of a tag-107 envelope."""
    item = cbor2.loads(envelope)
    assert isinstance(item, cbor2.CBORTag) and item.tag == 107
    assert sorted(item.value) == [2, 3]
    wrapper = cbor2.loads(item.value[2])
    return wrapper, cbor2.dumps(item.value[3])


def envelope_from_stdout(stdout: str) -> bytes:
    lines = stdout.splitlines()
    assert lines[1].startswith("CBOR Output of Envelope: ")
    return bytes.fromhex(lines[1].removeprefix("CBOR Output of Envelope: "))


# ---------------------------------------------------------------------------------------------
# Help and version

SHORT_HELP = """\
Generates IETF SUIT manifests, CBOR-encoded, from a JSON description

Usage: mervel <JSON_PATH> [OPTIONS]
       mervel --template <PATH> [OPTIONS]

Arguments:
  [JSON_PATH]             Path to the input JSON manifest. Ignored if `--template` is given

Options:
      --template <PATH>   Path to a template in Jinja2 syntax that is rendered into the JSON manifest before parsing. Mutually exclusive with a plain JSON_PATH
      --var <KEY=VALUE>   Sets a template variable as `KEY=VALUE`, overriding the same key from `--vars-file`. Values are inferred as bool/int/float, falling back to a string. Repeatable. Requires `--template`
      --vars-file <PATH>  Path to a JSON file of template variables, used as the base context before `--var` overrides are applied. Requires `--template`
      --render-only       Print the rendered JSON manifest and exit, without parsing/encoding/signing it. Requires `--template`
  -k, --key <PEM_FILE>    Path to a PEM-encoded EC private key (P-256/ES256 or P-384/ES384). Providing this signs the envelope with a COSE_Sign1 authentication block
  -o, --output <DIR>      Directory where the generated CBOR envelope (or, with `--render-only`, JSON) is written
  -h, --help              Print help (see more with '--help')
  -V, --version           Print version
"""

LONG_HELP = """\
Generates IETF SUIT manifests, CBOR-encoded, from a JSON description.

The manifest source is either the positional JSON_PATH, or a template in Jinja2 syntax that is rendered into JSON first, given with --template together with --var / --vars-file / --render-only.

Usage: mervel <JSON_PATH> [OPTIONS]
       mervel --template <PATH> [OPTIONS]

Arguments:
  [JSON_PATH]
          Path to the input JSON manifest. Ignored if `--template` is given

Options:
      --template <PATH>
          Path to a template in Jinja2 syntax that is rendered into the JSON manifest before parsing. Mutually exclusive with a plain JSON_PATH

      --var <KEY=VALUE>
          Sets a template variable as `KEY=VALUE`, overriding the same key from `--vars-file`. Values are inferred as bool/int/float, falling back to a string. Repeatable. Requires `--template`

      --vars-file <PATH>
          Path to a JSON file of template variables, used as the base context before `--var` overrides are applied. Requires `--template`

      --render-only
          Print the rendered JSON manifest and exit, without parsing/encoding/signing it. Requires `--template`

  -k, --key <PEM_FILE>
          Path to a PEM-encoded EC private key (P-256/ES256 or P-384/ES384). Providing this signs the envelope with a COSE_Sign1 authentication block

  -o, --output <DIR>
          Directory where the generated CBOR envelope (or, with `--render-only`, JSON) is written

  -h, --help
          Print help (see a summary with '-h')

  -V, --version
          Print version
"""


@pytest.mark.parametrize("args, stdout", [
    (["-V"], "mervel 0.2.1\n"),
    (["--version"], "mervel 0.2.1\n"),
    (["-h"], SHORT_HELP),
    (["--help"], LONG_HELP),
    # A help or version request wins over a missing manifest source and reads nothing.
    (["--template", "missing.j2", "-h"], SHORT_HELP),
    (["missing.json", "--version"], "mervel 0.2.1\n"),
])
def test_help_and_version_print_on_stdout_and_succeed(tmp_path, args, stdout):
    assert texts(mervel(*args, cwd=tmp_path)) == (0, stdout, "")


# ---------------------------------------------------------------------------------------------
# Usage errors: exit code 2, nothing on stdout, the message in the parser's layout on stderr,
# and nothing read (no "Using ..." line).

@pytest.mark.parametrize("args, message", [
    # The four checks after parsing, in their order.
    ([], "no manifest source given: pass a JSON_PATH or --template <PATH>"),
    (["--var", "a=1", "m.json"], "--var requires --template"),
    (["--vars-file", "vars.json", "m.json"], "--vars-file requires --template"),
    (["--render-only", "m.json"], "--render-only requires --template"),
    (["--render-only", "--vars-file", "vars.json", "--var", "a=1"], "--var requires --template"),
    (["--render-only", "--vars-file", "vars.json"], "--vars-file requires --template"),
    (["--render-only", "-k", "key.pem"], "--render-only requires --template"),
    (["-o", "out"], "no manifest source given: pass a JSON_PATH or --template <PATH>"),
    # Conflict, repetition, extra positional, unknown option, missing value.
    (["m.json", "--template", "app.json.j2"], "JSON_PATH excludes --template"),
    (["-k", "a.pem", "-k", "b.pem", "m.json"], "the argument '--key <PEM_FILE>' cannot be used multiple times"),
    (["-k", "a.pem", "--key=b.pem", "m.json"], "the argument '--key <PEM_FILE>' cannot be used multiple times"),
    (["-o", "a", "--output", "b", "m.json"], "the argument '--output <DIR>' cannot be used multiple times"),
    (["--template", "a.j2", "--template", "b.j2"], "the argument '--template <PATH>' cannot be used multiple times"),
    (["--template", "t", "--vars-file", "a", "--vars-file", "b"],
     "the argument '--vars-file <PATH>' cannot be used multiple times"),
    (["--template", "t", "--render-only", "--render-only"],
     "the argument '--render-only' cannot be used multiple times"),
    (["a.json", "b.json"], "The following argument was not expected: b.json"),
    (["--bogus", "m.json"], "The following argument was not expected: --bogus"),
    (["m.json", "--template"], "--template: 1 required PATH missing"),
    (["--template", "t", "--render-only=false"], "render-only was given a disallowed flag override"),
    # Empty values, however they are written.
    ([""], "a value is required for '[JSON_PATH]' but none was supplied"),
    (["--template", ""], "a value is required for '--template <PATH>' but none was supplied"),
    (["--template=", "app.json.j2"], "a value is required for '--template <PATH>' but none was supplied"),
    (["m.json", "-k", ""], "a value is required for '--key <PEM_FILE>' but none was supplied"),
    (["m.json", "--output="], "a value is required for '--output <DIR>' but none was supplied"),
    (["--template", "t", "--vars-file="], "a value is required for '--vars-file <PATH>' but none was supplied"),
    # --var values go through parse_var; the value is quoted, parse_var's message is the reason.
    (["--template", "t", "--var", "novalue"],
     "invalid value 'novalue' for '--var <KEY=VALUE>': invalid KEY=VALUE: no `=` found in `novalue`"),
    (["--template", "t", "--var", "a=1", "--var="],
     "invalid value '' for '--var <KEY=VALUE>': invalid KEY=VALUE: no `=` found in ``"),
    (["--template", "t", "--var", b"a=\xff"], "invalid value 'a=\\xFF' for '--var <KEY=VALUE>': invalid UTF-8"),
])
def test_usage_errors(work, args, message):
    assert texts(mervel(*args, cwd=work)) == (2, "", usage_error(message))


# CLI11 2.1 took an empty extra positional for the name of the nameless option group: followed by
# something that looks like an option it looped for ever, alone it was accepted without a word. Empty
# arguments now reach CLI11 as a stand-in and fail like any other value (an extra positional is
# listed as nothing).
@pytest.mark.parametrize("args, message", [
    (["m.json", ""], "The following argument was not expected: "),
    (["m.json", "", "--x"], "The following arguments were not expected: --x "),
    (["--", "m.json", "", "--template"], "The following arguments were not expected: --template "),
    (["m.json", "-k", "key.pem", "", "--render-only"], "The following argument was not expected: "),
    (["-0", "", "--x"], "The following arguments were not expected: --x "),  # "-0" is a positional
    (["--template", "t", "--", "", "", "-k"], "a value is required for '[JSON_PATH]' but none was supplied"),
    (["--template", "", "-h0", "-hx", "", "-h0"], "a value is required for '--template <PATH>' but none was supplied"),
    (["m.json", "--template", "--var", "", "--x"], "JSON_PATH excludes --template"),
])
def test_empty_arguments_never_hang_the_parser(work, args, message):
    result = mervel(*args, cwd=work, timeout=60)
    assert texts(result) == (2, "", usage_error(message))


def test_an_empty_argument_after_a_version_cluster_still_prints_the_version(work):
    # "-V-" is -V and then "--": everything after it is positional, the empty argument too.
    assert texts(mervel("x", "-V-", "--var", "", "--x", cwd=work, timeout=60)) == (0, "mervel 0.2.1\n", "")


def test_arguments_after_double_dash_are_positional(work):
    (work / "-m.json").write_text(WORKED)
    assert texts(mervel("--", "-m.json", cwd=work)) == (0, WORKED_STDOUT, 'Using path: "-m.json"\n')


# ---------------------------------------------------------------------------------------------
# JSON mode

def test_worked_example_prints_digest_and_envelope_and_writes_nothing(work):
    before = sorted(os.listdir(work))
    assert texts(mervel("m.json", cwd=work)) == (0, WORKED_STDOUT, 'Using path: "m.json"\n')
    assert sorted(os.listdir(work)) == before


def test_envelope_carries_the_digest_of_the_wrapped_manifest(work):
    result = mervel("m.json", cwd=work)
    wrapper, manifest_bstr = decode_envelope(envelope_from_stdout(result.stdout.decode()))
    assert len(wrapper) == 1  # unsigned: the digest only
    assert cbor2.loads(wrapper[0]) == [-16, hashlib.sha256(manifest_bstr).digest()]
    assert hashlib.sha256(manifest_bstr).hexdigest() == WORKED_DIGEST
    assert cbor2.loads(cbor2.loads(manifest_bstr)) == {1: 1, 2: 1, 3: cbor2.dumps({2: [[b"\x00"]], 4: b"\x80"})}


def test_output_directory_and_parents_are_created(work):
    code, stdout, stderr = texts(mervel("m.json", "-o", "out/deeper", cwd=work))
    assert (code, stderr) == (0, 'Using path: "m.json"\n')
    assert stdout == WORKED_STDOUT + 'Wrote output to: "out/deeper/m.cbor"\n'
    assert (work / "out" / "deeper" / "m.cbor").read_bytes() == bytes.fromhex(WORKED_ENVELOPE)
    assert os.listdir(work / "out" / "deeper") == ["m.cbor"]


@pytest.mark.parametrize("content, message", [
    (None, "failed to read {p}: No such file or directory (os error 2)"),
    (b"\xff{}", "failed to read {p}: stream did not contain valid UTF-8"),
    (b"{}", "failed to parse manifest {p}: Unsupported input: No version"),
    (b'{"version":1,"sequence-number":1,"suit-common":{"suit-components":[["0"]]}}',
     "failed to parse manifest {p}: Unsupported input: Invalid suit-components"),
])
def test_json_mode_failures(work, content, message):
    if content is not None:
        (work / "bad.json").write_bytes(content)
    result = mervel("bad.json", "-o", "out", cwd=work)
    assert texts(result) == (1, "", 'Using path: "bad.json"\nerror: ' + message.format(p='"bad.json"') + "\n")
    assert not (work / "out").exists()  # nothing is written when the work fails


@pytest.mark.parametrize("name, shown", [
    (b"\xffm.json", '"\\xFFm.json"'),
    (b"a\nb\t\"c\\.json", '"a\\nb\\t\\"c\\\\.json"'),
    (b"del\x7f\xc2\x85.json", '"del\\u{7f}\\u{85}.json"'),
    ("käse ✓.json".encode(), '"käse ✓.json"'),
])
def test_paths_are_quoted_in_messages(tmp_path, name, shown):
    result = mervel(name, cwd=tmp_path)
    assert texts(result) == (
        1, "", f"Using path: {shown}\nerror: failed to read {shown}: No such file or directory (os error 2)\n")


def test_standard_output_failure_is_reported(work):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([find_program("cli/mervel"), "m.json"], cwd=work, stdout=full,
                                stderr=subprocess.PIPE)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        'Using path: "m.json"\nerror: failed to write to stdout: No space left on device (os error 28)\n')


def test_closed_pipe_on_standard_output_is_reported(work):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run([find_program("cli/mervel"), "m.json"], cwd=work, stdout=writer,
                                stderr=subprocess.PIPE)
    finally:
        os.close(writer)
    assert result.returncode == 1
    assert result.stderr.decode() == 'Using path: "m.json"\nerror: failed to write to stdout: Broken pipe (os error 32)\n'


# ---------------------------------------------------------------------------------------------
# Template mode

def render_with_jinja2(template_path, variables):
    environment = jinja2.Environment(undefined=jinja2.StrictUndefined)
    return environment.from_string(template_path.read_text()).render(**variables)


def test_template_mode_matches_json_mode_on_jinja2_rendering(work):
    result = mervel("--template", "app.json.j2", "--vars-file", "vars.json", "-o", "out", cwd=work)
    code, stdout, stderr = texts(result)
    assert (code, stderr) == (0, 'Using template: "app.json.j2"\n')
    assert stdout == WORKED_STDOUT + 'Wrote output to: "out/app.json.cbor"\n'
    # The same description rendered by jinja2 and given as a JSON file gives the same envelope.
    (work / "rendered.json").write_text(render_with_jinja2(work / "app.json.j2", json.loads(WORKED_VARS)))
    assert mervel("rendered.json", cwd=work).stdout.decode() == stdout.split("Wrote")[0]
    assert (work / "out" / "app.json.cbor").read_bytes() == bytes.fromhex(WORKED_ENVELOPE)


def test_render_only_prints_the_rendered_text_and_one_line_feed(work):
    result = mervel("--template", "app.json.j2", "--vars-file", "vars.json", "--render-only", cwd=work)
    rendered = render_with_jinja2(work / "app.json.j2", json.loads(WORKED_VARS))
    assert texts(result) == (0, rendered + "\n", 'Using template: "app.json.j2"\n')


def test_render_only_writes_json_and_neither_reads_the_key_nor_encodes(work):
    result = mervel("--template", "app.json.j2", "--var", "seq=1", "--var", "component=zz", "--render-only",
                    "-k", "missing.pem", "-o", "out", cwd=work)
    assert texts(result) == (0, 'Wrote output to: "out/app.json"\n', 'Using template: "app.json.j2"\n')
    # "zz" is no hex text: the description would not parse, but render-only does not parse it.
    assert (work / "out" / "app.json").read_text() == render_with_jinja2(
        work / "app.json.j2", {"seq": 1, "component": "zz"})


def test_var_overrides_vars_file_and_later_var_wins(work):
    result = mervel("--template", "app.json.j2", "--vars-file", "vars.json", "--var", "seq=5", "--var", "seq=7",
                    cwd=work)
    assert result.returncode == 0, result.stderr
    _, manifest_bstr = decode_envelope(envelope_from_stdout(result.stdout.decode()))
    assert cbor2.loads(cbor2.loads(manifest_bstr))[2] == 7


@pytest.mark.parametrize("argument, value", [
    ("v=007", 7), ("v=true", True), ("v=True", "True"), ("v=-0", 0), ("v=1.50", 1.5), ("v=1e400", "1e400"),
    ("v=a=b", "a=b"), ("v=", ""), ("v= 1", " 1"),
])
def test_var_values_reach_the_template_typed(tmp_path, argument, value):
    (tmp_path / "t.j2").write_text("{{ v | tojson }}")
    result = mervel("--template", "t.j2", "--var", argument, "--render-only", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == value and type(json.loads(result.stdout)) is type(value)


@pytest.mark.parametrize("setup, args, message", [
    (None, ["--template", "missing.j2"],
     'failed to render template "missing.j2": I/O error: No such file or directory (os error 2)'),
    (None, ["--template", "app.json.j2", "--vars-file", "missing.json"],
     "failed to build template context: I/O error: No such file or directory (os error 2)"),
    ({"v.json": "[1]"}, ["--template", "app.json.j2", "--vars-file", "v.json"],
     'failed to build template context: invalid vars file: "v.json": top level must be a JSON object'),
    ({"t.j2": '{"a": {{ b }}, "c": {{ a }}}'}, ["--template", "t.j2"],
     'failed to render template "t.j2": template references undefined variable(s): a, b'),
    ({"t.j2": "[1,]"}, ["--template", "t.j2", "-o", "out"],
     'failed to render template "t.j2": rendered template isn\'t valid JSON: trailing comma at line 1 column 4'),
    ({"t.j2": "{}"}, ["--template", "t.j2", "-o", "out"],
     'failed to parse manifest "t.j2": Unsupported input: No version'),
])
def test_template_mode_failures(work, setup, args, message):
    for name, content in (setup or {}).items():
        (work / name).write_text(content)
    result = mervel(*args, cwd=work)
    template = args[1]
    assert texts(result) == (1, "", f'Using template: "{template}"\nerror: {message}\n')
    assert not (work / "out").exists()


# ---------------------------------------------------------------------------------------------
# Signing

def verify_signed_envelope(envelope: bytes, key_path):
    private = serialization.load_pem_private_key(key_path.read_bytes(), password=None)
    wrapper, manifest_bstr = decode_envelope(envelope)
    assert len(wrapper) == 2
    digest_bytes = wrapper[0]
    assert cbor2.loads(digest_bytes) == [-16, hashlib.sha256(manifest_bstr).digest()]
    sign1 = cbor2.loads(wrapper[1])
    assert isinstance(sign1, cbor2.CBORTag) and sign1.tag == 18
    protected, unprotected, payload, signature = sign1.value
    assert payload is None
    curve = private.curve
    algorithm, hash_type, size = {"secp256r1": (-7, hashes.SHA256, 32), "secp384r1": (-35, hashes.SHA384, 48)}[
        curve.name]
    assert cbor2.loads(protected) == {1: algorithm}
    to_be_signed = cbor2.dumps(["Signature1", protected, b"", digest_bytes])
    der = encode_dss_signature(int.from_bytes(signature[:size], "big"), int.from_bytes(signature[size:], "big"))
    private.public_key().verify(der, to_be_signed, ec.ECDSA(hash_type()))  # raises when invalid


@pytest.mark.parametrize("key", ["example-p256.pem", "example-p384.pem"])
def test_signed_envelope_verifies_and_is_deterministic(work, key):
    first = mervel("m.json", "-k", KEYS / key, cwd=work)
    code, stdout, stderr = texts(first)
    assert (code, stderr) == (0, 'Using path: "m.json"\n')
    assert stdout.splitlines()[0] == f'digest string :: "{WORKED_DIGEST}"'
    verify_signed_envelope(envelope_from_stdout(stdout), KEYS / key)
    assert mervel("m.json", "-k", KEYS / key, cwd=work).stdout == first.stdout


def libcrypto_lines(result) -> list:
    """The dynamic loader's lines (LD_DEBUG=files) about libcrypto."""
    return [line for line in result.stderr.decode().splitlines() if "file=libcrypto.so" in line]


def test_only_runs_that_sign_load_libcrypto(work):
    """The command loads libcrypto when a run first needs it: an unsigned run never maps it (its
    start-up stays near that of a process doing nothing), a signed run loads it and signs."""
    env = dict(os.environ, LD_DEBUG="files")
    unsigned = mervel("m.json", cwd=work, env=env)
    assert unsigned.returncode == 0 and WORKED_ENVELOPE in unsigned.stdout.decode()
    if any("needed by" in line for line in libcrypto_lines(unsigned)):
        pytest.skip("this build links libcrypto into the command (sanitizer or shared-library build)")
    assert libcrypto_lines(unsigned) == []
    signed = mervel("m.json", "-k", KEYS / "example-p384.pem", cwd=work, env=env)
    assert signed.returncode == 0
    assert any("dynamically loaded by" in line for line in libcrypto_lines(signed))
    verify_signed_envelope(envelope_from_stdout(signed.stdout.decode()), KEYS / "example-p384.pem")


def test_key_is_loaded_before_the_manifest_is_parsed(work):
    (work / "bad.json").write_text("{}")
    (work / "bad.pem").write_text("not a key\n")
    result = mervel("bad.json", "-k", "bad.pem", cwd=work)
    assert texts(result) == (1, "", 'Using path: "bad.json"\nerror: failed to load signing key "bad.pem": invalid key: '
                                    'failed to parse P-384 PEM key (tried PKCS8 and SEC1): crypto error\n')


@pytest.mark.parametrize("content, error", [
    (None, "No such file or directory (os error 2)"),
    (b"\xff", "stream did not contain valid UTF-8"),
])
def test_unreadable_key_file(work, content, error):
    if content is not None:
        (work / "key.pem").write_bytes(content)
    result = mervel("m.json", "-k", "key.pem", cwd=work)
    assert texts(result) == (1, "", f'Using path: "m.json"\nerror: failed to load signing key "key.pem": {error}\n')


def test_readme_command_writes_a_signed_envelope(tmp_path):
    out = tmp_path / "out"
    result = mervel("--template", "examples/app.json.j2", "--vars-file", "examples/app.vars.json",
                    "-k", "examples/keys/example-p256.pem", "-o", out, cwd=REPO)
    code, stdout, stderr = texts(result)
    assert (code, stderr) == (0, 'Using template: "examples/app.json.j2"\n')
    assert stdout.splitlines()[2] == f'Wrote output to: "{out}/app.json.cbor"'
    envelope = (out / "app.json.cbor").read_bytes()
    assert envelope == envelope_from_stdout(stdout)
    verify_signed_envelope(envelope, KEYS / "example-p256.pem")
    # The template rendered by jinja2 describes the same manifest.
    rendered = render_with_jinja2(EXAMPLES / "app.json.j2", json.loads((EXAMPLES / "app.vars.json").read_text()))
    (tmp_path / "app.json").write_text(rendered)
    _, manifest_bstr = decode_envelope(envelope)
    _, expected_bstr = decode_envelope(envelope_from_stdout(mervel("app.json", cwd=tmp_path).stdout.decode()))
    assert manifest_bstr == expected_bstr


# ---------------------------------------------------------------------------------------------
# Output files

@pytest.mark.parametrize("source, render_only, written", [
    ("m.json", False, "m.cbor"),
    ("app.json.j2", False, "app.json.cbor"),
    ("app.json.j2", True, "app.json"),
    ("app.j2", True, "app.json"),
    (".hidden", False, ".hidden.cbor"),
    ("name.", False, "name.cbor"),
    ("env.cbor.j2", False, "env.cbor"),
    (b"\xff.json", False, "manifest.cbor"),
    (b"\xff.j2", True, "manifest.json"),
])
def test_output_file_names(work, source, render_only, written):
    (work / os.fsdecode(source)).write_text(WORKED)
    args = ["--template", source, "--render-only"] if render_only else [source]
    result = mervel(*args, "-o", "out", cwd=work)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines()[-1] == f'Wrote output to: "out/{written}"'
    assert os.listdir(work / "out") == [written]


def test_new_files_and_directories_follow_the_umask(work):
    result = mervel("m.json", "-o", "out/sub", cwd=work, preexec_fn=lambda: os.umask(0o027))
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(os.stat(work / "out").st_mode) == 0o750
    assert stat.S_IMODE(os.stat(work / "out" / "sub").st_mode) == 0o750
    assert stat.S_IMODE(os.stat(work / "out" / "sub" / "m.cbor").st_mode) == 0o640


def test_replacing_a_file_keeps_its_permission_bits(work):
    (work / "out").mkdir()
    target = work / "out" / "m.cbor"
    target.write_bytes(b"old")
    target.chmod(0o604)
    result = mervel("m.json", "-o", "out", cwd=work, preexec_fn=lambda: os.umask(0o022))
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() == bytes.fromhex(WORKED_ENVELOPE)
    assert stat.S_IMODE(target.stat().st_mode) == 0o604
    assert os.listdir(work / "out") == ["m.cbor"]


def test_a_symbolic_link_at_the_target_is_replaced_not_followed(work):
    (work / "out").mkdir()
    victim = work / "victim"
    victim.write_bytes(b"keep me")
    (work / "out" / "m.cbor").symlink_to(victim)
    result = mervel("m.json", "-o", "out", cwd=work)
    assert result.returncode == 0, result.stderr
    assert victim.read_bytes() == b"keep me"
    assert not (work / "out" / "m.cbor").is_symlink()
    assert (work / "out" / "m.cbor").read_bytes() == bytes.fromhex(WORKED_ENVELOPE)


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write returns EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10))


def test_a_failed_write_leaves_the_old_file_intact(work):
    (work / "out").mkdir()
    (work / "out" / "m.cbor").write_bytes(b"old")
    result = mervel("m.json", "-o", "out", cwd=work, preexec_fn=limit_file_size)
    assert texts(result) == (
        1, WORKED_STDOUT, 'Using path: "m.json"\nerror: failed to write "out/m.cbor": File too large (os error 27)\n')
    assert (work / "out" / "m.cbor").read_bytes() == b"old"
    assert os.listdir(work / "out") == ["m.cbor"]  # no temporary file left behind


def test_a_directory_at_the_target_is_not_replaced(work):
    (work / "out" / "m.cbor").mkdir(parents=True)
    (work / "out" / "m.cbor" / "inside").write_text("x")
    result = mervel("m.json", "-o", "out", cwd=work)
    assert texts(result) == (
        1, WORKED_STDOUT, 'Using path: "m.json"\nerror: failed to write "out/m.cbor": Is a directory (os error 21)\n')
    assert os.listdir(work / "out") == ["m.cbor"]
    assert os.listdir(work / "out" / "m.cbor") == ["inside"]


def test_an_output_path_naming_a_file_fails_after_the_work(work):
    (work / "out").write_text("a file")
    result = mervel("m.json", "-o", "out", cwd=work)
    assert texts(result) == (
        1, WORKED_STDOUT,
        'Using path: "m.json"\nerror: failed to create output directory "out": File exists (os error 17)\n')
    assert (work / "out").read_text() == "a file"


@pytest.mark.parametrize("source, args", [
    ("t.json", ["--render-only", "-o", "."]),   # rendered JSON over its own template
    ("t.json", ["--render-only", "-o", "{dir}"]),  # the same directory spelt differently
    ("t.cbor", ["-o", "."]),                    # an envelope over its template
])
def test_output_never_overwrites_the_template(work, source, args):
    template = work / source
    template.write_text(WORKED)
    args = [a.format(dir=work) for a in args]
    result = mervel("--template", source, *args, cwd=work)
    target = os.path.join(args[-1], source)
    code, stdout, stderr = texts(result)
    assert code == 1
    assert stderr == (f'Using template: "{source}"\nerror: refusing to overwrite input file "{source}" with output '
                      f'"{target}": choose another output directory\n')
    assert template.read_text() == WORKED
    assert sorted(os.listdir(work)) == sorted(["m.json", "app.json.j2", "vars.json", source])


def test_output_never_overwrites_the_json_input(work):
    (work / "m.cbor").write_text(WORKED)
    result = mervel("m.cbor", "-o", ".", cwd=work)
    assert texts(result) == (1, WORKED_STDOUT, 'Using path: "m.cbor"\nerror: refusing to overwrite input file '
                                               '"m.cbor" with output "./m.cbor": choose another output directory\n')
    assert (work / "m.cbor").read_text() == WORKED
