"""Template rendering: our engine against Python's jinja2, measured in the same run.

A manifest-like template loops over 10,000 components and runs filters on each (upper, lower,
truncate, join, default, title, round, select, length, format, int), then sums, maps and uniques
over the whole list. Each run compiles the template and renders it: ours in process through
build/.../bench/template_render_bench, jinja2 with Environment(undefined=StrictUndefined). Both
outputs must be identical. Prints the median and best seconds of each and their ratio.

    MERVEL_BUILD_DIR=build/dev python3 bench/template_render_bench.py [--components N] [--runs R]

(The build needs -DMERVEL_BUILD_BENCH=ON.)
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import jinja2

TEMPLATE = """{
  "components": [
{%- for c in components %}
    {"name": "{{ c.name | upper }}", "id": {{ c.id }}, "size": {{ c.size | int }},
     "digest": "{{ c.digest | lower | truncate(16, true, '') }}", "tags": "{{ c.tags | join(',') }}",
     "vendor": "{{ c.vendor | default('none') | title }}", "slot": {{ loop.index0 % 4 }},
     "offset": {{ (c.offset / 1024) | round(1) }}, "checks": {{ c.checks | select('odd') | list | length }},
     "label": "{{ '%s-%05d' | format(c.kind, c.id) }}"
     {%- if c.flags.signed %}, "signed": true{% endif %}}{{ "," if not loop.last }}
{%- endfor %}
  ],
  "total": {{ components | sum(attribute='size') }},
  "kinds": "{{ components | map(attribute='kind') | unique | join(',') }}"
}
"""


def variables(n: int) -> dict:
    return {
        "components": [
            {
                "name": f"component-{i}",
                "id": i,
                "size": 1000 + i,
                "digest": f"{i * 2654435761:064X}",
                "tags": ["boot", "app", str(i % 7)],
                "offset": i * 4096 + 300,
                "checks": [i, i + 1, i + 2, i + 3],
                "kind": ["firmware", "config", "Data"][i % 3],
                "flags": {"signed": i % 2 == 0},
                **({"vendor": "acme corp"} if i % 5 else {}),
            }
            for i in range(n)
        ]
    }


def jinja2_runs(ctx: dict, runs: int):
    seconds, output = [], None
    for _ in range(runs):
        start = time.perf_counter()
        env = jinja2.Environment(undefined=jinja2.StrictUndefined)
        output = env.from_string(TEMPLATE).render(ctx)
        seconds.append(time.perf_counter() - start)
    return seconds, output


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--components", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3, help="runs per block")
    parser.add_argument("--rounds", type=int, default=4, help="blocks of each engine, taking turns")
    args = parser.parse_args()
    build = os.environ.get("MERVEL_BUILD_DIR")
    if not build:
        sys.exit("MERVEL_BUILD_DIR must name the CMake build directory (configured with -DMERVEL_BUILD_BENCH=ON)")
    program = pathlib.Path(build) / "bench" / "template_render_bench"
    if not program.exists():
        sys.exit(f"{program} is missing: build with -DMERVEL_BUILD_BENCH=ON")

    ctx = variables(args.components)
    ours, theirs = [], []
    with tempfile.TemporaryDirectory() as tmp:
        template_path = pathlib.Path(tmp) / "bench.j2"
        vars_path = pathlib.Path(tmp) / "vars.json"
        out_path = pathlib.Path(tmp) / "ours.json"
        template_path.write_text(TEMPLATE, encoding="utf-8")
        vars_path.write_text(json.dumps(ctx, sort_keys=True), encoding="utf-8")
        # Blocks of runs take turns, so that a change in the machine's load hits both engines.
        for _ in range(args.rounds):
            result = subprocess.run([program, template_path, vars_path, str(args.runs), out_path],
                                    capture_output=True, text=True, check=True)
            ours += json.loads(result.stdout)["seconds"]
            seconds, their_output = jinja2_runs(ctx, args.runs)
            theirs += seconds
        ours_output = out_path.read_text(encoding="utf-8")

    if ours_output != their_output:
        sys.exit("the two engines rendered different text; the comparison would be meaningless")
    json.loads(ours_output)  # the output is the JSON it claims to be

    print(f"template: {args.components} components, {len(ours_output)} bytes of output, "
          f"{args.runs * args.rounds} runs each")
    print(f"{'':8} {'median s':>10} {'best s':>10}")
    for name, seconds in (("mervel", ours), ("jinja2", theirs)):
        print(f"{name:8} {statistics.median(seconds):10.4f} {min(seconds):10.4f}")
    print(f"ratio (jinja2 / mervel): median {statistics.median(theirs) / statistics.median(ours):.1f}x, "
          f"best {min(theirs) / min(ours):.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
