"""Concurrency of `_mervel`: every function releases the interpreter lock for its work, and calls
from several threads give exactly what the same calls give one after another."""
import json
import threading
import time

import pytest

import _mervel
from module_support import MINIMAL, P256_PEM, P384_PEM, TYPICAL, counting_while, large_manifest


def long_calls(tmp_path):
    """One call of each function that takes a while (a large description or template)."""
    text = large_manifest(150_000)
    manifest = tmp_path / "large.json"
    manifest.write_text(text)
    template = tmp_path / "large.j2"
    template.write_text('[{% for item in items %}{"n": {{ item }}, "s": "item"},{% endfor %}0]')
    variables = json.dumps({"items": list(range(150_000))})
    return {
        "encode_manifest": lambda: _mervel.encode_manifest(text),
        "build_envelope": lambda: _mervel.build_envelope(text, key_pem=P256_PEM),
        "render_template": lambda: _mervel.render_template(template, variables),
        "run_cli": lambda: _mervel.run_cli(["mervel", manifest, "-o", tmp_path / "out"]),
    }


@pytest.mark.parametrize("name", ["encode_manifest", "build_envelope", "render_template", "run_cli"])
def test_work_runs_without_the_interpreter_lock(name, tmp_path, capfd):
    call = long_calls(tmp_path)[name]
    # The counting thread's own pace without competition, over a short while.
    baseline, seconds = counting_while(lambda: time.sleep(0.05))
    rate = baseline / seconds
    during, elapsed = counting_while(call)
    assert elapsed > 0.02, f"{name} was too quick ({elapsed:.3f} s) to show anything"
    # Holding the lock, the counter would stand still for the call (a few increments at most at
    # switch points); released, it keeps a good part of its own pace.
    assert during > 0.2 * rate * elapsed, (during, rate, elapsed)


def mixed_calls(tmp_path):
    template = tmp_path / "t.j2"
    template.write_text('{"version": 1, "sequence-number": {{ n }}, '
                        '"suit-common": {"suit-components": [["{{ c }}"]], "suit-shared-sequence": []}}')
    key = tmp_path / "k.pem"
    key.write_text(P384_PEM)
    kinds = [
        lambda i: _mervel.encode_manifest(TYPICAL.replace('"sequence-number": 7', f'"sequence-number": {i}')),
        lambda i: _mervel.build_envelope(MINIMAL),
        lambda i: _mervel.build_envelope(TYPICAL, key_pem=P256_PEM),
        lambda i: _mervel.build_envelope(TYPICAL, key_path=key),
        lambda i: _mervel.encode_manifest('{"version": %d}' % i),
        lambda i: _mervel.build_envelope(MINIMAL, key_pem="key %d" % i),
        lambda i: _mervel.build_envelope(MINIMAL, key_path=tmp_path / f"missing{i}.pem"),
        lambda i: _mervel.build_envelope(MINIMAL, P256_PEM, key),
        lambda i: _mervel.render_template(template, json.dumps({"n": i, "c": "%02x" % (i % 256)})),
        lambda i: _mervel.render_template(template, "[%d]" % i),
        lambda i: _mervel.render_template(template, "{}"),
        lambda i: _mervel.encode_manifest(b"{}"),
    ]
    return [(lambda i=i, kind=kinds[i % len(kinds)]: kind(i)) for i in range(500)]


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:  # noqa: BLE001 - the exception itself is the result compared
        return (type(error), error.args, getattr(error, "__notes__", None))


def test_threads_give_the_sequential_results(tmp_path):
    calls = mixed_calls(tmp_path)
    expected = [outcome(call) for call in calls]
    assert {kind for kind, *_ in expected} == {"ok", _mervel.ManifestError, _mervel.SigningError, ValueError,
                                               _mervel.TemplateError, TypeError}
    results = [None] * 4
    barrier = threading.Barrier(4)

    def worker(index):
        barrier.wait()
        # Each thread walks the calls from a different start, so different kinds overlap.
        order = list(range(len(calls)))
        order = order[index * 125:] + order[:index * 125]
        got = [None] * len(calls)
        for i in order:
            got[i] = outcome(calls[i])
        results[index] = got

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got in results:
        assert got == expected
