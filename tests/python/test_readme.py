"""The README's code blocks work as shown. Every ```sh block (except the two set-up commands
themselves) runs in bash and every ```python block in Python, in order, in one temporary directory
holding a copy of examples/, with the built `mervel` first on PATH. A ```text block right after a
code block is that block's output (stdout and stderr together, as a terminal shows them); a line
ending in "..." matches any line that starts with the text before it. Every ```json block is JSON,
and a complete description among them compiles. The command and parameter tables list exactly the
names the schema knows."""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import REPO, build_dir, find_program, run

README = REPO / "README.md"
SETUP = "bash scripts/setup.sh && . .venv/bin/activate && "
TEST = "bash scripts/test.sh"


def code_blocks(text):
    """(info string, body, line number) of every fenced block, in order."""
    return [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1)
            for m in re.finditer(r"^```(\w*)\n(.*?)^```\n", text, re.M | re.S)]


def runnable_blocks():
    """(id, language, script, expected output or None)."""
    blocks = code_blocks(README.read_text())
    out = []
    for i, (lang, body, line) in enumerate(blocks):
        if lang not in ("sh", "python"):
            continue
        if body.strip() == TEST:
            continue
        if body.startswith(SETUP):
            body = body[len(SETUP):]
        expected = blocks[i + 1][1] if i + 1 < len(blocks) and blocks[i + 1][0] == "text" else None
        out.append((f"{lang}-line{line}", lang, body, expected))
    return out


BLOCKS = runnable_blocks()


def test_setup_commands_lead_the_readme():
    blocks = code_blocks(README.read_text())
    assert README.read_text().startswith("# mervel\n\n```sh\n")
    assert blocks[0] == ("sh", SETUP + "mervel --template examples/app.json.j2 --vars-file "
                         "examples/app.vars.json -k examples/keys/example-p256.pem -o out\n", 3)
    assert blocks[1][:2] == ("sh", TEST + "\n")
    assert len(BLOCKS) >= 8


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    root = tmp_path_factory.mktemp("readme")
    shutil.copytree(REPO / "examples", root / "examples")
    shutil.copytree(REPO / "schema", root / "schema")
    return root


@pytest.fixture(scope="module")
def environment():
    mervel = find_program("cli/mervel")
    inspect = find_program("tool/mervel-tool")
    env = dict(os.environ)
    if "asan" in env.get("LD_PRELOAD", ""):
        # The suite's run against the sanitized extension: the README's commands run as a user runs
        # them, on the installed package, without the sanitizer runtime (which would also watch the
        # other programs the blocks start, such as pkcs11-tool, and end them on their own faults).
        env.pop("LD_PRELOAD")
        env.pop("PYTHONPATH", None)
    env["PATH"] = f"{mervel.parent}{os.pathsep}{inspect.parent}{os.pathsep}{env['PATH']}"
    # The installed package serves in CI; a development build tree (with its extension modules)
    # serves before it. The package's sources alone would hide the installed extensions.
    modules = build_dir() / "python"
    python_path = [str(modules), str(REPO / "python")] if modules.is_dir() else []
    env["PYTHONPATH"] = os.pathsep.join(python_path + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def matches(expected, actual):
    want, got = expected.splitlines(), actual.splitlines()
    if len(want) != len(got):
        return False
    return all(g.startswith(w[:-3]) if w.endswith("...") else g == w for w, g in zip(want, got))


@pytest.mark.parametrize("block", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_readme_block(workdir, environment, block):
    _, lang, script, expected = block
    command = ["bash", "-e", "-o", "pipefail", "-c", script] if lang == "sh" else [sys.executable, "-u", "-c", script]
    result = subprocess.run(command, cwd=workdir, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=120)
    assert result.returncode == 0, result.stdout
    if expected is not None:
        assert matches(expected, result.stdout), f"README shows:\n{expected}\nbut the block printed:\n{result.stdout}"


def test_matches_is_strict():
    assert matches("a\nb...\n", "a\nbcd\n")
    assert not matches("a\nb...\n", "a\nxbcd\n")
    assert not matches("a\n", "a\nextra\n")
    assert not matches("a\n", "b\n")


def test_json_blocks(tmp_path):
    blocks = [body for lang, body, _ in code_blocks(README.read_text()) if lang == "json"]
    descriptions = [json.loads(body) for body in blocks]
    complete = [d for d in descriptions if "version" in d]
    assert complete
    mervel = find_program("cli/mervel")
    for d in complete:
        (tmp_path / "d.json").write_text(json.dumps(d))
        result = run([mervel, "d.json"], cwd=tmp_path, text=True)
        assert result.returncode == 0, result.stderr


def table_names(section):
    """Names in the first column of the README table under the heading `section`."""
    text = README.read_text().split(f"### {section}\n", 1)[1].split("\n#", 1)[0]
    return sorted(re.findall(r"^\| `([a-z-]+)` \|", text, re.M))


def test_tables_list_what_the_schema_knows():
    schema = json.loads((REPO / "schema" / "manifest.schema.json").read_text())["$defs"]
    assert table_names("Commands") == sorted(schema["command"]["properties"])
    assert table_names("Parameters") == sorted(schema["parameters"]["properties"])
