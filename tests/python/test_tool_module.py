"""`mervel.tool` (backed by `mervel._tool`): build, lint and decompile give what `mervel-tool` gives
(the same envelope bytes, findings and description), refusals raise `Refused` with the findings, the
type stubs satisfy mypy, and the interpreter lock is released for the work."""
import json
import textwrap
import time

import pytest

import mervel
from cddl_support import problems
from inspect_support import peer_verify
from module_support import P256_KEY, P256_PEM, P384_KEY, P384_PEM, counting_while, large_manifest
from mervel import tool as mtool
from test_tool_build import ACCEPTED, REFUSED, tool
from test_tool_lint import TABLE


def test_build_gives_the_commands_bytes(tmp_path):
    for document in ACCEPTED.values():
        source = tmp_path / "d.json"
        source.write_text(json.dumps(document))
        key = tmp_path / "k.pem"
        key.write_text(P384_PEM)
        assert tool("build", source, "-k", key, "-o", tmp_path / "e.suit").returncode == 0
        built = mtool.build(document, [P384_PEM])
        assert built.envelope == (tmp_path / "e.suit").read_bytes()
        report = json.loads(tool("build", source, "--json", text=True).stdout)
        unsigned = mtool.build(json.dumps(document))
        assert unsigned.digest == report["digest"]["value"] and unsigned.manifest_size == report["manifest-size"]
        assert [f.code for f in unsigned.findings] == [f["code"] for f in report["findings"]]


def test_build_with_keys_and_compat():
    document = ACCEPTED["all five sequences"]
    built = mtool.build(document, [P256_PEM, P384_PEM])
    assert problems(built.envelope) == []
    assert peer_verify(built.envelope, [P256_KEY.public_key(), P384_KEY.public_key()])
    # compat: exactly mervel's bytes.
    assert mtool.build(document, [P256_PEM], compat=True).envelope == mervel.build_envelope(
        json.dumps(document), key_pem=P256_PEM)


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_raise_with_the_findings(case):
    _, document, codes = case
    with pytest.raises(mtool.Refused) as refused:
        mtool.build(document)
    assert isinstance(refused.value, ValueError)
    assert codes <= {f.code for f in refused.value.findings if f.severity == "error"}
    assert str(refused.value).startswith("the description was refused: ")


def test_argument_errors():
    with pytest.raises(ValueError) as error:
        mtool.build(ACCEPTED["set-version"], [P256_PEM, "not a key"])
    assert str(error.value).startswith("key_pems[1]: ")
    with pytest.raises(TypeError):
        mtool.build(ACCEPTED["set-version"], P256_PEM)
    with pytest.raises(TypeError):
        mtool.build(ACCEPTED["set-version"], [b"key"])  # type: ignore[list-item]
    with pytest.raises(ValueError) as error:
        mtool.lint(b"\x01")
    assert str(error.value) == "the input is neither an envelope nor a bstr-wrapped manifest"
    with pytest.raises(ValueError):
        mtool.decompile(b"")
    with pytest.raises(TypeError):
        mtool.decompile("d86b")  # type: ignore[arg-type]


@pytest.mark.parametrize("case", TABLE, ids=[c[0] for c in TABLE])
def test_lint_gives_the_commands_findings(tmp_path, case):
    _, document, _, _ = case
    path = tmp_path / "d.json"
    path.write_text(json.dumps(document))
    expected = json.loads(tool("lint", path, "--json", text=True).stdout)["findings"]
    assert [f.__dict__ for f in mtool.lint(json.dumps(document))] == expected


def test_lint_and_decompile_of_envelopes_agree_with_the_command(tmp_path):
    envelope = mervel.build_envelope(json.dumps(ACCEPTED["all five sequences"]))
    path = tmp_path / "e.cbor"
    path.write_bytes(envelope)
    expected = json.loads(tool("lint", path, "--json", text=True).stdout)["findings"]
    assert [f.__dict__ for f in mtool.lint(bytearray(envelope))] == expected
    assert {f.code for f in mtool.lint(envelope)} == {"non-canonical-order"}
    decompiled = mtool.decompile(memoryview(envelope))
    assert decompiled.text == tool("decompile", path, text=True).stdout
    assert decompiled.exact and decompiled.lost == ()
    assert mervel.build_envelope(json.dumps(decompiled.description)) == envelope
    assert str(mtool.lint(envelope)[0]).startswith("error: /3: the keys of this map (1, 2, 3, 7, 16, 20, 9, 8)")


def test_type_stubs_accepted_by_mypy(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        from mervel import tool
        built: tool.Built = tool.build("{}", ["pem"], compat=True)
        envelope: bytes = built.envelope
        findings: tuple[tool.Finding, ...] = tool.lint(b"...") + tool.lint({"version": 1})
        severity: tool.Severity = findings[0].severity
        result: tool.Decompiled = tool.decompile(bytearray(envelope))
        exact: bool = result.exact
        try:
            pass
        except tool.Refused as refused:
            kept: tuple[tool.Finding, ...] = refused.findings
        """))
    stdout, stderr, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"), str(good)])
    assert status == 0, stdout + stderr
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        from mervel import tool
        tool.build(b"{}")
        tool.decompile("text")
        text: str = tool.lint("{}")
        """))
    stdout, stderr, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"), str(bad)])
    assert status == 1
    assert stdout.count("error:") == 3, stdout


def test_the_interpreter_lock_is_released():
    description = large_manifest(60_000)
    envelope = mervel.build_envelope(description)
    calls = {"build": lambda: mtool.build(description, [P256_PEM], compat=True),
             "lint": lambda: mtool.lint(description),
             "decompile": lambda: mtool.decompile(envelope)}
    baseline, seconds = counting_while(lambda: time.sleep(0.05))
    rate = baseline / seconds
    for name, call in calls.items():
        during, elapsed = counting_while(call)
        assert elapsed > 0.01, f"{name} was too quick ({elapsed:.3f} s) to show anything"
        assert during > 0.2 * rate * elapsed, (name, during, rate, elapsed)
