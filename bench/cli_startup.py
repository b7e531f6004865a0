#!/usr/bin/env python3
"""Start-up cost of the `mervel` executable: wall time of `mervel example.json` (the minimal worked
description, no key, no output directory) against `python3 -c pass`, both measured in this run,
interleaved, each through the same subprocess call. Target: mervel <= 0.2x the Python baseline.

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


def wall_time(command) -> float:
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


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

    with tempfile.TemporaryDirectory() as directory:
        example = pathlib.Path(directory) / "example.json"
        example.write_text(EXAMPLE)
        commands = {
            "mervel example.json": [str(mervel), str(example)],
            "python3 -c pass": [sys.executable, "-c", "pass"],
        }
        for command in commands.values():  # warm the page cache and the dynamic loader
            for _ in range(10):
                wall_time(command)
        times = {name: [] for name in commands}
        for _ in range(args.runs):
            for name, command in commands.items():
                times[name].append(wall_time(command))

    print(f"{'command':<22} {'median ms':>10} {'mean ms':>10} {'min ms':>10}   ({args.runs} runs each)")
    for name, samples in times.items():
        print(f"{name:<22} {statistics.median(samples) * 1e3:>10.3f} {statistics.fmean(samples) * 1e3:>10.3f} "
              f"{min(samples) * 1e3:>10.3f}")
    ratio = statistics.median(times["mervel example.json"]) / statistics.median(times["python3 -c pass"])
    print(f"ratio mervel / python3 (medians): {ratio:.3f}  (target <= 0.2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
