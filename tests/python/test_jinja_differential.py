"""Differential test of the template engine against Python's jinja2.

Every folder tests/jinja/cases/<name>/ holds template.j2 and vars.json, and optionally
expected_error.txt. Our engine renders through the test tool mervel_render_tool; jinja2 renders the
same folder with strict undefined values, no autoescaping and the final line break dropped. jinja2
is told our rules where the two engines differ on purpose (jinja_oracle.py: printing, `tojson`, map
members before methods, lists for Jinja2's iterators). Everything else must match byte for byte.

A folder with expected_error.txt must fail in both engines, in the same way (a syntax error, or a
fault while rendering) and on the same line; ours must print exactly that message.

The undeclared-variable analysis is compared with jinja2.meta.find_undeclared_variables, adjusted
for the two ways ours reports more: the global functions (range, dict, ...) count as undeclared
when read, and so do varargs and kwargs, and self inside a macro or call block.
"""
import json
import pathlib
import re
import traceback

import jinja2
import pytest
from jinja2 import meta, nodes

from conftest import find_program, run
from jinja_oracle import compile_template, jinja2_render, json_float, render_compiled

CASES_DIR = pathlib.Path(__file__).resolve().parents[1] / "jinja" / "cases"
CASES = sorted(p.name for p in CASES_DIR.iterdir() if (p / "template.j2").exists())

GLOBAL_FUNCTIONS = {"range", "dict", "namespace", "cycler", "joiner", "lipsum"}


# ---- the undeclared-variable analysis ------------------------------------------------------------

def jinja2_undeclared(source: str) -> list:
    env = jinja2.Environment()
    ast = env.parse(source)
    # jinja2's analysis compiles, which refuses unknown filters and tests; ours leaves those to the
    # render. Give jinja2 stand-ins so that it analyses the names.
    for node in ast.find_all(nodes.Filter):
        env.filters.setdefault(node.name, lambda value, *args, **kwargs: value)
    for node in ast.find_all(nodes.Test):
        env.tests.setdefault(node.name, lambda value, *args, **kwargs: True)
    names = set(meta.find_undeclared_variables(ast))
    assigned = {n.name for n in ast.find_all(nodes.Name) if n.ctx in ("store", "param")}
    assigned |= {m.name for m in ast.find_all(nodes.Macro)}
    for name in ast.find_all(nodes.Name):
        if name.ctx == "load" and name.name not in assigned and name.name in GLOBAL_FUNCTIONS | {"varargs", "kwargs"}:
            names.add(name.name)
    for scope in list(ast.find_all(nodes.Macro)) + list(ast.find_all(nodes.CallBlock)):
        for name in scope.find_all(nodes.Name):
            if name.ctx == "load" and name.name == "self" and "self" not in assigned:
                names.add("self")
    return sorted(names, key=lambda n: n.encode())


# ---- the tests -------------------------------------------------------------------------------------

def jinja2_failure(source: str, variables: dict):
    """How jinja2 fails: ("syntax", line) for a template it cannot compile, ("render", line) for one
    that fails while rendering, the line being that of the template frame the fault came from.
    An unknown filter or test counts as a render fault: jinja2 looks filters up when it compiles,
    our engine when the filter is applied, with the same message and line."""
    try:
        template = compile_template(source)
    except jinja2.TemplateAssertionError as e:
        return ("render", e.lineno)
    except jinja2.TemplateSyntaxError as e:
        return ("syntax", e.lineno)
    try:
        render_compiled(template, variables)
    except Exception as e:  # noqa: BLE001 - which fault it is, is what is compared
        lines = [frame.lineno for frame in traceback.extract_tb(e.__traceback__) if frame.filename == "<template>"]
        return ("render", lines[-1] if lines else None)
    return ("rendered", None)


def render_tool():
    return find_program("tests/mervel_render_tool")


def test_cases_are_present():
    """Guards the parametrised tests below against an empty (mistyped) case folder."""
    assert CASES, f"no case folders with a template.j2 in {CASES_DIR}"


@pytest.mark.parametrize("case", CASES)
def test_render_matches_jinja2(case):
    folder = CASES_DIR / case
    template, vars_path = folder / "template.j2", folder / "vars.json"
    source = template.read_bytes().decode("utf-8")
    variables = json.loads(vars_path.read_text(encoding="utf-8"))
    ours = run([render_tool(), template, vars_path])
    ours_out = ours.stdout.decode("utf-8")
    expected_error = folder / "expected_error.txt"
    if expected_error.exists():
        message = expected_error.read_text(encoding="utf-8").rstrip("\n")
        assert ours.returncode == 1, f"ours rendered {ours_out!r}"
        assert ours_out == f"error: {message}\n"
        compiles = run([render_tool(), "--undeclared", template]).returncode == 0
        ours_kind = "render" if compiles else "syntax"
        ours_line = int(re.match(r"template:(\d+): ", message).group(1))
        assert jinja2_failure(source, variables) == (ours_kind, ours_line)
        return
    assert ours.returncode == 0, ours_out
    assert ours_out == jinja2_render(source, variables)


@pytest.mark.parametrize("case", CASES)
def test_undeclared_matches_jinja2_meta(case):
    template = CASES_DIR / case / "template.j2"
    ours = run([render_tool(), "--undeclared", template])
    ours_out = ours.stdout.decode("utf-8")
    if ours.returncode != 0:
        # A syntax error: jinja2 must reject the template too.
        with pytest.raises(jinja2.TemplateSyntaxError):
            jinja2.Environment().parse(template.read_text(encoding="utf-8"))
        return
    assert ours_out.splitlines() == jinja2_undeclared(template.read_text(encoding="utf-8"))


def test_python_side_float_writer_follows_our_json_rules():
    """The jinja2 side imitates our JSON writer; check the imitation on known texts."""
    cases = {1.0: "1.0", 0.00001: "0.00001", 1e16: "1e16", 1.5e-7: "1.5e-7", 1e-6: "1e-6",
             123.456: "123.456", -2.5: "-2.5", 1.2345e20: "1.2345e20", 0.1: "0.1", 1e15: "1000000000000000.0"}
    assert {k: json_float(k) for k in cases} == cases
