"""Differential test of the template engine against Python's jinja2.

Every folder tests/jinja/cases/<name>/ holds template.j2 and vars.json, and optionally
expected_error.txt. Our engine renders through the test tool mervel_render_tool; jinja2 renders the
same folder with strict undefined values, no autoescaping and the final line break dropped. jinja2
is told our rules where the two engines differ on purpose: printing (true/false/none, lists and maps
written JSON-like with null inside, floats as repr, also for `~`, `string`, `join` and `pprint`),
compact sorted `tojson` with our JSON writer's float form, and `a.b` on a map finding the member
before a method of that name. Everything else must match byte for byte.

A folder with expected_error.txt must fail in both engines; ours must print exactly that message.

The undeclared-variable analysis is compared with jinja2.meta.find_undeclared_variables, adjusted
for the two ways ours reports more: the global functions (range, dict, ...) count as undeclared
when read, and so do varargs and kwargs, and self inside a macro or call block.
"""
import contextlib
import json
import math
import pathlib

import jinja2
import jinja2.runtime
import pytest
from jinja2 import meta, nodes
from jinja2.filters import make_attrgetter

from conftest import find_program, run
from jinja_printing import our_str

CASES_DIR = pathlib.Path(__file__).resolve().parents[1] / "jinja" / "cases"
CASES = sorted(p.name for p in CASES_DIR.iterdir() if (p / "template.j2").exists())

GLOBAL_FUNCTIONS = {"range", "dict", "namespace", "cycler", "joiner", "lipsum"}


# ---- our printing rules, for the jinja2 side ----------------------------------------------------

def json_float(x: float) -> str:
    """Our JSON writer's float: shortest digits, decimal when 1e-5 <= |x| < 1e16, else d.ddde-7."""
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    text = repr(abs(x))
    mantissa, _, exponent = text.partition("e")
    point = mantissa.find(".")
    digits = mantissa.replace(".", "").lstrip("0")
    # Decimal exponent of the first significant digit.
    if exponent:
        first = int(exponent) + (point - 1 if point >= 0 else len(mantissa) - 1)
    else:
        int_part = mantissa[:point] if point >= 0 else mantissa
        if int_part.strip("0"):
            first = len(int_part.lstrip("0")) - 1
        else:
            frac = mantissa[point + 1:]
            first = -(len(frac) - len(frac.lstrip("0")) + 1)
    digits = digits.rstrip("0") or "0"
    sign = "-" if x < 0 else ""
    if 1e-5 <= abs(x) < 1e16:
        if first >= 0:
            whole = digits[: first + 1].ljust(first + 1, "0")
            frac = digits[first + 1:] or "0"
        else:
            whole = "0"
            frac = "0" * (-first - 1) + digits
        return f"{sign}{whole}.{frac}"
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{mant}e{first}"


def to_json(value, indent=None, level=0) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, float):
        return json_float(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, dict):
        items = [(json.dumps(str(k), ensure_ascii=False), v) for k, v in sorted(value.items())]
        parts = [f"{k}:{' ' if indent is not None else ''}{to_json(v, indent, level + 1)}" for k, v in items]
        return wrap_json("{", "}", parts, indent, level)
    parts = [to_json(v, indent, level + 1) for v in value]
    return wrap_json("[", "]", parts, indent, level)


def wrap_json(open_, close, parts, indent, level) -> str:
    if not parts:
        return open_ + close
    if indent is None:
        return open_ + ",".join(parts) + close
    inner = "\n" + " " * (indent * (level + 1))
    return open_ + inner + ("," + inner).join(parts) + "\n" + " " * (indent * level) + close


def our_join(seq):
    return "".join(our_str(v) for v in seq)


@jinja2.pass_environment
def filter_join(environment, value, d="", attribute=None):
    if attribute is not None:
        value = map(make_attrgetter(environment, attribute), value)
    return d.join(our_str(v) for v in value)


def filter_tojson(value, indent=None):
    return to_json(value, indent)


def concat_as_const(self, eval_ctx=None):
    eval_ctx = nodes.get_eval_context(self, eval_ctx)
    return our_join(x.as_const(eval_ctx) for x in self.nodes)


@contextlib.contextmanager
def our_concatenation():
    """`~` joins with our printing: compiled templates bind these names when they are compiled, and
    the compiler folds constant joins with Concat.as_const."""
    saved = jinja2.runtime.str_join, jinja2.runtime.markup_join, nodes.Concat.as_const
    jinja2.runtime.str_join = jinja2.runtime.markup_join = our_join
    nodes.Concat.as_const = concat_as_const
    try:
        yield
    finally:
        jinja2.runtime.str_join, jinja2.runtime.markup_join, nodes.Concat.as_const = saved


class OurEnvironment(jinja2.Environment):
    def getattr(self, obj, attribute):
        """`a.b` on a map: the member wins over a method of that name."""
        if isinstance(obj, dict) and attribute in obj:
            return obj[attribute]
        return super().getattr(obj, attribute)


def jinja2_render(source: str, variables: dict) -> str:
    env = OurEnvironment(undefined=jinja2.StrictUndefined, keep_trailing_newline=False,
                         autoescape=False, finalize=our_str)
    env.filters.update(string=our_str, pprint=our_str, join=filter_join, tojson=filter_tojson)
    with our_concatenation():
        template = env.from_string(source)
    return template.render(variables)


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
        with pytest.raises(Exception):
            jinja2_render(source, variables)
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
