"""How our template engine prints values, for telling Python's jinja2 our printing rules: true,
false and none at the top level; inside lists and maps null, strings JSON-quoted, maps, lists and
tuples written JSON-like; floats as Python's repr; a namespace as <Namespace {...}>."""
import json

import jinja2
import jinja2.utils


def our_str(value, top=True) -> str:
    """How our engine prints a value."""
    if isinstance(value, jinja2.Undefined):
        text = str(value)  # strict: raises
        return text if top else "null"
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
    if isinstance(value, jinja2.utils.Namespace):
        return "<Namespace " + our_str(dict(value._Namespace__attrs)) + ">"
    return str(value)
