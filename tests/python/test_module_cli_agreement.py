"""The three ways to get an envelope agree byte for byte: `build_envelope`, `run_cli` (its output on
file descriptor 1, captured from a separate Python process) and the native `mervel` command, both
the one of the build tree and the one installed with the package."""
import pathlib
import subprocess
import sys
import sysconfig

import pytest

import _mervel
from module_support import MINIMAL, P256_KEY, P256_PEM, P384_PEM, TYPICAL, large_manifest, pem

RUN_CLI = "import sys, _mervel; sys.exit(_mervel.run_cli(sys.argv[1:]))"


def installed_mervel() -> pathlib.Path:
    path = pathlib.Path(sysconfig.get_path("scripts")) / "mervel"
    assert path.exists(), f"{path} is missing: `pip install .` installs the native command"
    return path


def through_run_cli(args):
    return subprocess.run([sys.executable, "-c", RUN_CLI, "mervel", *map(str, args)], capture_output=True,
                          timeout=120)


def through_program(program, args):
    # argv[0] is "mervel" as for run_cli, whatever the program's path.
    return subprocess.run(["mervel", *map(str, args)], executable=str(program), capture_output=True, timeout=120)


def envelope_line(stdout: bytes) -> bytes:
    lines = stdout.decode().splitlines()
    prefix = "CBOR Output of Envelope: "
    assert lines[-1].startswith(prefix), lines
    return bytes.fromhex(lines[-1][len(prefix):])


@pytest.fixture
def files(tmp_path):
    paths = {}
    for name, text in [("minimal.json", MINIMAL), ("typical.json", TYPICAL), ("large.json", large_manifest(2000)),
                       ("p256.pem", P256_PEM), ("p384.pem", P384_PEM), ("p256-sec1.pem", pem(P256_KEY, sec1=True))]:
        paths[name] = tmp_path / name
        paths[name].write_text(text)
    return paths


@pytest.mark.parametrize("manifest, key", [
    ("minimal.json", None), ("typical.json", None), ("large.json", None),
    ("typical.json", "p256.pem"), ("typical.json", "p384.pem"), ("minimal.json", "p256-sec1.pem"),
    ("large.json", "p384.pem"),
])
def test_envelopes_agree(files, manifest, key, mervel_exe, tmp_path):
    text = files[manifest].read_text()
    args = [files[manifest]] + (["-k", files[key]] if key else [])
    expected = _mervel.build_envelope(text, key_path=files[key] if key else None)
    in_process = through_run_cli(args)
    assert in_process.returncode == 0, in_process.stderr
    assert envelope_line(in_process.stdout) == expected
    for program in (mervel_exe, installed_mervel()):
        native = through_program(program, args)
        assert (native.returncode, native.stdout, native.stderr) == (0, in_process.stdout, in_process.stderr)

    # The written file holds the same bytes.
    for runner in (through_run_cli, lambda a: through_program(mervel_exe, a)):
        out = tmp_path / "out"
        assert runner(args + ["-o", out]).returncode == 0
        assert (out / (files[manifest].stem + ".cbor")).read_bytes() == expected


def test_failures_agree(files, mervel_exe, tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"version": 1}')
    template = tmp_path / "t.j2"
    template.write_text('{"version": {{ v }}}')
    cases = [  # (arguments, exit code)
        ([bad], 1),
        ([bad, "-k", files["minimal.json"]], 1),
        ([tmp_path / "missing.json"], 1),
        ([], 2),
        (["--render-only", files["minimal.json"]], 2),
        (["--template", template, "--render-only"], 1),
        (["--template", template, "--var", "v=3", "--render-only"], 0),
        (["--template", template, "--var", "novalue"], 2),
        (["--version"], 0),
        (["-h"], 0),
        (["--help"], 0),
    ]
    for args, code in cases:
        in_process = through_run_cli(args)
        native = through_program(mervel_exe, args)
        assert (in_process.returncode, in_process.stdout, in_process.stderr) == (
            native.returncode, native.stdout, native.stderr), args
        assert in_process.returncode == code, (args, in_process.stderr)
