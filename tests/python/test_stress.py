"""Eight threads call the module's functions at once, for a bounded time, over a fixed mix of
successes and failures of every kind; every result (bytes, text, or exception class and message)
must equal the one a single thread got for the same call beforehand.

The functions release the interpreter lock for their work, so the calls really overlap; a result
that differs under load points at shared state in the library or a lifetime fault in the module.
MERVEL_STRESS_SECONDS sets the duration (default 12).
"""
import os
import pathlib
import threading
import time

import cbor2
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

_mervel = pytest.importorskip("_mervel")

THREADS = 8
SECONDS = float(os.environ.get("MERVEL_STRESS_SECONDS", "12"))

MANIFEST = """{"version": 1, "sequence-number": %d,
  "suit-common": {"suit-components": [["00"], ["0102"]], "suit-shared-sequence": [
    {"suit-directive-override-parameters": {
      "vendor-id": "fa6b4a53-d5ad-5fdf-be9d-e663e4d41ffe",
      "image-digest": {"algorithm": "sha256", "digest": "%s"},
      "image-size": %d, "uri": "http://example.com/%d.bin"}},
    {"suit-condition-vendor-identifier": 15}]},
  "sequence": {"payload-fetch": [{"suit-directive-try-each": [[{"suit-directive-fetch": 2}], null]}],
               "suit-invoke": [{"suit-directive-invoke": 15}]}}"""

TEMPLATE = """{"version": {{ version }}, "sequence-number": {{ seq }},
  "suit-common": {"suit-components": [{% for c in components %}["{{ c }}"]{{ ", " if not loop.last }}{% endfor %}],
                  "suit-shared-sequence": [{% for i in fetches %}{"suit-directive-fetch": {{ i }}}{{ "," if not loop.last }}{% endfor %}]}}
"""


def manifest(n: int) -> str:
    return MANIFEST % (n, f"{n:02x}" * 32, 1000 + n, n)


def pem(curve) -> str:
    key = ec.generate_private_key(curve)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


@pytest.fixture(scope="module")
def calls(tmp_path_factory):
    """(name, function, args, kwargs) for every call of the mix."""
    d = tmp_path_factory.mktemp("stress")
    p256, p384 = pem(ec.SECP256R1()), pem(ec.SECP384R1())
    key_file = d / "p384.pem"
    key_file.write_text(p384)
    template = d / "manifest.json.j2"
    template.write_text(TEMPLATE)
    vars_file = d / "vars.json"
    vars_file.write_text('{"version": 2, "seq": 9, "components": ["aa", "bb"], "fetches": [0, 1, 2]}')
    broken_template = d / "broken.j2"
    broken_template.write_text("{% for x in components %}{{ x }")
    manifest_file = d / "m.json"
    manifest_file.write_text(manifest(7))

    m = _mervel
    mix = [
        ("encode", m.encode_manifest, (manifest(1),), {}),
        ("encode other", m.encode_manifest, (manifest(2),), {}),
        ("encode bad json", m.encode_manifest, ('{"version": 1,',), {}),
        ("encode bad member", m.encode_manifest, ('{"version": -1}',), {}),
        ("envelope unsigned", m.build_envelope, (manifest(3),), {}),
        ("envelope p256", m.build_envelope, (manifest(4),), {"key_pem": p256}),
        ("envelope p384 file", m.build_envelope, (manifest(5),), {"key_path": key_file}),
        ("envelope bad key", m.build_envelope, (manifest(6),), {"key_pem": "not a key"}),
        ("envelope missing key file", m.build_envelope, (manifest(6),), {"key_path": d / "missing.pem"}),
        ("envelope both keys", m.build_envelope, (manifest(6),), {"key_pem": p256, "key_path": key_file}),
        ("envelope bad manifest", m.build_envelope, ('{"version": 1}',), {"key_pem": p256}),
        ("render vars file", m.render_template, (template,), {"vars_file": vars_file}),
        ("render json vars", m.render_template, (template,),
         {"variables_json": '{"version": 3, "seq": 1, "components": ["01"], "fetches": [7]}'}),
        ("render undefined", m.render_template, (template,), {"variables_json": '{"version": 1}'}),
        ("render bad vars json", m.render_template, (template,), {"variables_json": "[1"}),
        ("render vars not object", m.render_template, (template,), {"variables_json": "[1]"}),
        ("render syntax error", m.render_template, (broken_template,), {"vars_file": vars_file}),
        ("render missing template", m.render_template, (d / "missing.j2",), {}),
        # The command line in-process: every thread writes the same output files (replaced
        # atomically, so a reader never sees a partial one) and prints its lines.
        ("cli signed", m.run_cli, (["mervel", str(manifest_file), "-k", str(key_file), "-o", str(d / "out")],), {}),
        ("cli render only", m.run_cli,
         (["mervel", "--template", str(template), "--vars-file", str(vars_file), "--var", "seq=4", "--render-only",
           "-o", str(d / "out")],), {}),
        ("cli usage error", m.run_cli, (["mervel", "--render-only"],), {}),
        ("cli missing file", m.run_cli, (["mervel", str(d / "missing.json"), "-o", str(d / "out")],), {}),
    ]
    return mix


def outcome(function, args, kwargs):
    try:
        return ("ok", function(*args, **kwargs))
    except Exception as error:  # every failure is part of the expected outcome
        return ("error", type(error), str(error))


def test_threads_agree_with_a_single_thread(calls):
    expected = {name: outcome(f, a, k) for name, f, a, k in calls}

    # The mix holds what it claims: successes that peers can read, and each kind of failure.
    ok = {name: result[1] for name, result in expected.items() if result[0] == "ok"}
    assert [ok.pop(name) for name in ("cli signed", "cli render only", "cli usage error", "cli missing file")] == [
        0, 0, 2, 1]
    assert set(ok) == {"encode", "encode other", "envelope unsigned", "envelope p256", "envelope p384 file",
                       "render vars file", "render json vars"}
    for name in ("encode", "encode other"):
        assert isinstance(cbor2.loads(ok[name]), bytes)
    for name in ("envelope unsigned", "envelope p256", "envelope p384 file"):
        assert cbor2.loads(ok[name]).tag == 107
    failures = {result[1] for result in expected.values() if result[0] == "error"}
    assert failures == {_mervel.ManifestError, _mervel.SigningError, _mervel.TemplateError, ValueError}
    out = pathlib.Path(next(call[2][0][-1] for call in calls if call[0] == "cli signed"))
    written = {path.name: path.read_bytes() for path in out.iterdir()}
    assert sorted(written) == ["m.cbor", "manifest.json"]
    assert cbor2.loads(written["m.cbor"]).tag == 107

    mismatches = []
    counts = [0] * THREADS
    start = threading.Barrier(THREADS)
    deadline = [0.0]

    def worker(index):
        start.wait()
        if index == 0:
            deadline[0] = time.monotonic() + SECONDS
        while not deadline[0]:
            time.sleep(0.001)
        step = 0
        while time.monotonic() < deadline[0]:
            # Each thread walks the mix from its own offset, so different calls overlap.
            name, function, args, kwargs = calls[(index + step) % len(calls)]
            step += 1
            result = outcome(function, args, kwargs)
            if result != expected[name]:
                mismatches.append((index, name, result))
            counts[index] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert mismatches == []
    assert {path.name: path.read_bytes() for path in out.iterdir()} == written  # no temporary file left either
    assert min(counts) >= len(calls), counts  # every thread went through the whole mix at least once
