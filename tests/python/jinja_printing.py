"""How our template engine prints values, for telling Python's jinja2 our printing rules: true,
false and none at the top level; inside lists and maps null, strings JSON-quoted, maps and lists
written JSON-like; floats as Python's repr."""
import json

import jinja2


def our_str(value, top=True) -> str:
    """How our engine prints a value."""
    if isinstance(value, jinja2.Undefined):
        return str(value)  # strict: raises
    if value is None:
        return "none" if top else "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return str(value) if top else json.dumps(str(value), ensure_ascii=False)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, dict):
        return "{" + ", ".join(f"{json.dumps(str(k), ensure_ascii=False)}: {our_str(v, False)}"
                               for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple, range)) or hasattr(value, "__next__"):
        return "[" + ", ".join(our_str(v, False) for v in value) + "]"
    return str(value)
