"""Random templates for the differential test of the template engine against Python's jinja2: a
generator from a grammar, a runner that renders many templates in one process of our engine, the
comparison, and a reducer that shrinks a template on which the two engines disagree.

The grammar knows the types of the variables in scope, so most expressions are well typed: ints,
floats, strings (markup among them), booleans, lists, tuples, maps, and anything. Statements are
text (with Unicode whitespace), print tags, if/elif/else, for (with an if filter, else, `loop`,
unpacking, nesting), set (plain, tuple, block with filters, namespace attributes), with, macros with
defaults and calls, call blocks with caller(), filter blocks, and comments, each tag with or without
whitespace control.

A template is a tree of Node objects; the reducer replaces a node by one of its smaller stand-ins
(a binary operation by an operand, a filter by its input, an if by its body, a list of statements
by a shorter one, ...) as long as the two engines still disagree in the same way, then drops
variables the template no longer needs.
"""
import json
import os
import random
import signal
import subprocess
import contextlib
import warnings

import jinja2

from jinja_oracle import compile_template, render_compiled


# ---- the tree --------------------------------------------------------------------------------------

class Node:
    """Text made of strings and child nodes, with smaller stand-ins for the reducer."""

    __slots__ = ("parts", "shrinks")

    def __init__(self, *parts, shrinks=()):
        self.parts = list(parts)
        self.shrinks = list(shrinks)

    def text(self):
        return "".join(p if isinstance(p, str) else p.text() for p in self.parts)

    def __str__(self):
        return self.text()


class Seq(Node):
    """A list of statements: the reducer may drop any of them."""

    def __init__(self, items):
        super().__init__(*items)


def n(*parts, shrinks=()):
    return Node(*parts, shrinks=shrinks)


# ---- values --------------------------------------------------------------------------------------

STRINGS = ["", "a", "abc", "Hello World", "<b>&'\"", "ß", "ǆ ǅ Ǆ", "ΑΣ ΟΔΟΣ", "ﬁx", "İstanbul", "tiếng việt",
           " pad ", "\u00a0x\u2003", "a-b (c) [d]", "x_y z", "ŉ", "1.5", "42", "-3", "a,b,,c",
           "foo bar baz qux", "Ǳ", "straße", "ΣΑΣ", "a\tb\nc", "\u2028x\u0085", "<a>b</a>", "&amp;", "%s"]
INTS = [0, 1, 2, 3, -1, -2, 5, 7, 10, 17, 100, -7, 9007199254740993, 255]
FLOATS = [0.0, -0.0, 0.5, 1.5, -2.5, 2.675, 1e16, 1.5e-07, 0.1, -0.4, 3.14159, 100.0, 1e300]
WHITESPACE = ["", " ", "\n", "  \n  ", "\t", "\u00a0", "\u3000", "\u2028", "\x1c", "\u0085", "\u2003", " \u00a0\n"]
TEXTS = ["x", ",", "[", "]", "a b", "-", "ab\n", "é"]


def py_literal(value):
    """A template literal for a Python value."""
    if value is None:
        return "none"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError(value)
        text = repr(value)
        return text
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False).replace("{", "\\u007b").replace("}", "\\u007d")
    if isinstance(value, tuple):
        return "(" + ", ".join(py_literal(v) for v in value) + ("," if len(value) == 1 else "") + ")"
    if isinstance(value, list):
        return "[" + ", ".join(py_literal(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{py_literal(k)}: {py_literal(v)}" for k, v in value.items()) + "}"
    raise TypeError(value)


# ---- the generator -------------------------------------------------------------------------------

T_INT, T_FLOAT, T_STR, T_BOOL, T_LIST, T_TUPLE, T_MAP, T_ANY, T_RECORDS, T_STRS = (
    "int", "float", "str", "bool", "list", "tuple", "map", "any", "records", "strs")


class Generator:
    def __init__(self, rng: random.Random):
        self.rng = rng
        self.scopes = []
        self.loop_depth = 0
        self.macros = []
        self.counter = 0
        self.in_macro = False

    # -- helpers

    def pick(self, seq):
        return self.rng.choice(seq)

    def chance(self, p):
        return self.rng.random() < p

    def fresh(self, prefix="v"):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def names_of(self, type_):
        out = []
        for scope in self.scopes:
            out.extend(name for name, t in scope.items() if t == type_)
        return out

    def declare(self, name, type_):
        self.scopes[-1][name] = type_

    # -- variables

    def variables(self):
        rng = self.rng
        records = [{"k": self.pick(["a", "b", "B", "c"]), "v": self.pick(INTS[:8]),
                    "o": {"p": self.pick(STRINGS[:6])}} for _ in range(rng.randint(0, 4))]
        for r in records:
            if self.chance(0.2):
                del r["o"]
        variables = {
            "n": self.pick(INTS[:12]), "m": self.pick(INTS[:8]), "big": self.pick([9007199254740993, 2 ** 63 - 1, 3]),
            "f": self.pick(FLOATS), "s": self.pick(STRINGS), "t": self.pick(STRINGS), "b": self.pick([True, False]),
            "z": None,
            "xs": [self.pick(INTS[:10]) for _ in range(rng.randint(0, 5))],
            "ws": [self.pick(STRINGS) for _ in range(rng.randint(0, 4))],
            "fs": [self.pick(FLOATS[:8]) for _ in range(rng.randint(0, 3))],
            "ms": records,
            "d": {k: self.pick(INTS[:6]) for k in rng.sample(["a", "b", "c", "items", "k"], rng.randint(0, 4))},
            "nested": {"l": [[1, 2], [3]], "m": {"x": {"y": self.pick(STRINGS)}}},
        }
        types = {"n": T_INT, "m": T_INT, "big": T_INT, "f": T_FLOAT, "s": T_STR, "t": T_STR, "b": T_BOOL,
                 "z": T_ANY, "xs": T_LIST, "ws": T_STRS, "fs": T_LIST, "ms": T_RECORDS, "d": T_MAP,
                 "nested": T_MAP}
        return variables, types

    # -- expressions

    def expr(self, type_, depth):
        if depth <= 0 or self.chance(0.25):
            return self.leaf(type_)
        makers = {
            T_INT: self.int_expr, T_FLOAT: self.float_expr, T_STR: self.str_expr, T_BOOL: self.bool_expr,
            T_LIST: self.list_expr, T_TUPLE: self.tuple_expr, T_MAP: self.map_expr, T_ANY: self.any_expr,
            T_RECORDS: lambda d: self.leaf(T_RECORDS), T_STRS: self.strs_expr,
        }
        return makers[type_](depth - 1)

    def leaf(self, type_):
        names = self.names_of(type_)
        if names and self.chance(0.6):
            return n(self.pick(names))
        if type_ == T_INT:
            return n(py_literal(self.pick(INTS)))
        if type_ == T_FLOAT:
            return n(py_literal(self.pick(FLOATS)))
        if type_ == T_STR:
            return n(py_literal(self.pick(STRINGS)))
        if type_ == T_BOOL:
            return n(self.pick(["true", "false"]))
        if type_ == T_LIST:
            return n(py_literal([self.pick(INTS[:8]) for _ in range(self.rng.randint(0, 3))]))
        if type_ == T_TUPLE:
            return n(py_literal(tuple(self.pick(INTS[:8]) for _ in range(self.rng.randint(1, 3)))))
        if type_ == T_STRS:
            return n(py_literal([self.pick(STRINGS) for _ in range(self.rng.randint(0, 3))]))
        if type_ == T_MAP:
            return n(py_literal({k: self.pick(INTS[:5]) for k in self.rng.sample(["a", "b", "c"], self.rng.randint(0, 3))}))
        if type_ == T_RECORDS:
            return n("ms")
        return self.leaf(self.pick([T_INT, T_FLOAT, T_STR, T_BOOL, T_LIST, T_TUPLE, T_MAP]) if self.chance(0.9) else T_ANY) \
            if type_ == T_ANY and self.chance(0.95) else n("none")

    def binop(self, left, op, right):
        node = n("(", left, f" {op} ", right, ")", shrinks=[left, right])
        return node

    def filt(self, input_node, name, args=""):
        return n(input_node, f"|{name}{args}", shrinks=[input_node])

    def int_expr(self, d):
        r = self.rng.randrange(16)
        if r == 0:
            return self.binop(self.expr(T_INT, d), self.pick(["+", "-", "*", "//", "%"]), self.expr(T_INT, d))
        if r == 1:
            return self.filt(self.expr(self.pick([T_STR, T_LIST, T_MAP, T_STRS, T_TUPLE]), d), self.pick(["length", "count"]))
        if r == 2:
            return self.filt(self.expr(self.pick([T_STR, T_FLOAT]), d), "int", self.pick(["", "(7)", "(base=16)"]))
        if r == 3:
            return self.filt(self.expr(T_INT, d), "abs")
        if r == 4:
            return self.filt(self.expr(T_LIST, d), self.pick(["sum", "first", "last", "min", "max"]))
        if r == 5 and self.loop_depth:
            return n("loop." + self.pick(["index", "index0", "revindex", "length", "depth"]))
        if r == 6:
            return n("-", self.expr(T_INT, d))
        if r == 7:
            return self.binop(self.expr(T_INT, d), "**", n(str(self.rng.randint(0, 3))))
        if r == 8:
            return self.filt(self.expr(T_STR, d), "wordcount")
        if r == 9:
            return n("(", self.expr(T_INT, d), " if ", self.expr(T_BOOL, d), " else ", self.expr(T_INT, d), ")")
        if r == 10:
            return n("ms|map(attribute=", self.pick(['"v"', '"o.p"', '"x"']), ")|", self.pick(["list|length", "select|list|length"]))
        if r == 11:
            return self.filt(self.expr(T_RECORDS, d), "sum", '(attribute="v")')
        if r == 12:
            return n("(", self.expr(T_LIST, d), ")[", str(self.rng.randint(-2, 2)), "]")
        if r == 13:
            return self.filt(self.expr(T_INT, d), "round", self.pick(["", "(-1)", '(1, "floor")']))
        return self.leaf(T_INT)

    def float_expr(self, d):
        r = self.rng.randrange(9)
        if r == 0:
            return self.binop(self.expr(self.pick([T_INT, T_FLOAT]), d), "/", self.expr(self.pick([T_INT, T_FLOAT]), d))
        if r == 1:
            return self.binop(self.expr(T_FLOAT, d), self.pick(["+", "-", "*", "//", "%", "**"]), self.expr(self.pick([T_INT, T_FLOAT]), d))
        if r == 2:
            return self.filt(self.expr(self.pick([T_STR, T_INT, T_FLOAT]), d), "float")
        if r == 3:
            return self.filt(self.expr(self.pick([T_FLOAT, T_INT]), d), "round",
                             self.pick(["", "(1)", "(2)", '(method="ceil")', '(method="floor")', '(1, "ceil")',
                                        '(0, "floor")', "(-1)", '(-1, "ceil")']))
        if r == 4:
            return self.filt(self.expr(T_FLOAT, d), "abs")
        if r == 5:
            return n("-", self.expr(T_FLOAT, d))
        if r == 6:
            return self.filt(n("fs"), self.pick(["sum", "max", "min", "first"]))
        return self.leaf(T_FLOAT)

    def str_expr(self, d):
        r = self.rng.randrange(34)
        if r == 0:
            return self.binop(self.expr(T_STR, d), "~", self.expr(T_ANY, d))
        if r == 1:
            return self.binop(self.expr(T_STR, d), "+", self.expr(T_STR, d))
        if r < 10:
            name = self.pick(["upper", "lower", "title", "capitalize", "trim", "e", "safe", "forceescape", "striptags",
                              "urlencode", "string", "reverse", "escape", "lower|upper", "tojson", "pprint"])
            return self.filt(self.expr(self.pick([T_STR, T_STR, T_STR, T_ANY]), d), name)
        if r == 10:
            return self.filt(self.expr(T_STR, d), "center", f"({self.rng.randint(0, 12)})")
        if r == 11:
            return self.filt(self.expr(T_STR, d), "replace",
                             f"({py_literal(self.pick(['a', ' ', '<', 'ß', '']))}, {py_literal(self.pick(['<', 'X', '', '&']))})")
        if r == 12:
            return self.filt(self.expr(T_STR, d), "truncate",
                             self.pick(["(5)", "(9, true)", "(6, end='<')", "(3, leeway=0)", "(5, false, '…', 1)"]))
        if r == 13:
            return self.filt(self.expr(T_STR, d), "wordwrap", self.pick(["(5)", "(3, true, '|')", "(4, false)"]))
        if r == 14:
            return self.filt(self.expr(T_STR, d), "indent", self.pick(["", "(2)", "(2, true)", "('> ', true, true)"]))
        if r == 15:
            fmt = self.pick(['"%s-%s"', '"%d|%5.1f"', '"%(a)s"', '"<%s>"', '"%r %s"', '"%x"'])
            # Only strings and numbers: a boolean, none or a container prints by our rules, which
            # Python's % operator cannot be told.
            args = {'"%s-%s"': "(" + str(self.expr(self.pick([T_INT, T_FLOAT, T_STR]), d)) + ", " + str(self.expr(T_STR, d)) + ")",
                    '"%d|%5.1f"': "(" + str(self.expr(T_INT, d)) + ", " + str(self.expr(T_FLOAT, d)) + ")",
                    '"%(a)s"': "{'a': " + str(self.expr(T_STR, d)) + "}",
                    '"<%s>"': str(self.expr(self.pick([T_STR, T_INT, T_TUPLE]), d)),
                    '"%r %s"': "(" + str(self.expr(T_INT, d)) + ", " + str(self.expr(T_STR, d)) + ")",
                    '"%x"': str(self.expr(T_INT, d))}[fmt]
            base = n(fmt) if self.chance(0.5) else n(fmt, "|safe")
            return n("(", base, " % ", args, ")", shrinks=[base])
        if r == 16:
            return self.filt(self.expr(self.pick([T_LIST, T_STRS, T_TUPLE]), d), "join", self.pick(["", '(", ")', "('<')"]))
        if r == 17:
            return n("(", self.expr(T_STR, d), ").", self.pick(["upper()", "lower()", "title()", "capitalize()", "strip()",
                                                      "replace('a', '<')", "lstrip()", "rstrip('x ')"]))
        if r == 18:
            return n("(", self.expr(T_STR, d), ")", self.pick(["[1:3]", "[::-1]", "[0]", "[-1]", "[:2]"]))
        if r == 19:
            return self.binop(self.expr(T_STR, d), "*", n(str(self.rng.randint(0, 3))))
        if r == 20:
            return self.filt(self.expr(self.pick([T_STR, T_STRS]), d), self.pick(["first", "last"]))
        if r == 21:
            return n("(", self.expr(T_STR, d), " if ", self.expr(T_BOOL, d), ")")
        if r == 22:
            return self.filt(n("d.missing"), "default", "(" + str(self.expr(T_STR, d)) + ")")
        if r == 23:
            return self.filt(self.expr(T_ANY, d), "tojson", self.pick(["", "(2)"]))
        if r == 24:
            return n(self.expr(T_STRS, d), "|", self.pick(["sort", "unique", "sort(case_sensitive=true)", "sort(reverse=true)"]),
                     "|join(',')")
        if r == 25:
            return n(self.expr(T_STRS, d), "|", self.pick(["min", "max"]), self.pick(["", "(case_sensitive=true)"]))
        if r == 26:
            return self.filt(self.expr(T_STR, d), "format", "(" + str(self.expr(self.pick([T_INT, T_STR, T_FLOAT]), d)) + ")")
        if r == 27:
            return n("{%s}" % "", self.expr(T_MAP, d), "|xmlattr") if False else \
                self.filt(n("{'a': ", self.expr(T_STR, d), ", 'b': none}"), "xmlattr")
        if r == 28 and self.macros:
            name, params = self.pick(self.macros)
            args = ", ".join(str(self.expr(T_ANY, d)) for _ in range(self.rng.randint(0, len(params))))
            return n(f"{name}({args})")
        if r == 29:
            return n("ms|groupby(", self.pick(['"k"', '"o.p"', '"k", case_sensitive=true']), ")|map(attribute=",
                     self.pick(['"grouper"', '"list"', '"0"']), ")|join(';')")
        if r == 30:
            return n("(", self.expr(T_STR, d), ").split(", self.pick(["", "','", "' '", "none, 1"]), ")|join('|')")
        return self.leaf(T_STR)

    def bool_expr(self, d):
        r = self.rng.randrange(10)
        if r == 0:
            t = self.pick([T_INT, T_FLOAT, T_STR, T_LIST, T_TUPLE])
            t2 = t if self.chance(0.8) else self.pick([T_INT, T_FLOAT, T_STR, T_LIST, T_TUPLE])
            return self.binop(self.expr(t, d), self.pick(["==", "!=", "<", "<=", ">", ">="]), self.expr(t2, d))
        if r == 1:
            return n("(", self.expr(T_ANY, d), " is ", self.pick(["not ", ""]),
                     self.pick(["defined", "none", "string", "number", "integer", "float", "escaped", "sequence",
                                "mapping", "iterable", "lower", "upper", "odd", "even", "divisibleby 3", "true",
                                "false", "boolean", "callable", "eq 1", "in [1, 2]", "sameas none"]), ")")
        if r == 2:
            return self.binop(self.expr(self.pick([T_STR, T_INT]), d), self.pick(["in", "not in"]),
                              self.expr(self.pick([T_STR, T_LIST, T_MAP, T_TUPLE]), d))
        if r == 3:
            return n("not ", self.expr(T_BOOL, d))
        if r == 4:
            return self.binop(self.expr(T_BOOL, d), self.pick(["and", "or"]), self.expr(T_ANY, d))
        if r == 5:
            return n("(", self.expr(T_STR, d), ").", self.pick(["startswith", "endswith"]), "(",
                     self.pick(["'a'", "('a', 'H')", "['a']", "''"]), ")")
        if r == 6:
            return self.binop(self.expr(T_TUPLE, d), self.pick(["==", "!="]), self.expr(T_LIST, d))
        return self.leaf(T_BOOL)

    def list_expr(self, d):
        r = self.rng.randrange(16)
        if r == 0:
            return self.binop(self.expr(T_LIST, d), "+", self.expr(self.pick([T_LIST, T_LIST, T_TUPLE]), d))
        if r == 1:
            return self.filt(self.expr(T_LIST, d), "sort", self.pick(["", "(reverse=true)"]))
        if r == 2:
            return self.filt(self.expr(T_LIST, d), self.pick(["unique", "reverse", "list", "batch(2)", "slice(2)",
                                                              "batch(2, 0)", "select('odd')", "reject('even')",
                                                              "map('abs')", "map('string')", "select"]))
        if r == 3:
            return n("range(", str(self.rng.randint(0, 4)), ")")
        if r == 4:
            return n("(", self.expr(T_LIST, d), ")", self.pick(["[1:]", "[::2]", "[:-1]"]))
        if r == 5:
            return self.filt(self.expr(T_MAP, d), self.pick(["dictsort", "items", "list", "dictsort(by='value')"]))
        if r == 6:
            return n("(", self.expr(T_MAP, d), ")", self.pick([".items()", ".keys()", ".values()"]))
        if r == 7:
            return self.binop(self.expr(T_LIST, d), "*", n(str(self.rng.randint(0, 3))))
        if r == 8:
            return n("ms|groupby(", self.pick(['"k"', '"v"']), ")")
        if r == 9:
            return n("ms|map(attribute=", self.pick(['"x.y"', '"o.p"', '"o.0"', '"v"']), ", default=",
                     self.pick(['"-"', '"ab"', "none", "0"]), ")")
        if r == 10:
            return n("ms|selectattr(", self.pick(['"v"', '"k", "eq", "a"', '"o"']), ")|map(attribute='k')|list")
        if r == 11:
            return n("[", self.expr(T_ANY, d), ", ", self.expr(T_ANY, d), "]")
        if r == 12:
            return self.filt(self.expr(T_TUPLE, d), "list")
        return self.leaf(T_LIST)

    def tuple_expr(self, d):
        r = self.rng.randrange(5)
        if r == 0:
            return self.binop(self.expr(T_TUPLE, d), "+", self.expr(self.pick([T_TUPLE, T_TUPLE, T_LIST]), d))
        if r == 1:
            return n("(", self.expr(T_ANY, d), ", ", self.expr(T_ANY, d), ")")
        if r == 2:
            return n("(", self.expr(T_TUPLE, d), ")[1:]")
        return self.leaf(T_TUPLE)

    def strs_expr(self, d):
        r = self.rng.randrange(4)
        if r == 0:
            return self.filt(self.expr(T_STRS, d), self.pick(["sort", "unique", "map('upper')", "map('e')", "reverse"]))
        if r == 1:
            return n("(", self.expr(T_STR, d), ").split()")
        return self.leaf(T_STRS)

    def map_expr(self, d):
        r = self.rng.randrange(4)
        if r == 0:
            return n("dict(a=", self.expr(T_ANY, d), ")")
        if r == 1:
            return n("{'a': ", self.expr(T_ANY, d), ", 'b': ", self.expr(T_ANY, d), "}")
        return self.leaf(T_MAP)

    def any_expr(self, d):
        t = self.pick([T_INT, T_FLOAT, T_STR, T_STR, T_BOOL, T_LIST, T_TUPLE, T_MAP, T_STRS])
        r = self.rng.randrange(6)
        if r == 0:
            return n("(", self.expr(T_MAP, d), ").", self.pick(["a", "b", "get('a')", "get('x', 1)"]))
        if r == 1:
            return n("nested", self.pick([".l.0", ".m.x.y", "['l'][1][0]", ".m.x", ".l[0][5]"]))
        if r == 2 and self.loop_depth:
            return n("loop.", self.pick(["first", "last", "previtem", "nextitem", "cycle('a', 'b')", "changed(1)"]))
        return self.expr(t, d)

    # -- statements

    def ws(self):
        return self.pick(WHITESPACE) if self.chance(0.5) else ""

    def open_(self, kind):
        mark = self.pick(["", "", "-", "+"]) if self.chance(0.4) else ""
        if kind == "{{" and mark == "+":
            mark = ""
        return kind + mark + self.pick([" ", " ", "\u00a0", "  "])

    def close(self, kind):
        mark = self.pick(["", "-", "+"]) if self.chance(0.4) else ""
        if kind == "}}" and mark == "+":
            mark = ""
        return self.pick([" ", " ", "\u3000"]) + mark + kind

    def tag(self, body):
        return n(self.open_("{%"), body, self.close("%}"))

    def body(self, depth, count=None):
        count = self.rng.randint(1, 3) if count is None else count
        return Seq([self.stmt(depth) for _ in range(count)])

    def stmt(self, depth):
        r = self.rng.randrange(20) if depth > 0 else self.rng.randrange(6)
        if r < 3:
            return n(self.ws(), self.pick(TEXTS), self.ws())
        if r < 6:
            e = self.expr(self.pick([T_INT, T_FLOAT, T_STR, T_STR, T_BOOL, T_LIST, T_ANY, T_TUPLE, T_MAP]), 3)
            return n(self.ws(), self.open_("{{"), e, self.close("}}"), self.ws())
        if r == 6:
            return n("{#", self.pick(["", "-"]), " c ", self.pick(["", "-", "+"]), "#}", self.ws())
        if r in (7, 8):
            cond = self.expr(T_BOOL, 2)
            self.scopes.append({})
            then = self.body(depth - 1)
            self.scopes.pop()
            parts = [self.tag(n("if ", cond)), then]
            if self.chance(0.3):
                parts += [self.tag(n("elif ", self.expr(T_BOOL, 2))), self.body(depth - 1)]
            else_ = None
            if self.chance(0.5):
                else_ = self.body(depth - 1)
                parts += [self.tag(n("else")), else_]
            parts.append(self.tag(n("endif")))
            return n(*parts, shrinks=[then] + ([else_] if else_ else []))
        if r in (9, 10):
            return self.for_stmt(depth)
        if r == 11:
            name = self.fresh()
            t = self.pick([T_INT, T_STR, T_LIST, T_TUPLE, T_FLOAT, T_MAP])
            e = self.expr(t, 3)
            self.declare(name, t)
            return self.tag(n("set ", name, " = ", e))
        if r == 12:
            a, b = self.fresh(), self.fresh()
            self.declare(a, T_ANY)
            self.declare(b, T_ANY)
            return self.tag(n("set ", a, ", ", b, " = ", self.expr(T_ANY, 2), ", ", self.expr(T_ANY, 2)))
        if r == 13:
            name = self.fresh()
            self.scopes.append({})
            inner = self.body(depth - 1)
            self.scopes.pop()
            self.declare(name, T_STR)
            filters = self.pick(["", "|upper", "|e", "|trim|title", "|replace('x', '<')|e"])
            return n(self.tag(n("set ", name, filters)), inner, self.tag(n("endset")), shrinks=[inner])
        if r == 14:
            name = self.fresh()
            self.scopes.append({name: self.pick([T_INT, T_STR])})
            value = self.expr(self.scopes[-1][name], 2)
            inner = self.body(depth - 1)
            self.scopes.pop()
            return n(self.tag(n("with ", name, " = ", value)), inner, self.tag(n("endwith")), shrinks=[inner])
        if r == 15 and not self.in_macro:
            return self.macro_stmt(depth)
        if r == 16:
            self.scopes.append({})
            inner = self.body(depth - 1)
            self.scopes.pop()
            return n(self.tag(n("filter ", self.pick(["upper", "e", "title", "trim", "capitalize", "center(9)",
                                                    "replace('a', '<')", "indent(2)", "lower|e"]))), inner,
                     self.tag(n("endfilter")), shrinks=[inner])
        if r == 17:
            ns = self.fresh("ns")
            self.declare(ns, T_ANY)
            return n(self.tag(n("set ", ns, " = namespace(c=0)")), self.for_stmt(depth, ns=ns),
                     self.open_("{{"), ns, ".c", self.close("}}"))
        if r == 18:
            return n(self.pick(["{% raw %}", "{%- raw -%}", "{%\u00a0raw\u3000%}"]), self.pick(["{{ x }}", " {% if %} ", "a"]),
                     self.pick(["{% endraw %}", "{%- endraw -%}", "{%+ endraw\u00a0%}"]))
        return n(self.ws(), self.open_("{{"), self.expr(T_STR, 3), self.close("}}"))

    def for_stmt(self, depth, ns=None):
        choice = self.rng.randrange(6)
        self.scopes.append({})
        if choice == 0:
            target, iterable = "k, w", self.pick(["d|dictsort", "d.items()", "d|items", "ms|groupby('k')"])
            self.declare("k", T_ANY)
            self.declare("w", T_ANY)
        elif choice == 1:
            target, iterable = "r", n("ms")
            self.declare("r", T_ANY)
        elif choice == 2:
            target, iterable = "g", n("ms|groupby(", self.pick(['"k"', '"o.p"', '"k", default="-"']), ")")
            self.declare("g", T_ANY)
        elif choice == 3:
            target, iterable = "c", self.expr(T_STR, 1)
            self.declare("c", T_STR)
        else:
            target, iterable = "x", self.expr(self.pick([T_LIST, T_TUPLE, T_STRS]), 2)
            self.declare("x", T_ANY)
        filter_ = n(" if ", self.expr(T_BOOL, 1)) if self.chance(0.2) else ""
        self.loop_depth += 1
        inner = self.body(depth - 1)
        if choice == 2 and self.chance(0.7):
            inner = Seq([n(self.open_("{{"), "g.", self.pick(["grouper", "list|length", "list|map(attribute='v')|list",
                                                              "0", "1"]), self.close("}}")), inner])
        if ns:
            inner = Seq([self.tag(n("set ", ns, ".c = ", ns, ".c + loop.index")), inner])
        self.loop_depth -= 1
        self.scopes.pop()
        parts = [self.tag(n("for ", target, " in ", iterable, filter_)), inner]
        else_ = None
        if self.chance(0.3):
            else_ = self.body(depth - 1)
            parts += [self.tag(n("else")), else_]
        parts.append(self.tag(n("endfor")))
        return n(*parts, shrinks=[inner] + ([else_] if else_ else []))

    def macro_stmt(self, depth):
        name = self.fresh("mk")
        params = self.pick([["a"], ["a", "b"], []])
        defaults = self.chance(0.5)
        signature = ", ".join(p + ("=" + py_literal(self.pick(INTS[:4])) if defaults and i else "") for i, p in enumerate(params))
        self.scopes.append({p: T_ANY for p in params})
        self.in_macro = True
        inner = self.body(depth - 1)
        uses_caller = self.chance(0.4)
        if uses_caller:
            inner = Seq([inner, n("{{ caller() }}")])
        self.in_macro = False
        self.scopes.pop()
        definition = n(self.tag(n("macro ", name, "(", signature, ")")), inner, self.tag(n("endmacro")))
        if uses_caller:
            self.scopes.append({})
            body = self.body(depth - 1)
            self.scopes.pop()
            use = n(self.tag(n("call ", name, "(", ", ".join(str(self.expr(T_ANY, 1)) for _ in params), ")")), body,
                    self.tag(n("endcall")))
        else:
            self.macros.append((name, params))
            use = n(self.open_("{{"), name, "(", ", ".join(str(self.expr(T_ANY, 1)) for _ in params), ")", self.close("}}"))
        return n(definition, use, shrinks=[definition])

    def template(self):
        self.scopes = [{}]
        variables, types = self.variables()
        self.scopes[0].update(types)
        self.scopes.append({})
        root = self.body(3, self.rng.randint(1, 5))
        return root, variables


# ---- running both engines ------------------------------------------------------------------------

class Engine:
    """Our engine, in one long-lived jinja_batch_tool process."""

    def __init__(self, program):
        self.program = str(program)
        self.process = None

    def start(self):
        self.process = subprocess.Popen([self.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def render(self, source, variables):
        if self.process is None or self.process.poll() is not None:
            self.start()
        request = json.dumps({"template": source, "vars": variables}, ensure_ascii=False) + "\n"
        self.process.stdin.write(request.encode("utf-8", "surrogatepass"))
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            self.process = None
            return ("crash", "our engine exited")
        answer = json.loads(line.decode("utf-8", "surrogateescape"))
        if "output" in answer:
            return ("ok", answer["output"])
        return ("error", answer["error"])

    def close(self):
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait(timeout=10)
            self.process = None


class Timeout(Exception):
    pass


@contextlib.contextmanager
def time_limit(seconds):
    def handler(signum, frame):
        raise Timeout()
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def reference(source, variables):
    """jinja2's answer: ("ok", text), ("error", message), or ("timeout" | "folding", message) when
    there is nothing to compare: a render that takes too long, or a failure of jinja2's compiler
    while it evaluates an expression of constants in advance (which fails even in a branch that never
    runs, or writes an infinite result as the undefined name `inf`; ours computes the expression
    when it runs)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # jinja2's generated code may draw SyntaxWarnings
        try:
            with time_limit(2.0):
                template = compile_template(source)
        except Timeout:
            return ("timeout", "")
        except jinja2.TemplateSyntaxError as e:
            return ("error", f"{type(e).__name__}: {e}")
        except Exception as e:  # noqa: BLE001 - constant folding failed
            return ("folding", f"{type(e).__name__}: {e}")
        try:
            with time_limit(2.0):
                return ("ok", render_compiled(template, variables))
        except Timeout:
            return ("timeout", "")
        except RecursionError:
            return ("error", "recursion")
        except NameError as e:  # its compiler wrote a folded constant it cannot write (inf, nan)
            return ("folding", f"{type(e).__name__}: {e}")
        except Exception as e:  # noqa: BLE001 - any failure of jinja2 is a failure to compare
            return ("error", f"{type(e).__name__}: {e}")


def verdict(ours, theirs):
    """None when the engines agree; else a short kind of disagreement (the reducer keeps it)."""
    if theirs[0] in ("timeout", "folding"):
        return None
    if ours[0] == "crash":
        return "crash"
    if ours[0] == "error" and theirs[0] == "error":
        return None
    if ours[0] == "ok" and theirs[0] == "ok":
        return None if ours[1] == theirs[1] else "output"
    if ours[0] == "error":
        if known_limit(ours[1]):
            return None
        return "ours fails"
    return "jinja2 fails"


def known_limit(message):
    """Faults of our bounds (integer range, output size) and of complex numbers, which we do not
    have: deliberate, not compared."""
    return message in ("integer overflow", "result too large", "complex results are not supported") or \
        message.startswith("output exceeds the limit")


def compare(engine, source, variables):
    ours = engine.render(source, variables)
    theirs = reference(source, variables)
    return verdict(ours, theirs), ours, theirs


# ---- the reducer ---------------------------------------------------------------------------------

def reduce(engine, root, variables, kind):
    """Shrinks (root, variables) while compare() keeps giving `kind`."""

    def fails(candidate_root, candidate_vars):
        return compare(engine, candidate_root.text(), candidate_vars)[0] == kind

    def nodes(node, parent=None, index=None):
        yield node, parent, index
        for i, part in enumerate(node.parts):
            if isinstance(part, Node):
                yield from nodes(part, node, i)

    changed = True
    while changed:
        changed = False
        for node, parent, index in list(nodes(root)):
            if parent is None:
                continue
            candidates = list(node.shrinks)
            if isinstance(node, Seq):
                candidates += [Seq(node.parts[:i] + node.parts[i + 1:]) for i in range(len(node.parts))]
            candidates.append(n(""))
            size = len(node.text())
            for candidate in candidates:
                if len(candidate.text()) >= size:
                    continue
                saved = parent.parts[index]
                parent.parts[index] = candidate
                if fails(root, variables):
                    changed = True
                    break
                parent.parts[index] = saved
            if changed:
                break
    for name in list(variables):
        trial = {k: v for k, v in variables.items() if k != name}
        if fails(root, trial):
            variables = trial
    return root.text(), variables


# ---- a run ---------------------------------------------------------------------------------------

def run(engine, seed, count, deadline=None, reduce_mismatches=True, clock=None):
    """Renders `count` templates of `seed` (stopping at `deadline` of `clock`); returns (templates
    run, [(kind, template, variables, ours, theirs)])."""
    rng = random.Random(seed)
    mismatches = []
    done = 0
    for _ in range(count):
        if deadline is not None and clock() > deadline:
            break
        generator = Generator(rng)
        root, variables = generator.template()
        kind, ours, theirs = compare(engine, root.text(), variables)
        done += 1
        if kind is None:
            continue
        source = root.text()
        if reduce_mismatches:
            source, variables = reduce(engine, root, variables, kind)
            _, ours, theirs = compare(engine, source, variables)
        mismatches.append((kind, source, variables, ours, theirs))
    return done, mismatches


def main():
    import argparse
    import pathlib
    import time

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.environ.get("MERVEL_BUILD_DIR", "build/dev") + "/tests/jinja_batch_tool")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seeds", type=int, default=1, help="run this many seeds from --seed on")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--out", type=pathlib.Path, help="write the reduced mismatches here (JSON lines)")
    args = parser.parse_args()
    engine = Engine(pathlib.Path(args.tool))
    total = 0
    found = []
    start = time.monotonic()
    for seed in range(args.seed, args.seed + args.seeds):
        done, mismatches = run(engine, seed, args.count)
        total += done
        found += [(seed,) + m for m in mismatches]
        print(f"seed {seed}: {done} templates, {len(mismatches)} mismatches", flush=True)
    engine.close()
    print(f"{total} templates in {time.monotonic() - start:.0f} s, {len(found)} mismatches")
    for seed, kind, source, variables, ours, theirs in found:
        print(f"--- seed {seed} {kind}\n{source!r}\nvars {json.dumps(variables, ensure_ascii=False)}\n"
              f"ours   {ours!r}\njinja2 {theirs!r}")
    if args.out:
        with args.out.open("w", encoding="utf-8") as f:
            for seed, kind, source, variables, ours, theirs in found:
                f.write(json.dumps({"seed": seed, "kind": kind, "template": source, "vars": variables,
                                    "ours": ours, "jinja2": theirs}, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
