"""The divergences from Jinja2 that differential testing found, one table row each, rendered by our
engine (tests/jinja_batch_tool) and by Python's jinja2 (jinja_oracle.py): the same text, or a
failure in both."""
import pytest

from jinja_generator import reference, verdict

GROUPS = {"items": [{"k": "a", "v": 1}, {"k": "b", "v": 2}, {"k": "a", "v": 3}]}

CASES = [
    # groupby items are namedtuples: .grouper and .list, indexes 0 and 1, printed as a tuple
    ('[{% for g in items|groupby("k") %}{{ g.grouper|tojson }}{{ "," if not loop.last }}{% endfor %}]', GROUPS),
    ('{{ items|groupby("k")|map(attribute="grouper")|join(",") }} {{ items|groupby("k")|map(attribute="list")|list }}', GROUPS),
    ('{% for g in items|groupby("k") %}{{ g.list|length }}{{ g[0] }}{{ g.1|map(attribute="v")|list }}{{ g }};{% endfor %}', GROUPS),
    ('{% for key, group in items|groupby("k") %}{{ key }}={{ group|length }}{% endfor %} {{ (items|groupby("k"))[0] == ("a", [items[0], items[2]]) }}', GROUPS),
    ('{{ (items|groupby("k"))[0] == ["a", [items[0], items[2]]] }} {{ items|groupby("k")|first|length }}', GROUPS),
    # `loop` in an inner loop's else block (and if filter) is the outer loop
    ('[{% for a in [1, 2] %}{% for b in [] %}{% else %}{{ loop.index }}{% endfor %}{{ "," if not loop.last }}{% endfor %}]', {}),
    ('{% for a in [1, 2] %}{% for b in [5, 6] if loop.index > 1 %}{{ b }}{% endfor %}{% endfor %}', {}),
    ('{% for b in [] %}{% else %}{% set x = 1 %}{% endfor %}{{ x }}', {}),
    # Unicode whitespace in whitespace control and inside tags
    ('[1,\u00a0{{- 2 }}]', {}),
    ('{{\u00a0x\u3000}}|{%\u2003if x\u00a0%}y{% endif %}', {"x": 1}),
    ('{{ 1 +}}', {}),
    # case mapping and case-insensitive comparison beyond ASCII
    ('{{ "tiếng việt ǆ"|upper }} {{ "ƁƎ Ա Ǆ"|lower }} {{ "ß"|capitalize }}', {}),
    ('{{ ["Éa", "éb", "ÉC"]|sort|join }} {{ ["Ǆ", "ǆ", "ǅ"]|unique|list }} {{ ["ä", "Äb"]|max }} {{ ["Ω", "ω"]|min }}', {}),
    # true division of integers, correctly rounded
    ('[{{ 0 / -2 }}, {{ 9007199254740993 / 7 }}, {{ 1 / 9007199254740993 }}]', {}),
    ('[{{ big / 3 }}, {{ -big / 10 }}, {{ 18446744073709551615 / 18446744073709551614 }}, {{ 7 / 7 }}]', {"big": 18446744073709551615}),
    # round with ceil or floor gives no -0.0
    ('[{{ -0.4|round(method="ceil") }}, {{ -0.0|round(method="floor") }}, {{ -0.04|round(1, "ceil") }}, {{ 2.675|round(2, "floor") }}]', {}),
    ('[{{ 9007199254740993|round(2, "ceil") }}, {{ 5|round(method="floor") }}, {{ -15|round(-1, "ceil") }}]', {}),
    # map(attribute=..., default=...) when a part of the path is missing
    ('{{ [{"x": 1}]|map(attribute="a.b", default="-")|list }} {{ [{"y": [1]}]|map(attribute="x.0", default="ab")|list }}', {}),
    ('{{ [{"a": {"b": 2}}, {"a": 1}]|map(attribute="a.b", default=0)|list }} {{ [[1], []]|map(attribute="0", default="n")|list }}', {}),
    ('{{ [{"a": {"b": 2}}, {"c": 1}]|map(attribute="a.b")|list }}', {}),
    ('{{ [{"k": "x"}, {}]|groupby("k", default="z")|map(attribute="grouper")|list }}', {}),
    # markup with autoescape off
    ('{{ "<"|e|e }} {{ "<"|safe|e }} {{ ("a"|e) is escaped }} {{ "a" is escaped }} {{ ("<"|e) + "<" }} {{ "<" + ("<"|e) }}', {}),
    ('{{ ("<b>"|e) * 2 }} {{ ("%s|%s"|safe) % ("<", "<"|e) }} {{ "<%s>"|safe|format("&") }} {{ ("<"|e) ~ "<" }}', {}),
    ('{{ ("<"|e)|upper is escaped }} {{ ("a"|e)|title is escaped }} {{ ("a"|e)|replace("a", "<") }} {{ ("a"|e).replace("a", "<") }}', {}),
    ('{{ ("a b"|e).split()|map("e")|join("<") }} {{ "<"|tojson|e }} {{ ("<a>"|safe)[1:] ~ ("<a>"|e)[0] is escaped }}', {}),
    ('{{ ("x y z"|safe)|truncate(3, true, "<") }} {{ "<"|forceescape|forceescape }} {{ ("<"|e)|string|e }}', {}),
    ('{{ {"a": "<"|e}|xmlattr }} {{ ("<%s>"|safe)|last|e }} {{ ("<%s>"|safe)|first|e }} {{ ("<"|safe)|list }}', {}),
    ('{{ ("%x"|safe) % 5 }}', {}),
    ('{{ ("%d|%s"|safe) % (5, "&") }}', {}),
    ('{{ ("a"|e) + 1 }}', {}),
    # tuples are not lists: comparisons and operators as in Python; printed like lists
    ('{{ (1, 2) == [1, 2] }} {{ (1, 2) != [1, 2] }} {{ (1, 2) == (1, 2) }} {{ [(1, 2)] == [[1, 2]] }} {{ (1,) + (2,) }}', {}),
    ('{{ (1, "x") + [1] }}', {}),
    ('{{ [1] + (1,) }}', {}),
    ('{{ (1, 2) < [1, 3] }}', {}),
    ('{{ "%s" % [1, 2] }} {{ "%s-%s" % (1, 2) }} {{ ((1, 2)|list) == [1, 2] }} {{ [(1, 2), (1, 2)]|unique|list }}', {}),
    ('{{ ((1, 2) * 2) == (1, 2, 1, 2) }} {{ (1, 2, 3)[1:] == (2, 3) }} {{ {"a": 1}.items()|first == ("a", 1) }}', {}),
    ('{{ "ab".startswith(("x", "a")) }} {{ {"a": 1}.get((1, 2), "t") }} {{ (1, 2) in [(1, 2)] }}', {}),
    ('{{ "ab".startswith(["x", "a"]) }}', {}),
    ('{% macro m() %}{{ varargs == (1, 2) }}{% endmacro %}{{ m(1, 2) }}', {}),
    # tests that only ask the type take an undefined value, as in Jinja2
    ('{{ d.x is none }} {{ d.x is string }} {{ d.x is callable }} {{ d.x is sequence }} {{ (1 if 0) is sequence }}', {"d": {}}),
    ('{{ d.x is odd }}', {"d": {}}),
    ('{{ 1 in [d.x] }}', {"d": {}}),
    # the silent undefined of `a if c` where Jinja2 does more than print it
    ('{{ (1 if 0)|indent }}', {}),
    ('{{ (1 if 0)|int }}', {}),
    ('{{ ("%r" % ((1, 2)[5],)) }}', {}),
]


@pytest.mark.parametrize("template,variables", CASES, ids=[str(i) for i in range(len(CASES))])
def test_renders_as_jinja2_does(engine, template, variables):
    ours = engine.render(template, variables)
    theirs = reference(template, variables)
    assert theirs[0] != "timeout"
    assert verdict(ours, theirs) is None, f"ours {ours!r}, jinja2 {theirs!r}"


# Every character Python counts as whitespace is stripped by `-` on either side of every tag kind;
# characters that only look blank (ZERO WIDTH SPACE, MONGOLIAN VOWEL SEPARATOR) are not.
SPACES = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF and chr(c).isspace()]


@pytest.mark.parametrize("blank", SPACES + ["\u200b", "\u180e", "\ufeff"], ids=lambda c: f"U+{ord(c):04X}")
def test_whitespace_control_strips_what_python_calls_whitespace(engine, blank):
    for template in (f"[1,{blank}{{{{- 2 -}}}}{blank}]", f"[1,{blank}{{%- if true -%}}{blank}2{blank}{{%- endif -%}}{blank}]",
                     f"[1,{blank}{{#- c -#}}{blank}2]", f"[{{{{{blank}1{blank}}}}}]", f"{blank}{{%- raw -%}}{blank}x{{% endraw %}}"):
        ours = engine.render(template, {})
        theirs = reference(template, {})
        assert verdict(ours, theirs) is None, f"{template!r}: ours {ours!r}, jinja2 {theirs!r}"
