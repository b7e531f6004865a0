#!/usr/bin/env python3
"""Start-up cost of the `mervel` executable: wall time of `mervel example.json` (the minimal worked
description, no key, no output directory) and of `mervel typical.json` (the typical description of
the Python benchmarks) against `python3 -c pass` and `/bin/true` (a process that does nothing), all
measured in this run, interleaved, each through the same subprocess call; also each command's CPU
time (user + system, from the child's rusage), which the load of a shared machine disturbs less.

Usage: MERVEL_BUILD_DIR=build/dev python3 bench/cli_startup.py [-n RUNS]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

EXAMPLE = '{"version":1,"sequence-number":1,"suit-common":{"suit-components":[["00"]],"suit-shared-sequence":[]}}'


def wall_time(command) -> tuple[float, float]:
    """Wall seconds and CPU seconds (user + system) of one run of `command`."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command} failed")
    return wall, usage.ru_utime + usage.ru_stime


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--runs", type=int, default=300, help="runs per command (default 300)")
    parser.add_argument("--build-dir", default=os.environ.get("MERVEL_BUILD_DIR"),
                        help="CMake build directory (default: $MERVEL_BUILD_DIR)")
    args = parser.parse_args()
    if not args.build_dir:
        parser.error("set MERVEL_BUILD_DIR or pass --build-dir")
    mervel = pathlib.Path(args.build_dir) / "cli" / "mervel"
    if not mervel.exists():
        parser.error(f"{mervel} is missing: build the target `mervel` first")

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
    from module_support import TYPICAL

    with tempfile.TemporaryDirectory() as directory:
        example = pathlib.Path(directory) / "example.json"
        example.write_text(EXAMPLE)
        typical = pathlib.Path(directory) / "typical.json"
        typical.write_text(TYPICAL)
        commands = {
            "mervel example.json": [str(mervel), str(example)],
            "mervel typical.json": [str(mervel), str(typical)],
            "python3 -c pass": [sys.executable, "-c", "pass"],
            "/bin/true": ["/bin/true"],
        }
        for command in commands.values():  # warm the page cache and the dynamic loader
            for _ in range(10):
                wall_time(command)
        times = {name: [] for name in commands}
        cpu = {name: [] for name in commands}
        for _ in range(args.runs):
            for name, command in commands.items():
                wall, used = wall_time(command)
                times[name].append(wall)
                cpu[name].append(used)

    print(f"{'command':<22} {'median ms':>10} {'mean ms':>10} {'min ms':>10} {'min CPU ms':>11}   ({args.runs} runs each)")
    for name, samples in times.items():
        print(f"{name:<22} {statistics.median(samples) * 1e3:>10.3f} {statistics.fmean(samples) * 1e3:>10.3f} "
              f"{min(samples) * 1e3:>10.3f} {min(cpu[name]) * 1e3:>11.3f}")
    ratio = statistics.median(times["mervel example.json"]) / statistics.median(times["python3 -c pass"])
    print(f"ratio mervel / python3 (medians): {ratio:.3f}")
    ratio = statistics.median(times["mervel typical.json"]) / statistics.median(times["/bin/true"])
    print(f"ratio mervel typical.json / /bin/true (medians): {ratio:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
