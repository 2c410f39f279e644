"""Times what the path rule costs read_many: 1000 small files of an archive,
read with the default rule and with a layout, and the keys of their paths
alone; with --baseline, the same read by another environment's tickfile
(an earlier release), the runs alternating.

Run where tickfile is installed (its tickgen on PATH), e.g. build/test/venv:

    build/test/venv/bin/python bench/path_keys.py [--files N] [--baseline PYTHON]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tickfile
from tickfile import _tables

LAYOUT = "{exchange}/{date}/{symbol}.L2D"

# The best of five reads in a process of the given interpreter: the baseline's
# and ours alike.
TIMED = """
import sys, time, tickfile
paths = sys.argv[1:]
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    tickfile.read_many(paths, threads=1)
    best = min(best, time.perf_counter() - start)
print(best)
"""


def in_process(python: str, paths: list[str]) -> float:
    found = subprocess.run(
        [python, "-c", TIMED, *paths], capture_output=True, text=True, check=True
    )
    return float(found.stdout)


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--file-records", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--baseline", help="a Python whose tickfile is the one to compare with")
    args = parser.parse_args()
    tickgen = shutil.which("tickgen")
    if not tickgen:
        print("tickgen must be on PATH (the package's environment)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for i in range(args.files):
            path = (
                Path(folder) / ("sh", "sz")[i % 2] / f"2026-12-2{1 + i % 5}" / f"{600000 + i}.L2D"
            )
            path.parent.mkdir(parents=True, exist_ok=True)
            count, seed = str(args.file_records), str(i)
            subprocess.run([tickgen, "--count", count, "--seed", seed, str(path)], check=True)
            paths.append(str(path))
        names = [os.fsencode(p) for p in paths]
        rule, layout = _tables._rule(), _tables._rule(LAYOUT)
        runs = {
            "read_many, threads=1, default rule": lambda: tickfile.read_many(paths, threads=1),
            f"read_many, threads=1, layout {LAYOUT}": lambda: tickfile.read_many(
                paths, threads=1, layout=LAYOUT
            ),
            "the keys of the paths alone, default rule": lambda: rule.keys(names),
            "the keys of the paths alone, the layout": lambda: layout.keys(names),
        }
        best = dict.fromkeys(runs, float("inf"))
        for _ in range(args.repeat):
            for name, run in runs.items():
                best[name] = min(best[name], timed(run))
        ours = baseline = float("inf")
        if args.baseline:
            for _ in range(max(args.repeat // 3, 1)):
                ours = min(ours, in_process(sys.executable, paths))
                baseline = min(baseline, in_process(args.baseline, paths))
    default = best["read_many, threads=1, default rule"]
    print(f"{args.files} files of {args.file_records} records; best of {args.repeat}\n")
    print("| run | ms | against the default rule |")
    print("|---|---|---|")
    for name, seconds in best.items():
        print(f"| {name} | {seconds * 1e3:.2f} | {seconds / default:.3f}x |")
    if args.baseline:
        print("\nIn processes of their own, best of five reads each, alternating:")
        print(f"- this tickfile: {ours * 1e3:.2f} ms")
        print(f"- {args.baseline}: {baseline * 1e3:.2f} ms ({ours / baseline:.3f}x of it)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
