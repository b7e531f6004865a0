"""The expected outputs in tests/jinja/engine_render_cases.json (which the C++ engine test checks
our engine against) are Python jinja2's own answers: re-render every case with jinja2 and compare,
so that the file cannot drift from the reference or be edited by hand; the error cases must fail in
jinja2 too."""
import importlib.util
import json

import pytest

from conftest import REPO

CASES_FILE = REPO / "tests" / "jinja" / "engine_render_cases.json"


def generator():
    spec = importlib.util.spec_from_file_location("make_engine_cases", REPO / "tests" / "jinja" / "make_engine_cases.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CASES = json.loads(CASES_FILE.read_text())
GEN = generator()


@pytest.mark.parametrize("case", CASES["render"], ids=lambda c: c["template"][:40])
def test_expected_output_is_jinja2s(case):
    assert GEN.render(case["template"], case["vars"]) == case["output"]


@pytest.mark.parametrize("case", CASES["errors"], ids=lambda c: c["template"][:40])
def test_error_case_fails_in_jinja2(case):
    with pytest.raises(Exception):
        GEN.render(case["template"], case["vars"])


def test_file_lists_every_case_of_the_generator():
    assert [c["template"] for c in CASES["render"]] == [t for t, _ in GEN.CASES]
    assert [c["template"] for c in CASES["errors"]] == [t for t, _ in GEN.ERRORS]
