#!/usr/bin/env python3
"""The whole benchmark suite in one run: every figure is a ratio to a baseline measured in the same
run on the same machine.

  python3 bench/run.py [--quick] [--report] [--no-build] [--build-dir DIR] [--source DIR]

Builds what it needs (Release, in build/bench of the source tree: the bench programs, `mervel` and
the `_mervel` module, which is loaded from the build directory, not installed), then measures
  1. JSON reading and read+parse+encode throughput (1 MB, 20 MB) against nlohmann::json::parse
     (bench/json_read_bench, bench/manifest_encode_bench) and against Python's orjson.loads and
     json.loads of the same texts;
  2. `_mervel.encode_manifest` / `build_envelope` (unsigned, P-256, P-384) calls/s against a
     pure-Python implementation (bench/python_bench.py: json, cbor2, hashlib, cryptography; the key
     loaded on every call and loaded once), and the C++ signer against OpenSSL's EVP_DigestSign,
     nettle's ecc_ecdsa_sign and cryptography's raw signing rate (bench/sign_bench, python_bench.py);
  3. template rendering against jinja2, a small and a 10,000-item template
     (bench/template_render_bench.py);
  4. `mervel` process wall time against `python3 -c pass` and `/bin/true` (bench/cli_startup.py);
  5. scaling: CPU time and peak RSS of `mervel` for descriptions of 1 KB to 100 MB, and 1 against
     2 threads for the Python functions on calls of 1 ms or more.
The figures with a target are gathered in the report's first table (target_rows), the others follow.
Results go to build/bench/results.json; --report also writes docs/performance.md and
docs/performance-scaling.png (--before FILE adds the figures of an earlier results.json).

The machine may be shared: CPU time is used wherever a figure is about one thread's work, the
compared implementations take turns, and the best of several rounds counts.
"""
import argparse
import json
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
TARGETS = ["json_read_bench", "manifest_encode_bench", "sign_bench", "template_render_bench", "mervel", "_mervel"]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run(command, **kwargs):
    shown = [str(c) if len(str(c)) < 200 else "<script>" for c in command]
    log("$", " ".join(shown))
    return subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True, **kwargs).stdout


def ensure_pip(*modules):
    missing = []
    for module in modules:
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", *missing], check=True)


def build(source, build_dir):
    run(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DMERVEL_BUILD_BENCH=ON",
         "-DMERVEL_BUILD_PYTHON=ON", "-DMERVEL_BUILD_TESTS=OFF"])
    run(["cmake", "--build", build_dir, "-j2", "--target", *TARGETS])


# ---- 1. JSON reading ----------------------------------------------------------------------------

def json_figures(build_dir, env, quick):
    figures = {}
    out = run([build_dir / "bench" / "json_read_bench"])
    for size in ("1 MB", "20 MB"):
        m = re.search(rf"^{size}\s+read\s+mervel::json::read\s+([\d.]+) MB/s\s+nlohmann::json::parse\s+([\d.]+) MB/s",
                      out, re.M)
        figures[f"read {size}"] = {"ours": float(m[1]), "nlohmann": float(m[2])}
    out = run([build_dir / "bench" / "manifest_encode_bench"])
    rows = re.findall(r"^\s*([\d.]+) MB\s+(\d+) B\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)"
                      r"\s+([\d.]+)\s+([\d.]+)", out, re.M)
    for (mb, _, read, parse, encode, full, _ratio, document, _document_ratio), size in zip(rows, ("1 MB", "20 MB")):
        figures[f"encode {size}"] = {"megabytes": float(mb), "read_s": float(read), "parse_s": float(parse),
                                     "encode_s": float(encode), "full_s": float(full),
                                     "document_read_s": float(document)}
    # Python's readers on the same texts, in a child that has orjson.
    with tempfile.TemporaryDirectory() as tmp:
        for program, kind in (("json_read_bench", "read"), ("manifest_encode_bench", "encode")):
            for size, nbytes in (("1 MB", 1_000_000), ("20 MB", 20_000_000)):
                path = pathlib.Path(tmp) / f"{kind}-{nbytes}.json"
                run([build_dir / "bench" / program, "--dump", nbytes, path])
                rounds = 3 if quick else (15 if nbytes < 10_000_000 else 4)
                out = run([sys.executable, "-c", PY_READERS, path, rounds], env=env)
                figures[f"{kind} {size}"].update(json.loads(out))
    return figures


PY_READERS = r"""
import json, sys, time, orjson
text = open(sys.argv[1], 'rb').read()
rounds = int(sys.argv[2])
best = {'orjson': 1e30, 'json': 1e30}
for _ in range(rounds):
    for name, load in (('orjson', orjson.loads), ('json', json.loads)):
        start = time.process_time(); value = load(text); del value
        best[name] = min(best[name], time.process_time() - start)
mb = len(text) / 1e6
print(json.dumps({'orjson_mbs': mb / best['orjson'], 'json_mbs': mb / best['json'], 'bytes': len(text)}))
"""

# ---- 2. Python functions and signing ------------------------------------------------------------


def python_figures(build_dir, env, quick):
    out = run([sys.executable, HERE / "python_bench.py", "--seconds", "0.5" if quick else "2"], env=env)
    figures = {}
    for name in ("encode_manifest", "build_envelope unsigned", "build_envelope P-256", "build_envelope P-384",
                 "build_envelope P-256 (key loaded once)", "build_envelope P-384 (key loaded once)"):
        m = re.search(rf"^{re.escape(name)}\s+([\d,]+)\s+([\d,]+)", out, re.M)
        figures[name] = {"ours": float(m[1].replace(",", "")), "python": float(m[2].replace(",", ""))}
    for curve in ("P-256", "P-384"):
        m = re.search(rf"^cryptography sign {curve}\s+([\d,]+)", out, re.M)
        figures[f"cryptography sign {curve}"] = float(m[1].replace(",", ""))
    figures["per_call"] = json.loads(run([sys.executable, "-c", PER_CALL, str(HERE.parent / "tests" / "python")], env=env))
    out = run([build_dir / "bench" / "sign_bench", "0.05" if quick else "0.2", "4" if quick else "10"])
    for curve in ("P-256", "P-384"):
        # sign_bench: C++ build_envelope, sign_envelope, Signer::sign and OpenSSL's EVP_DigestSign with the
        # same key over the same Sig_structure, per second of CPU time; three ratios; nettle's ecc_ecdsa_sign.
        m = re.search(rf"^{curve}\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+([\d.]+)",
                      out, re.M)
        figures[f"openssl {curve}"] = float(m[4])
        figures[f"nettle sign {curve}"] = float(m[5])
        figures[f"cpp build_envelope {curve}"] = float(m[1])
        figures[f"cpp sign {curve}"] = float(m[3])
    return figures


PER_CALL = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _mervel
from module_support import MINIMAL, TYPICAL
def per_call(call, n=20000):
    best = 1e30
    for _ in range(5):
        start = time.process_time()
        for _ in range(n): call()
        best = min(best, (time.process_time() - start) / n)
    return best * 1e6
print(json.dumps({
    'encode_manifest typical us': per_call(lambda: _mervel.encode_manifest(TYPICAL)),
    'encode_manifest minimal us': per_call(lambda: _mervel.encode_manifest(MINIMAL)),
    'bytes(64) us': per_call(lambda: bytes(64)),
    'typical json bytes': len(TYPICAL),
}))
"""


# ---- 3. templates -------------------------------------------------------------------------------

def template_figures(build_dir, env, quick):
    figures = {}
    for label, components, runs in (("small (10 items)", 10, 50), ("10,000 items", 10_000, 2 if quick else 3)):
        out = run([sys.executable, HERE / "template_render_bench.py", "--components", components, "--runs", runs,
                   "--rounds", 2 if quick else 4], env=env)
        m = re.search(r"^mervel\s+([\d.]+)\s+([\d.]+)\s*\njinja2\s+([\d.]+)\s+([\d.]+)", out, re.M)
        figures[label] = {"ours_best_s": float(m[2]), "jinja2_best_s": float(m[4]), "ours_median_s": float(m[1]),
                          "jinja2_median_s": float(m[3])}
    return figures


# ---- 4. start-up --------------------------------------------------------------------------------

def startup_figures(build_dir, env, quick):
    out = run([sys.executable, HERE / "cli_startup.py", "--build-dir", build_dir, "-n", 30 if quick else 200], env=env)
    figures = {}
    for key, command in (("mervel", "mervel example.json"), ("typical", "mervel typical.json"),
                         ("python", "python3 -c pass"), ("true", "/bin/true")):
        m = re.search(rf"^{re.escape(command)}\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", out, re.M)
        figures.update({f"{key}_median_ms": float(m[1]), f"{key}_min_ms": float(m[3]), f"{key}_min_cpu_ms": float(m[4])})
    return figures


# ---- 5. scaling ---------------------------------------------------------------------------------

def child_usage(command):
    """CPU seconds and peak RSS (bytes) of one run of `command`.

    The command runs under /usr/bin/time, which reports the peak RSS of its own child: a process
    forked straight from this interpreter would inherit the interpreter's peak RSS (Linux keeps
    ru_maxrss across exec). The CPU time comes from os.wait4 of the time process, which includes
    the command's (time's own share is a fraction of a millisecond)."""
    with tempfile.NamedTemporaryFile("r") as report:
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name, *[str(c) for c in command]],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RuntimeError(f"{command} failed: {process.stderr.read().decode()}")
        peak_kib = int(report.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, peak_kib * 1024


def scaling_figures(build_dir, quick):
    sizes = [1000 * 2 ** k for k in range(0, 17)] + [100_000_000]  # 1 KB .. 65 MB, then 100 MB
    if quick:
        sizes = [s for s in sizes if s <= 8_000_000]
    mervel = build_dir / "cli" / "mervel"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        empty_path = pathlib.Path(tmp) / "empty.json"
        empty_path.write_text('{"version":1,"sequence-number":1,"suit-common":{"suit-components":[["00"]],'
                              '"suit-shared-sequence":[]}}')
        floor = min(child_usage([mervel, empty_path])[0] for _ in range(10))
        for size in sizes:
            path = pathlib.Path(tmp) / "description.json"
            run([build_dir / "bench" / "manifest_encode_bench", "--dump", size, path])
            actual = path.stat().st_size
            repeats = 5 if size <= 4_000_000 else (3 if size <= 40_000_000 else 2)
            samples = [child_usage([mervel, path]) for _ in range(repeats)]
            cpu = min(s[0] for s in samples)
            rss = min(s[1] for s in samples)
            rows.append({"bytes": actual, "cpu_s": cpu, "rss_bytes": rss})
            log(f"  {actual:>11,} B  {cpu:.4f} s  {rss / 2**20:.1f} MiB")
            path.unlink()
    return {"rows": rows, "process_floor_s": floor}


THREAD_WORK = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _mervel
from module_support import P384_PEM, large_manifest, TYPICAL
large = large_manifest(20000)
work = {
    'encode_manifest (large)': lambda: _mervel.encode_manifest(large),
    'build_envelope P-384': lambda: _mervel.build_envelope(TYPICAL, key_pem=P384_PEM),
}
rounds = int(sys.argv[2])
result = {}
for name, call in work.items():
    start = time.process_time(); call(); one = time.process_time() - start
    calls = max(8, int(0.5 / max(one, 1e-4)))
    calls -= calls % 2
    best = {1: 0.0, 2: 0.0}
    busy = {1: 0.0, 2: 0.0}
    for _ in range(rounds):
        for threads in (1, 2):
            def loop(n=calls // threads):
                for _ in range(n): call()
            pool = [threading.Thread(target=loop) for _ in range(threads)]
            wall = time.perf_counter(); cpu = time.process_time()
            for t in pool: t.start()
            for t in pool: t.join()
            wall = time.perf_counter() - wall; cpu = time.process_time() - cpu
            if calls / wall > best[threads]:
                best[threads] = calls / wall
                busy[threads] = cpu / wall
    result[name] = {'call_ms': one * 1e3, 'one_thread': best[1], 'two_threads': best[2],
                    'cpu_per_wall_two_threads': busy[2]}
print(json.dumps(result))
"""


def thread_figures(env, quick):
    out = run([sys.executable, "-c", THREAD_WORK, str(HERE.parent / "tests" / "python"), 3 if quick else 8], env=env)
    return json.loads(out)


# ---- the report ---------------------------------------------------------------------------------

def machine_facts():
    load = os.getloadavg()
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cores": os.cpu_count(), "cpu": cpu, "load_1_5_15": load, "python": platform.python_version(),
            "date_utc": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}


def target_rows(r):
    """The target table: (figure, baseline, ratio, target, met) for every figure with a target, in a
    fixed order; a figure whose part was not run is left out."""
    rows = []
    p = r.get("python")
    if p and "build_envelope P-256 (key loaded once)" in p:
        for curve, target in (("P-256", 1.5), ("P-384", 1.3)):
            f = p[f"build_envelope {curve} (key loaded once)"]
            ratio = f["ours"] / f["python"]
            rows.append((f"`_mervel.build_envelope` with key, {curve} ({f['ours']:,.0f}/s)",
                         f"pure-Python pipeline, key loaded once ({f['python']:,.0f}/s)", ratio, f">= {target}x",
                         ratio >= target))
        ours = p["cpp sign P-384"]
        fastest = max((p["nettle sign P-384"], "nettle ecc_ecdsa_sign"), (p["openssl P-384"], "OpenSSL EVP_DigestSign"),
                      (p["cryptography sign P-384"], "cryptography"))
        ratio = ours / fastest[0]
        rows.append((f"C++ signature, P-384 ({ours:,.0f}/s)", f"fastest P-384 sign here: {fastest[1]} ({fastest[0]:,.0f}/s)",
                     ratio, ">= 0.9x", ratio >= 0.9))
        ours = p["cpp sign P-256"]
        ratio = ours / p["openssl P-256"]
        rows.append((f"C++ signature, P-256 ({ours:,.0f}/s)", f"OpenSSL EVP_DigestSign ({p['openssl P-256']:,.0f}/s)",
                     ratio, ">= 0.9x", ratio >= 0.9))
    s = r.get("startup")
    if s and "typical_median_ms" in s:
        ratio = s["typical_median_ms"] / s["true_median_ms"]
        rows.append((f"`mervel` typical manifest, unsigned, wall median ({s['typical_median_ms']:.2f} ms; "
                     f"CPU {s['typical_min_cpu_ms']:.2f} ms)",
                     f"`/bin/true` ({s['true_median_ms']:.2f} ms; CPU {s['true_min_cpu_ms']:.2f} ms)", ratio, "<= 1.5x",
                     ratio <= 1.5))
    if p:
        f = p["encode_manifest"]
        ratio = f["ours"] / f["python"]
        rows.append((f"`encode_manifest`, typical ({f['ours']:,.0f}/s)", f"json + cbor2 ({f['python']:,.0f}/s)", ratio,
                     ">= 15x", ratio >= 15))
    j = r.get("json")
    if j:
        for size in ("1 MB", "20 MB"):
            e = j[f"encode {size}"]
            # The fair baseline is reading into the compact tree that the model is built from; the
            # value tree's reader (slower) is shown beside it, as earlier rounds measured against it.
            ratio = e["full_s"] / e["document_read_s"]
            rows.append((f"read+parse+encode {size}, time",
                         f"reading alone into the compact tree (`json::read_document`; against `json::read`: "
                         f"{e['full_s'] / e['read_s']:.2f}x)", ratio, "<= 1.2x", ratio <= 1.2))
    sc = r.get("scaling")
    if sc:
        largest = max(sc["rows"], key=lambda row: row["bytes"])
        ratio = largest["rss_bytes"] / largest["bytes"]
        rows.append((f"peak RSS, {largest['bytes'] / 1e6:.0f} MB description ({largest['rss_bytes'] / 2**20:.0f} MiB)",
                     "its size", ratio, "<= 3x", ratio <= 3))
    t = r.get("templates")
    if t and "10,000 items" in t:
        f = t["10,000 items"]
        ratio = f["jinja2_best_s"] / f["ours_best_s"]
        rows.append((f"template render, 10,000 items ({f['ours_best_s'] * 1e3:.1f} ms)",
                     f"jinja2 compile+render ({f['jinja2_best_s'] * 1e3:.1f} ms)", ratio, ">= 8x", ratio >= 8))
    th = r.get("threads")
    if th:
        for name, f in th.items():
            ratio = f["two_threads"] / f["one_thread"]
            rows.append((f"2 threads vs 1, {name} ({f['call_ms']:.1f} ms/call, CPU/wall {f['cpu_per_wall_two_threads']:.2f})",
                         "same calls, 1 thread (wall)", ratio, ">= 1.8x", ratio >= 1.8))
    return rows


def table_rows(r):
    """(figure, baseline, ratio, target, met) rows; ratio > 1 is better for us unless said."""
    rows = []
    if "json" in r:
        rows += json_rows(r["json"])
    if "python" in r:
        rows += python_rows(r["python"])
    if "templates" in r:
        for label, t in r["templates"].items():
            ratio = t["jinja2_best_s"] / t["ours_best_s"]
            rows.append((f"template render, {label}", "jinja2 compile + render", ratio, "-", None))
    if "startup" in r:
        s = r["startup"]
        ratio = s["mervel_median_ms"] / s["python_median_ms"]
        rows.append((f"mervel process wall time ({s['mervel_median_ms']:.2f} ms)", "python3 -c pass (wall, median)",
                     ratio, "-", None))
    if "scaling" in r:
        step_time, step_rss = scaling_steps(r["scaling"])
        rows.append(("scaling 1 KB-100 MB: worst CPU-time step per doubling (>= 1 MB)", "2x (linear)", step_time,
                     "<= 1.3x", step_time <= 1.3))
        rows.append(("scaling: worst peak-RSS step per doubling (>= 1 MB)", "2x (linear)", step_rss, "<= 1.3x",
                     step_rss <= 1.3))
    if "threads" in r:
        for name, t in r["threads"].items():
            ratio = t["two_threads"] / t["one_thread"]
            rows.append((f"{name}, {t['call_ms']:.1f} ms/call: 2 threads (CPU/wall {t['cpu_per_wall_two_threads']:.2f})",
                         "1 thread (wall)", ratio, "-", None))
    return rows


def json_rows(j):
    rows = []
    for size in ("1 MB", "20 MB"):
        read = j[f"read {size}"]
        rows.append((f"JSON read {size} ({read['ours']:.0f} MB/s)", "nlohmann::json::parse", read["ours"] / read["nlohmann"],
                     ">= 1.5x", read["ours"] / read["nlohmann"] >= 1.5))
        rows.append((f"JSON read {size}", "orjson.loads (Python)", read["ours"] / read["orjson_mbs"], "-", None))
        rows.append((f"JSON read {size}", "json.loads (Python)", read["ours"] / read["json_mbs"], "-", None))
    for size in ("1 MB", "20 MB"):
        e = j[f"encode {size}"]
        mbs = e["megabytes"] / e["full_s"]
        ratio = e["full_s"] / e["read_s"]
        rows.append((f"read+parse+encode {size} ({mbs:.0f} MB/s), time", "mervel::json::read alone (time)", ratio,
                     "-", None))
        rows.append((f"read+parse+encode {size}", "orjson.loads (Python)", mbs / e["orjson_mbs"], "-", None))
        rows.append((f"read+parse+encode {size}", "json.loads (Python)", mbs / e["json_mbs"], "-", None))
    return rows


def python_rows(p):
    rows = []
    for name in ("encode_manifest", "build_envelope unsigned", "build_envelope P-256", "build_envelope P-384"):
        ratio = p[name]["ours"] / p[name]["python"]
        rows.append((f"_mervel.{name} ({p[name]['ours']:,.0f}/s)", "pure Python (json+cbor2+hashlib+cryptography)",
                     ratio, "-", None))
        curve = name.split()[-1]
        if curve.startswith("P-"):
            ratio = p[f"cpp build_envelope {curve}"] / p[f"openssl {curve}"]
            rows.append((f"build_envelope {curve} in C++ ({p[f'cpp build_envelope {curve}']:,.0f}/s)",
                         f"OpenSSL EVP_DigestSign ({p[f'openssl {curve}']:,.0f}/s)", ratio, "-", None))
        if curve.startswith("P-") and p.get(f"openssl {curve}"):
            ratio = p[name]["ours"] / p[f"openssl {curve}"]
            rows.append((f"_mervel.{name}", "OpenSSL EVP_DigestSign", ratio, "-", None))
    c = p["per_call"]
    rows.append((f"_mervel.encode_manifest per call: typical {c['encode_manifest typical us']:.2f} us, "
                 f"minimal {c['encode_manifest minimal us']:.2f} us", "-", float("nan"), "-", None))
    return rows


def scaling_steps(scaling):
    """The worst growth between consecutive sizes of 1 MB or more, per doubling of the input,
    relative to linear growth (1.0 = exactly linear)."""
    rows = [row for row in scaling["rows"] if row["bytes"] >= 1_000_000]
    worst_time = worst_rss = 0.0
    import math
    for a, b in zip(rows, rows[1:]):
        doublings = math.log2(b["bytes"] / a["bytes"])
        worst_time = max(worst_time, (b["cpu_s"] / a["cpu_s"]) ** (1 / doublings) / 2)
        worst_rss = max(worst_rss, (b["rss_bytes"] / a["rss_bytes"]) ** (1 / doublings) / 2)
    return worst_time, worst_rss


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = results["scaling"]["rows"]
    sizes = [row["bytes"] for row in rows]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    left.loglog(sizes, [row["cpu_s"] for row in rows], "o-", label="mervel CPU time")
    left.loglog(sizes, [sizes[-1] and rows[-1]["cpu_s"] * s / sizes[-1] for s in sizes], "--", color="grey",
                label="linear (through the largest)")
    left.set_xlabel("description size (bytes)")
    left.set_ylabel("CPU seconds (user + system)")
    left.set_title("time")
    left.legend()
    right.loglog(sizes, [row["rss_bytes"] / 2**20 for row in rows], "o-", color="C1", label="mervel peak RSS")
    right.loglog(sizes, [rows[-1]["rss_bytes"] / 2**20 * s / sizes[-1] for s in sizes], "--", color="grey",
                 label="linear (through the largest)")
    right.set_xlabel("description size (bytes)")
    right.set_ylabel("MiB")
    right.set_title("peak resident memory")
    right.legend()
    fig.suptitle("mervel <description.json>: scaling with the input size")
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def report(results, before, docs):
    docs.mkdir(exist_ok=True)
    plot(results, docs / "performance-scaling.png")
    after_rows = table_rows(results)
    before_rows = {row[0].split(" (")[0] + "|" + row[1].split(" (")[0]: row for row in table_rows(before)} if before else {}
    m = results["machine"]
    lines = [
        "# Performance",
        "",
        "Generated by `python3 bench/run.py --report` (do not edit by hand). Every ratio compares two",
        "measurements taken in the same run on the same machine.",
        "",
        f"Machine: {m['cores']} cores ({m['cpu']}), load average {m['load_1_5_15'][0]:.1f} / "
        f"{m['load_1_5_15'][1]:.1f} / {m['load_1_5_15'][2]:.1f} (1/5/15 min) at the start of the run, "
        f"Python {m['python']}, {m['date_utc']}.",
        "The machine is shared with other work: single-thread figures use process CPU time, the compared",
        "implementations take turns, and the best of several rounds counts. Wall-clock figures (start-up,",
        "threads) are noisy under such load.",
        "",
    ]
    def table(rows, before_rows):
        header = "| figure | baseline | " + ("before | " if before else "") + "ratio | target | met? |"
        out = [header, "|" + "---|" * (header.count("|") - 1)]
        for figure, baseline, ratio, target, met in rows:
            key = figure.split(" (")[0] + "|" + baseline.split(" (")[0]
            cells = [figure, baseline]
            if before:
                cells.append(f"{before_rows[key][2]:.2f}x" if key in before_rows and before_rows[key][2] == before_rows[key][2]
                             else "")
            cells += [f"{ratio:.2f}x" if ratio == ratio else "-", target, "-" if met is None else ("yes" if met else "**no**")]
            out.append("| " + " | ".join(cells) + " |")
        return out

    before_targets = ({row[0].split(" (")[0] + "|" + row[1].split(" (")[0]: row for row in target_rows(before)}
                      if before else {})
    lines += ["## Targets", ""] + table(target_rows(results), before_targets)
    lines += ["", "## All figures", ""] + table(after_rows, before_rows)
    if before:
        lines += ["", f"The before column holds the same ratios from {before.get('label', 'an earlier run')}, "
                  f"taken {before['machine']['date_utc']} at load {before['machine']['load_1_5_15'][0]:.1f}."]
    lines += ["", "Ratios are ours / baseline for rates (higher is better), and ours / baseline for times where the",
              "target is an upper bound (read+parse+encode against reading alone, start-up). Scaling steps are the",
              "growth per doubling of the input divided by 2 (1.00 = linear).", "",
              "## Scaling", "", "![scaling](performance-scaling.png)", "",
              "| bytes | CPU s | peak RSS MiB |", "|---:|---:|---:|"]
    for row in results["scaling"]["rows"]:
        lines.append(f"| {row['bytes']:,} | {row['cpu_s']:.4f} | {row['rss_bytes'] / 2**20:.1f} |")
    lines += ["", f"A process that encodes the smallest description costs {results['scaling']['process_floor_s'] * 1e3:.1f} ms "
              "of CPU time (the floor of the small sizes).", ""]
    notes = docs / "performance-notes.md"
    if notes.exists():
        lines += [notes.read_text().rstrip(), ""]
    (docs / "performance.md").write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=pathlib.Path, default=HERE.parent, help="source tree (default: this one)")
    parser.add_argument("--build-dir", type=pathlib.Path, help="default: SOURCE/build/bench")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--quick", action="store_true", help="fewer rounds and sizes (a smoke run)")
    parser.add_argument("--report", action="store_true", help="write docs/performance.md and the plot")
    parser.add_argument("--before", type=pathlib.Path, help="an earlier results.json shown beside these figures")
    parser.add_argument("--from-results", type=pathlib.Path, help="only write the report from this results.json")
    parser.add_argument("--only", help="comma-separated parts: json,python,templates,startup,scaling,threads")
    options = parser.parse_args()
    ensure_pip("orjson", "matplotlib", "cbor2", "cryptography", "jinja2")
    source = options.source.resolve()
    build_dir = (options.build_dir or source / "build" / "bench").resolve()
    before = json.loads(options.before.read_text()) if options.before else None
    if options.from_results:
        report(json.loads(options.from_results.read_text()), before, HERE.parent / "docs")
        return 0
    if not options.no_build:
        build(source, build_dir)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(build_dir / "python"), os.environ.get("PYTHONPATH", "")]),
               MERVEL_BUILD_DIR=str(build_dir))
    parts = {
        "json": lambda: json_figures(build_dir, env, options.quick),
        "python": lambda: python_figures(build_dir, env, options.quick),
        "templates": lambda: template_figures(build_dir, env, options.quick),
        "startup": lambda: startup_figures(build_dir, env, options.quick),
        "scaling": lambda: scaling_figures(build_dir, options.quick),
        "threads": lambda: thread_figures(env, options.quick),
    }
    wanted = options.only.split(",") if options.only else list(parts)
    results_path = build_dir / "results.json"
    results = json.loads(results_path.read_text()) if options.only and results_path.exists() else {}
    results["machine"] = machine_facts()
    for name in wanted:
        log(f"== {name}")
        results[name] = parts[name]()
        results_path.write_text(json.dumps(results, indent=1))
    log(f"results: {results_path}")
    if options.report:
        report(results, before, HERE.parent / "docs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
