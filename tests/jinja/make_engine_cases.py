"""Writes engine_render_cases.json: each case's expected output is what Python's jinja2 renders
(strict undefined, our printing rules applied through `finalize`), so that the C++ engine test
compares against the reference implementation's answers. Re-run after editing CASES:
    python3 tests/jinja/make_engine_cases.py
"""
import json
import pathlib
import sys

import jinja2

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from jinja_printing import our_str  # noqa: E402

CASES = [
    # literals and printing
    ("{{ 1 }} {{ -1 }} {{ 1_000 }} {{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1.5 }} {{ 2.0 }} {{ 1e3 }}", {}),
    ("{{ 'a' 'b' \"c\" }} {{ 'it''s' }} {{ 'x\\ty' }} {{ '\\u00e9\\x41' }}", {}),
    ("{{ [1, 2,] }} {{ (1, 2,) }} {{ {'a': 1,} }} {{ [] }} {{ {} }} {{ () }}", {}),
    ("{{ true }} {{ True }} {{ false }} {{ none }} {{ None }}", {}),
    ("{{ [1, 'a', true, none, 1.5, [2], {'k': 'v'}] }}", {}),
    ("{{ {'b': 1, 'a': 2} }} {{ m }} {{ m.z }}", {"m": {"z": [1, {"y": None}], "a": "q\"t"}}),
    ("{{ 1e16 }} {{ 1.5e-07 }} {{ 0.1 + 0.2 }} {{ 0.0001 }} {{ 0.00001 }} {{ 123456789012345.6 }} {{ -0.0 }}", {}),
    ("{{ big }} {{ neg }} {{ big - 1 }} {{ neg + 1 }}", {"big": 18446744073709551615, "neg": -9223372036854775808}),
    # arithmetic
    ("{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 / 2 }} {{ 6 / 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }}", {}),
    ("{{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 2 ** -1 }} {{ 2 ** 10 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 1 + 1.5 }}", {}),
    ("{{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ 2 * 'x' }} {{ [1] + [2] }} {{ [0] * 3 }} {{ 1 ~ 2 ~ 'x' }}", {}),
    ("{{ true + 1 }} {{ 3 - true }} {{ 10 - 2 - 3 }} {{ 2 * 3 % 4 }} {{ 1 - -1 }} {{ +3 }} {{ --3 }}", {}),
    ("{{ '%s-%d' % ('a', 3) }} {{ '%05.2f' % 3.14159 }} {{ '%(x)s!' % {'x': 1} }} {{ '%x' % 255 }} {{ '100%%' % () }}", {}),
    ("{{ '%05d|%-6s|%x|%.3e|%20.4f|%+d|%d' % (-3, 'ab', 255, 12345.678, 3.14159, 5, 18446744073709551615) }}", {}),
    # `%` and the format filter are one formatting: %u, %c, '*' widths, long precisions (%r and %a
    # quote strings as lists print them, and none prints as none: our printing rules, not Python's)
    ("{{ '%u|%c|%c|%*d|%-*d|%.*f|%#o|%#X' % (7, 65, 'z', 4, 7, 3, 1, 2, 3.14159, 8, 255) }}", {}),
    ("{{ '%.30f' % 0.1 }} {{ '%.12d' % -42 }} {{ '%8.3s|' % 'abcdef' }} {{ '%(b)s-%(a)05.1f' % {'a': 2.25, 'b': [1]} }}", {}),
    ("{{ '%u|%c'|format(7, 66) }} {{ '%(x)s'|format(x=1.5) }} {{ '%s' % 'one' }} {{ '%s|%s' % ([1, 2], 3) }}", {}),
    # comparisons and logic
    ("{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 2 >= 2 }} {{ 1 != 2 }}", {}),
    ("{{ 1 in [1, 2] }} {{ 3 not in [1, 2] }} {{ 'b' in 'abc' }} {{ 'k' in {'k': 1} }} {{ not 1 in [1] }}", {}),
    ("{{ 0 or 'x' }} {{ 1 and 'y' }} {{ none or [] }} {{ not 0 }} {{ '' or 0 or 'z' }} {{ true and false or 3 }}", {}),
    ("{{ 'y' if x else 'n' }} {{ 'y' if not x else 'n' }} [{{ 'y' if x == 2 }}] {{ 1 if 0 else 2 if 0 else 3 }}", {"x": 1}),
    # attribute and item access, slices
    ("{{ d.a }} {{ d['a'] }} {{ d.l.1 }} {{ d.l[-1] }} {{ d['l'][0] }} {{ d.n.m }}", {"d": {"a": 1, "l": [1, 2, 3], "n": {"m": "deep"}}}),
    ("{{ s[0] }} {{ s[-1] }} {{ s[1:3] }} {{ s[::-1] }} {{ s[:2] }} {{ s[2:] }} {{ xs[::2] }} {{ xs[-2:] }} {{ xs[5:] }}", {"s": "h\u00e9llo", "xs": [1, 2, 3, 4, 5]}),
    # statements
    ("{% if a %}A{% elif b %}B{% else %}C{% endif %}|{% if not a and not b %}none{% endif %}", {"a": 0, "b": 1}),
    ("{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% endfor %}", {"xs": ["a", "b", "c"]}),
    ("{% for x in xs if x > 1 %}{{ x }}/{{ loop.length }}{{ ',' if not loop.last }}{% else %}empty{% endfor %}", {"xs": [1, 2, 3]}),
    ("{% for x in xs if x > 5 %}{{ x }}{% else %}empty{% endfor %}", {"xs": [1, 2, 3]}),
    ("{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for k in d %}{{ k }}{% endfor %}", {"d": {"b": 2, "a": 1}}),
    ("{% for a, b in [(1, 2), (3, 4)] %}{{ a + b }}{% endfor %} {% for c in 'ab' %}{{ c }}.{% endfor %}", {}),
    ("{% for x in [1, 2, 3] %}{{ loop.previtem if not loop.first else '-' }}{{ x }}{{ loop.nextitem if not loop.last else '-' }} {% endfor %}", {}),
    ("{% for x in [1, 1, 2, 2, 3] %}{% if loop.changed(x) %}{{ x }}{% endif %}{{ loop.cycle('a', 'b') }}{% endfor %}", {}),
    ("{% for row in [[1, 2], [3]] %}{% for c in row %}{{ loop.depth }}{{ c }}{% endfor %}|{% endfor %}", {}),
    ("{% for n in tree recursive %}{{ n.name }}{% if n.kids %}({{ loop(n.kids) }}){% endif %}{{ loop.depth }}{% endfor %}",
     {"tree": [{"name": "a", "kids": [{"name": "b", "kids": [{"name": "c", "kids": []}]}, {"name": "d", "kids": []}]}, {"name": "e", "kids": []}]}),
    ("{% set x = 1 %}{% for i in [1, 2] %}{% set x = i * 10 %}{{ x }}{% endfor %}{{ x }}", {}),
    ("{% set name = 'inner' %}{{ name }}", {"name": "outer"}),
    ("{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set t = 3, 4 %}{{ t }}", {}),
    ("{% set ns = namespace(n=0) %}{% for i in [1, 2, 3] %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}", {}),
    ("{% set block | upper %}hello {{ who }}{% endset %}[{{ block }}]", {"who": "you"}),
    ("{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{% with x = x + 1 %}{{ x }}{% endwith %}{{ x }}", {"x": 5}),
    ("{% filter upper %}abc {{ x }}{% endfilter %}", {"x": "d"}),
    ("{% block title %}T{{ 1 + 1 }}{% endblock %}|{{ self.title() }}", {}),
    ("{% raw %}{{ not parsed }}{% endraw %} {%- raw -%}  {% x %}  {%- endraw %}", {}),
    ("{# comment #}a{#- strip -#}   b {{- ' c ' -}} d {%- if true -%}  e  {%- endif %}", {}),
    ("a\n{% if true %}\nb\n{% endif %}\nc\n", {}),
    ("line\r\nbreaks\rhere\n\n", {}),
    # macros
    ("{% macro m(a, b=2, c='x') %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(1) }} {{ m(1, 3) }} {{ m(c='z', a=0) }}", {}),
    ("{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, k=3) }}", {"varargs": 0, "kwargs": 0}),
    ("{% macro f(n) %}{{ n }}{% if n > 0 %},{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(3) }}", {}),
    ("{% macro outer() %}<{{ inner() }}>{% endmacro %}{% macro inner() %}i{% endmacro %}{{ outer() }}", {}),
    ("{% macro w(t) %}[{{ t }}:{{ caller() }}]{% endmacro %}{% call w('x') %}body{% endcall %}", {}),
    ("{% macro each(xs) %}{% for x in xs %}{{ caller(x, loop.index) }}{% endfor %}{% endmacro %}{% call(v, i) each([5, 6]) %}{{ i }}={{ v }};{% endcall %}", {}),
    ("{% macro m(a) %}{{ a }}{% endmacro %}{{ m(*[7]) }}{{ m(**{'a': 8}) }}{{ m.name }}", {}),
    # tests
    ("{{ x is defined }} {{ y is defined }} {{ y is undefined }} {{ x is not defined }} {{ none is none }}", {"x": 1, "y": None}),
    ("{{ (x if false) is defined }}[{{ x if false }}]{% for i in (x if false) %}never{% endfor %}{{ not (x if false) }}", {"x": 1}),
    # scoping of loops and sets
    ("{% for i in [1] %}{% set inner = 2 %}{% endfor %}{{ inner }}", {"inner": 0}),
    ("{% if true %}{% set y = 1 %}{% endif %}{{ y }}", {}),
    ("{{ 'abc'.upper() }} {{ d.get('a') }} {{ d.get('z', 'dflt') }} {{ d.keys()|list }}", {"d": {"a": 1}}),
]

# Cases that need the built-in filters, tests, globals or methods (the C++ test skips them while the
# placeholder tables are linked).
BUILTIN_MARKERS = ["namespace(", "| upper", "filter upper", "'abc'.upper()", ".items()", "is defined", "is none",
                   "is undefined"]

ERRORS = [
    # (template, vars): jinja2 must fail too; the C++ test asserts our exact message in its own table
    ("{{ x }}", {}),
    ("{{ d.missing }}", {"d": {}}),
    ("{{ 1 / 0 }}", {}),
    ("{{ 1 // 0 }}", {}),
    ("{{ 1 % 0 }}", {}),
    ("{% for x in 3 %}{% endfor %}", {}),
    ("{% for i in [1] %}{{ loop.previtem }}{% endfor %}", {}),
    ("{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}", {}),
    ("{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", {}),
    ("{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", {}),
    ("{{ 1() }}", {}),
    ("{% set d = {} %}{% set d.a = 1 %}", {}),
    ("{{ 'a' < 1 }}", {}),
    ("{{ 'a' - 1 }}", {}),
    ("{% if x %}{% endif %}", {}),
    ("{% for i in x %}{% endfor %}", {}),
    ("{{ [1][5] }}", {}),
    ("{% include 'other.j2' %}", {}),
]


def environment():
    env = jinja2.Environment(undefined=jinja2.StrictUndefined, finalize=our_str)
    return env


def by_name(v):
    # Context maps from JSON iterate in name order, as the engine receives them.
    if isinstance(v, dict):
        return {k: by_name(x) for k, x in sorted(v.items())}
    if isinstance(v, list):
        return [by_name(x) for x in v]
    return v


def render(template, variables):
    env = environment()
    ctx = by_name(variables)
    return env.from_string(template).render(**ctx)


def main():
    cases = []
    for template, variables in CASES:
        try:
            output = render(template, variables)
        except Exception as e:
            raise SystemExit(f"jinja2 fails on {template!r}: {e}")
        builtins = any(m in template for m in BUILTIN_MARKERS)
        cases.append({"template": template, "vars": variables, "output": output, "builtins": builtins})
    errors = []
    for template, variables in ERRORS:
        try:
            render(template, variables)
        except Exception:
            errors.append({"template": template, "vars": variables})
            continue
        raise SystemExit(f"jinja2 renders {template!r} without error")
    out = pathlib.Path(__file__).with_name("engine_render_cases.json")
    out.write_text(json.dumps({"render": cases, "errors": errors}, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
