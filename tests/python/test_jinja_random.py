"""Random templates rendered by our engine and by Python's jinja2 (told our deliberate differences,
jinja_oracle.py) must agree: the same text, or a failure in both.

The templates come from the grammar of jinja_generator.py, one seeded generator per run, rendered
through one long-lived tests/jinja_batch_tool process. A disagreement is shrunk by the reducer and
reported as a small template; once fixed, it joins tests/jinja/differential_cases.json, which every
run replays first.

    MERVEL_JINJA_SEED      the seed (default 1)
    MERVEL_JINJA_SECONDS   how long to generate (default 40; CI runs the default)
    MERVEL_JINJA_COUNT     at most this many templates (default 1,000,000)

Longer or other runs, by hand: python3 tests/python/jinja_generator.py --seed 7 --seeds 20 --count 5000
"""
import json
import os
import time

import pytest

from conftest import REPO
from jinja_generator import compare, run

CASES_FILE = REPO / "tests" / "jinja" / "differential_cases.json"
CASES = json.loads(CASES_FILE.read_text(encoding="utf-8"))


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_found_divergence_stays_fixed(engine, case):
    kind, ours, theirs = compare(engine, case["template"], case["vars"])
    assert kind is None, f"ours {ours!r}, jinja2 {theirs!r}"
    assert ours[0] == case["expect"], f"ours {ours!r}, jinja2 {theirs!r}"


def test_random_templates_render_as_jinja2_does(engine):
    seed = int(os.environ.get("MERVEL_JINJA_SEED", "1"))
    seconds = float(os.environ.get("MERVEL_JINJA_SECONDS", "40"))
    count = int(os.environ.get("MERVEL_JINJA_COUNT", "1000000"))
    start = time.monotonic()
    done, mismatches = run(engine, seed, count, deadline=start + seconds, clock=time.monotonic)
    print(f"seed {seed}: {done} templates in {time.monotonic() - start:.0f} s")
    assert done > 0
    report = "\n".join(f"{kind}: {source!r}\n  vars {json.dumps(variables, ensure_ascii=False)}\n"
                       f"  ours {ours!r}\n  jinja2 {theirs!r}"
                       for kind, source, variables, ours, theirs in mismatches)
    assert not mismatches, f"{len(mismatches)} of {done} templates (seed {seed}) disagree:\n{report}"
