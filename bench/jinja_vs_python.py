"""Compares the template engine with Python's jinja2 on the same template and variables, measured
in the same run: a manifest-like template looping over 10,000 components. Prints the fastest
compile+render of each (the run least disturbed by other load) and the ratio. Usage:
    MERVEL_BUILD_DIR=build/dev python3 bench/jinja_vs_python.py [--filters]
--filters uses a template with built-in filters (needs the filter tables linked).
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import jinja2

PLAIN = """{
  "manifest-version": 1,
  "components": [
{%- for c in components %}
    {"name": "{{ c.name }}", "id": {{ c.id }}, "size": {{ c.size * 2 }}, "digest": "{{ c.digest }}",
     "slot": {{ loop.index0 % 4 }}, "offset": {{ c.offset + loop.index }}{% if c.flags.signed %}, "signed": true{% endif %}}
     {{- "," if not loop.last }}
{%- endfor %}
  ]
}
"""

FILTERS = """{
  "components": [
{%- for c in components %}
    {"name": {{ c.name | upper | tojson }}, "size": {{ c.size | int }}, "digest": "{{ c.digest | lower }}",
     "tags": "{{ c.tags | join(',') }}", "vendor": "{{ c.vendor | default('none') }}"}
     {{- "," if not loop.last }}
{%- endfor %}
  ]
}
"""


def variables(n):
    return {
        "components": [
            {
                "name": f"component-{i}",
                "id": i,
                "size": 1000 + i,
                "digest": f"{i:064x}",
                "offset": i * 4096,
                "flags": {"signed": i % 2 == 0},
                "tags": ["a", "b", str(i)],
                "vendor": "acme",
            }
            for i in range(n)
        ]
    }


def python_seconds(template, ctx, repeat):
    """The fastest of `repeat` compile+render runs, each in a fresh environment (no cache)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        env = jinja2.Environment(undefined=jinja2.StrictUndefined)
        out = env.from_string(template).render(**ctx)
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    build = os.environ.get("MERVEL_BUILD_DIR")
    if not build:
        raise SystemExit("set MERVEL_BUILD_DIR to the CMake build directory")
    tool = pathlib.Path(build) / "tests" / "jinja_render_timed"
    template = FILTERS if "--filters" in sys.argv else PLAIN
    ctx = variables(10_000)
    repeat = 15
    with tempfile.TemporaryDirectory() as tmp:
        tpath = pathlib.Path(tmp) / "t.j2"
        vpath = pathlib.Path(tmp) / "v.json"
        tpath.write_text(template)
        vpath.write_text(json.dumps(ctx))
        run = subprocess.run([str(tool), str(tpath), str(vpath), str(repeat)], capture_output=True, text=True, check=True)
        ours = float(run.stderr.strip())
        py, py_out = python_seconds(template, ctx, repeat)
    same = json.loads(run.stdout) == json.loads(py_out)
    print(f"mervel jinja: {ours * 1000:.2f} ms per compile+render")
    print(f"python jinja2: {py * 1000:.2f} ms per compile+render")
    print(f"ratio: {py / ours:.1f}x faster; same JSON: {same}")


if __name__ == "__main__":
    main()
