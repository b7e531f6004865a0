"""Floats printed by the template engine, against jinja2 (Python's repr).

The engine writes floats of the decimal range (1e-4 <= |x| < 1e16, and zero) in fixed form and the
others in scientific form, so the cases crowd around the edges of the two forms and of every power
of ten, besides random bit patterns and integers beyond 2^53 where doubles are sparse.
"""
import math
import random
import struct

import pytest

from jinja_oracle import jinja2_render

TEMPLATE = "{% for x in xs %}{{ x }} {{ [x] }} {{ x|round(2) }}\n{% endfor %}"


def around(x):
    """x and its neighbouring doubles."""
    return [math.nextafter(x, -math.inf), x, math.nextafter(x, math.inf)]


def float_cases():
    rng = random.Random(20261213)
    cases = [0.0, -0.0, 0.1, 0.5, 1.5, 2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 54, 1e16 - 2, 5e-324, 1.7976931348623157e308]
    for exponent in range(-8, 19):
        cases += around(10.0 ** exponent)
        cases += around(-9.5 * 10.0 ** exponent)
    for _ in range(3000):
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(x):
            cases.append(x)
        cases.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-6, 17))
        cases.append(round(rng.uniform(-1e6, 1e6), rng.randint(0, 6)))
        cases.append(float(rng.randint(2 ** 53, 2 ** 60)))
    return cases


def test_floats_print_as_jinja2_prints_them(engine):
    cases = float_cases()
    variables = {"xs": cases}
    status, ours = engine.render(TEMPLATE, variables)
    assert status == "ok", ours
    theirs = jinja2_render(TEMPLATE, variables)
    ours_lines, their_lines = ours.split("\n"), theirs.split("\n")
    assert len(ours_lines) == len(cases) + 1
    different = [(x, a, b) for x, a, b in zip(cases, ours_lines, their_lines) if a != b]
    assert different == [], different[:10]


def rounding_cases():
    """(x, places) pairs for round(): values on and next to the halfway points of every precision
    up to 22 places and past it, where x * 10^places carries a rounding error, and random ones."""
    rng = random.Random(20261214)
    cases = [(-0.04, 1), (-0.5, 0), (0.5, 0), (1.5, 0), (2.5, 0), (2.675, 2), (1e300, 5), (0.0, 3), (-0.0, 3),
             (5e-324, 22), (123.456, 30), (2.0 ** 52 + 0.5, 0), (4503599627370495.5, 0), (1e15 + 0.3, 1)]
    for places in range(0, 24):
        for _ in range(60):
            whole = rng.randint(-10 ** rng.randint(1, 15), 10 ** rng.randint(1, 15))
            half = (whole + 0.5) / 10.0 ** places
            cases += [(x, places) for x in around(half)]
            cases.append((rng.uniform(-1, 1) * 10.0 ** rng.randint(-8, 16), places))
    return cases


def test_round_matches_jinja2(engine):
    cases = rounding_cases()
    template = "{% for x, n in cases %}{{ x|round(n) }}\n{% endfor %}"
    variables = {"cases": cases}
    status, ours = engine.render(template, variables)
    assert status == "ok", ours
    theirs = jinja2_render(template, variables)
    different = [(case, a, b) for case, a, b in zip(cases, ours.split("\n"), theirs.split("\n")) if a != b]
    assert different == [], different[:10]
