"""Python's jinja2 as the reference for our template engine, told the rules where the two differ on
purpose (each is listed in the README's templates section with its reason):

- printing: true/false/none, lists and maps written JSON-like with null inside, floats as repr, also
  for `~`, `string`, `join`, `pprint`, the arguments of `%` and `format`, and where a filter or test
  takes the text of a value that is not a string (`escape`, `safe`, `upper`, `trim`, `striptags`,
  the `lower` test, ...);
- maps from the variables list their members in name order;
- `tojson`: compact, keys sorted, our JSON writer's float form, no HTML escapes (still markup);
- `a.b` on a map finds the member before a method of that name;
- a negative number literal raised to a power that is not constant is (-2) ** n, not -(2 ** n);
- what Jinja2 gives as a one-shot iterator or view (`map`, `select`, `reject`, `selectattr`,
  `rejectattr`, `unique`, `items`, `batch`, `slice`, `reverse` of a sequence, `range()`, and a map's
  `keys()`, `values()`, `items()`) is a list.

Everything else (markup, tuples, arithmetic, errors) is jinja2's own behaviour, with strict undefined
values, no autoescaping and the final line break dropped.
"""
import contextlib
import json
import math
import operator

import jinja2
import jinja2.compiler
import jinja2.filters
import jinja2.runtime
import markupsafe
from jinja2 import nodes
from jinja2.filters import make_attrgetter

from jinja_printing import our_str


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
        if not math.isfinite(value):
            raise ValueError("Out of range float values are not JSON compliant")
        return json_float(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(str(value), ensure_ascii=False)
    if isinstance(value, dict):
        items = [(json.dumps(str(k), ensure_ascii=False), v) for k, v in sorted(value.items())]
        parts = [f"{k}:{' ' if indent is not None else ''}{to_json(v, indent, level + 1)}" for k, v in items]
        return wrap_json("{", "}", parts, indent, level)
    if isinstance(value, (list, tuple)):
        parts = [to_json(v, indent, level + 1) for v in value]
        return wrap_json("[", "]", parts, indent, level)
    if isinstance(value, jinja2.Undefined):
        str(value)  # strict: raises
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def wrap_json(open_, close, parts, indent, level) -> str:
    if not parts:
        return open_ + close
    if indent is None:
        return open_ + ",".join(parts) + close
    inner = "\n" + (indent if isinstance(indent, str) else " " * (indent * (level + 1)))
    if isinstance(indent, str):
        inner = "\n" + indent * (level + 1)
        outer = "\n" + indent * level
    else:
        outer = "\n" + " " * (indent * level)
    return open_ + inner + ("," + inner).join(parts) + outer + close


def our_join(seq):
    return "".join(our_str(v) for v in seq)


def text_of(value) -> str:
    """The text a filter makes of its input: a string as it is (markup stays markup), anything else
    printed by our rules."""
    return value if isinstance(value, str) else our_str(value)


@jinja2.pass_environment
def filter_join(environment, value, d="", attribute=None):
    if attribute is not None:
        value = map(make_attrgetter(environment, attribute), value)
    return str(d).join(our_str(v) for v in value)


def filter_tojson(value, indent=None):
    return markupsafe.Markup(to_json(value, indent))


def filter_escape(value):
    if hasattr(value, "__html__"):
        return markupsafe.Markup(value.__html__())
    return markupsafe.escape(text_of(value))


def filter_forceescape(value):
    if hasattr(value, "__html__"):
        value = value.__html__()
    return markupsafe.escape(str(text_of(value)))


def filter_safe(value):
    return markupsafe.Markup(text_of(value))


def texted_xmlattr(original):
    """xmlattr writes each value as text: by our printing rules."""
    def wrapper(eval_ctx, d, autospace=True):
        if isinstance(d, dict):
            d = {k: v if isinstance(v, str) or v is None or isinstance(v, jinja2.Undefined) else our_str(v)
                 for k, v in d.items()}
        return original(eval_ctx, d, autospace)
    wrapper.jinja_pass_arg = original.jinja_pass_arg
    return wrapper


def texted_urlencode(original):
    """urlencode writes the values of a map or of (key, value) pairs as text: by our printing rules."""
    def text(v):
        return v if isinstance(v, (str, jinja2.Undefined)) else our_str(v)

    def wrapper(value):
        if isinstance(value, dict):
            value = {text(k): text(v) for k, v in value.items()}
        elif isinstance(value, (list, tuple)):
            value = [tuple(text(x) for x in item) if isinstance(item, (list, tuple)) else item for item in value]
        elif not isinstance(value, (str, jinja2.Undefined)):
            value = our_str(value)
        return original(value)
    return wrapper


class Printed:
    """A `format` argument that is no string or number: %s writes it by our printing rules, and it
    converts to a number as the value does."""

    def __init__(self, value):
        self.value = value

    def __str__(self):
        return our_str(self.value)

    def __repr__(self):
        return our_str([self.value])[1:-1]

    def __int__(self):
        return int(self.value)

    def __float__(self):
        return float(self.value)

    def __index__(self):
        return operator.index(self.value)


def printed(value):
    if isinstance(value, (str, int, float, jinja2.Undefined)) and not isinstance(value, bool):
        return value
    return Printed(value)


def texted_format(original):
    def wrapper(value, *args, **kwargs):
        if not isinstance(value, (str, jinja2.Undefined)):
            value = our_str(value)
        return original(value, *(printed(a) for a in args), **{k: printed(v) for k, v in kwargs.items()})
    return wrapper


def filter_string(value):
    return text_of(value)


def listed(original):
    """A filter whose iterator result becomes a list."""
    def wrapper(*args, **kwargs):
        result = original(*args, **kwargs)
        return result if isinstance(result, (str, list)) else list(result)
    for attribute in ("jinja_pass_arg",):
        if hasattr(original, attribute):
            setattr(wrapper, attribute, getattr(original, attribute))
    return wrapper


def texted(original, scalars_only=False):
    """A filter that takes the text of its input: a value that is not a string is printed by our
    rules first (jinja2 would write Python's str() of it). With `scalars_only`, containers are left
    as they are (urlencode reads their items)."""
    position = 1 if getattr(original, "jinja_pass_arg", None) is not None else 0

    def wrapper(*args, **kwargs):
        value = args[position]
        if not isinstance(value, (str, jinja2.Undefined)) and not (scalars_only and isinstance(value, (list, tuple, dict))):
            args = args[:position] + (our_str(value),) + args[position + 1:]
        return original(*args, **kwargs)
    if hasattr(original, "jinja_pass_arg"):
        wrapper.jinja_pass_arg = original.jinja_pass_arg
    return wrapper


def test_texted(original):
    def wrapper(value, *args, **kwargs):
        return original(text_of(value) if not isinstance(value, jinja2.Undefined) else value, *args, **kwargs)
    return wrapper


def by_name(value):
    """Maps from JSON variables list their members in name order in our engine."""
    if isinstance(value, dict):
        return {k: by_name(v) for k, v in sorted(value.items())}
    if isinstance(value, list):
        return [by_name(v) for v in value]
    return value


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


class OurCodeGenerator(jinja2.compiler.CodeGenerator):
    """A negative constant is written in brackets: jinja2 writes `-2 ** n` into its Python code as
    is, which Python reads as -(2 ** n), while its own grammar (and `-2 ** 2`, folded to 4) means
    (-2) ** n, as our engine computes it."""

    def visit_Const(self, node, frame):
        value = node.as_const(frame.eval_ctx)
        if isinstance(value, (int, float)) and not isinstance(value, bool) and math.copysign(1, value) < 0:
            self.write(f"({value!r})")
            return
        super().visit_Const(node, frame)


class MapMethod:
    """A map's keys(), values() or items() giving a list."""

    def __init__(self, mapping, name):
        self.mapping, self.name = mapping, name

    def __call__(self):
        return list(getattr(self.mapping, self.name)())


class OurEnvironment(jinja2.Environment):
    code_generator_class = OurCodeGenerator
    # Not a sandbox: this only routes the `%` operator through call_binop (and calls through call),
    # so that its arguments print by our rules, also in expressions of constants.
    sandboxed = True
    intercepted_binops = frozenset(["%"])
    intercepted_unops = frozenset()

    def call_binop(self, context, operator, left, right):
        if isinstance(left, str):
            if isinstance(right, tuple):
                right = tuple(printed(x) for x in right)
            elif isinstance(right, dict) and "%(" in left:
                right = {k: printed(v) for k, v in right.items()}
            else:
                right = printed(right)
        return left % right

    def call(__self, __context, __obj, *args, **kwargs):  # noqa: N805 - jinja2's own signature
        return __context.call(__obj, *args, **kwargs)

    def getattr(self, obj, attribute):
        """`a.b` on a map: the member wins over a method of that name; keys(), values() and items()
        give lists."""
        if isinstance(obj, dict):
            if attribute in obj:
                return obj[attribute]
            if attribute in ("keys", "values", "items"):
                return MapMethod(obj, attribute)
        return super().getattr(obj, attribute)

    def getitem(self, obj, argument):
        if isinstance(obj, dict) and isinstance(argument, str) and argument not in obj and \
                argument in ("keys", "values", "items"):
            return MapMethod(obj, argument)
        return super().getitem(obj, argument)


def make_environment() -> jinja2.Environment:
    env = OurEnvironment(undefined=jinja2.StrictUndefined, keep_trailing_newline=False,
                         autoescape=False, finalize=our_str)
    env.filters.update(string=filter_string, pprint=our_str, join=filter_join, tojson=filter_tojson,
                       escape=filter_escape, e=filter_escape, forceescape=filter_forceescape, safe=filter_safe)
    for name in ("map", "select", "reject", "selectattr", "rejectattr", "unique", "items", "batch", "slice",
                 "reverse"):
        env.filters[name] = listed(env.filters[name])
    env.globals["range"] = lambda *args: list(range(*args))
    env.filters["format"] = texted_format(env.filters["format"])
    for name in ("upper", "lower", "title", "capitalize", "trim", "center", "replace", "truncate", "wordwrap",
                 "wordcount", "indent", "striptags"):
        env.filters[name] = texted(env.filters[name])
    env.filters["urlencode"] = texted_urlencode(env.filters["urlencode"])
    env.filters["xmlattr"] = texted_xmlattr(env.filters["xmlattr"])
    for name in ("lower", "upper"):
        env.tests[name] = test_texted(env.tests[name])
    return env


ENVIRONMENT = make_environment()


def compile_template(source: str) -> jinja2.Template:
    with our_concatenation():
        return ENVIRONMENT.from_string(source)


def render_compiled(template: jinja2.Template, variables: dict) -> str:
    with our_concatenation():
        return template.render(by_name(variables))


def jinja2_render(source: str, variables: dict) -> str:
    return render_compiled(compile_template(source), variables)
