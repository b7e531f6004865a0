"""No call of `_mervel` leaks: 100,000 calls of every function, for each kind of success and
failure, leave the resident set size flat (within a generous margin)."""
import contextlib
import os

import pytest

import _mervel
from module_support import MINIMAL, P256_PEM, TYPICAL

CALLS = 100_000
WARMUP = 5_000
MARGIN = 4 * 1024 * 1024  # a leak of 42 bytes per call or more shows


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def quiet_fds():
    """File descriptors 1 and 2 to /dev/null: run_cli writes there directly."""
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [null]:
            os.close(fd)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("leaks")
    paths = {"key": root / "k.pem", "template": root / "t.j2", "undefined": root / "u.j2", "manifest": root / "m.json",
             "missing": root / "missing"}
    paths["key"].write_text(P256_PEM)
    paths["template"].write_text('{"version": {{ v }}, "list": [{% for i in items %}{{ i }},{% endfor %}0]}')
    paths["undefined"].write_text('{"version": {{ nothing }}}')
    paths["manifest"].write_text(MINIMAL)
    return paths


CASES = {
    "encode_manifest ok": lambda f, i: _mervel.encode_manifest(TYPICAL),
    "encode_manifest ManifestError": lambda f, i: _mervel.encode_manifest('{"version": 1, "sequence-number": 2}'),
    "encode_manifest invalid JSON": lambda f, i: _mervel.encode_manifest("[1, 2"),
    "encode_manifest TypeError": lambda f, i: _mervel.encode_manifest(b"{}"),
    "encode_manifest UnicodeEncodeError": lambda f, i: _mervel.encode_manifest("\ud800"),
    "build_envelope unsigned": lambda f, i: _mervel.build_envelope(TYPICAL),
    # Signing is the slow part: the key comes from key_pem and from key_path in turn.
    "build_envelope signed": lambda f, i: (_mervel.build_envelope(MINIMAL, key_pem=P256_PEM) if i % 2 else
                                           _mervel.build_envelope(MINIMAL, key_path=f["key"])),
    "build_envelope ValueError": lambda f, i: _mervel.build_envelope(MINIMAL, P256_PEM, f["key"]),
    "build_envelope unreadable key": lambda f, i: _mervel.build_envelope(MINIMAL, key_path=f["missing"]),
    "build_envelope invalid key": lambda f, i: _mervel.build_envelope(MINIMAL, key_pem="not a key"),
    "build_envelope ManifestError": lambda f, i: _mervel.build_envelope("{}", key_pem=P256_PEM),
    "build_envelope TypeError": lambda f, i: _mervel.build_envelope(MINIMAL, key_path=b"k"),
    "render_template ok": lambda f, i: _mervel.render_template(f["template"], '{"v": 1, "items": [1, 2, 3]}'),
    "render_template not an object": lambda f, i: _mervel.render_template(f["template"], "[1]"),
    "render_template invalid JSON": lambda f, i: _mervel.render_template(f["template"], "{"),
    "render_template missing file": lambda f, i: _mervel.render_template(f["missing"]),
    "render_template undefined": lambda f, i: _mervel.render_template(f["undefined"]),
    "render_template TypeError": lambda f, i: _mervel.render_template(f["template"], vars_file=b"v"),
    "run_cli ok": lambda f, i: _mervel.run_cli(["mervel", f["manifest"]]),
    "run_cli failure": lambda f, i: _mervel.run_cli(["mervel", f["missing"]]),
    "run_cli usage error": lambda f, i: _mervel.run_cli(["mervel", "--bogus"]),
    "run_cli TypeError": lambda f, i: _mervel.run_cli("mervel"),
}


@pytest.mark.leak
@pytest.mark.parametrize("name", list(CASES))
def test_rss_stays_flat(name, files):
    call = CASES[name]

    def repeat(count):
        for i in range(count):
            try:
                call(files, i)
            except (_mervel.MervelError, ValueError, TypeError):
                pass

    with quiet_fds():
        repeat(WARMUP)
        before = rss()
        repeat(CALLS)
        after = rss()
    assert after - before < MARGIN, f"{name}: RSS grew by {(after - before) / 1024:.0f} KiB over {CALLS} calls"
