#!/usr/bin/env python3
"""The writer's resident memory over a run, for archives of several sizes:
its peak, and the level it holds once running (the median of the highest
sample of each tenth of the run, the first tenth left out), so that a peak
that grows with the archive can be told from the highest of more samples of
the same level.

Usage: bench/writer_memory.py [--files 1000 3000] [--records N] [--work DIR]
                              [--repeat N]

Each run is a fresh process writing the files with write_parquet on every
core, its resident size sampled every 20 ms. The files are copies of 50
samples written by tickgen (on PATH: the package's environment).
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

RUN = """
import os, sys, threading, time, tickfile
dest, folder = sys.argv[1:]
page = os.sysconf("SC_PAGE_SIZE")
samples, done = [], threading.Event()
def watch():
    while not done.is_set():
        with open("/proc/self/statm") as statm:
            samples.append(int(statm.read().split()[1]) * page / 2**20)
        done.wait(0.02)
watcher = threading.Thread(target=watch)
watcher.start()
tickfile.write_parquet(folder, dest)
done.set()
watcher.join()
print(*samples)
"""


def write_archive(folder: Path, files: int, records: int) -> None:
    tickgen = shutil.which("tickgen")
    if tickgen is None:
        sys.exit("tickgen must be on PATH (the package's environment)")
    day = folder / "sh" / "20261221"
    day.mkdir(parents=True)
    samples = []
    for seed in range(min(50, files)):
        sample = folder / f"sample{seed}.bin"
        subprocess.run(
            [tickgen, "--count", str(records), "--seed", str(seed), str(sample)], check=True
        )
        samples.append(sample.read_bytes())
        sample.unlink()
    for i in range(files):
        (day / f"{600000 + i:06d}.L2D").write_bytes(samples[i % len(samples)])


def run(folder: Path, dest: Path) -> tuple[float, float]:
    """A run's peak and level, MiB."""
    shutil.rmtree(dest, ignore_errors=True)
    found = subprocess.run(
        [sys.executable, "-c", RUN, str(dest), str(folder)], capture_output=True, text=True
    )
    if found.returncode:
        sys.exit(f"the run failed:\n{found.stderr}")
    samples = [float(word) for word in found.stdout.split()]
    tenths = [samples[i * len(samples) // 10 : (i + 1) * len(samples) // 10] for i in range(1, 10)]
    return max(samples), statistics.median(max(tenth) for tenth in tenths if tenth)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, nargs="+", default=[1000, 3000])
    parser.add_argument("--records", type=int, default=20_000)
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        for files in args.files:
            folder = Path(work) / f"archive-{files}"
            write_archive(folder, files, args.records)
            found = [run(folder, Path(work) / "dataset") for _ in range(args.repeat)]
            shutil.rmtree(folder)
            rows.append((files, [peak for peak, _ in found], [level for _, level in found]))
    first_peak, first_level = statistics.median(rows[0][1]), statistics.median(rows[0][2])
    print(f"{args.records} records a file, {args.repeat} runs each, every core\n")
    print(
        "| files | peaks, MiB | median peak | against the first | level, MiB | against the first |"
    )
    print("|---|---|---|---|---|---|")
    for files, peaks, levels in rows:
        peak, level = statistics.median(peaks), statistics.median(levels)
        print(
            f"| {files} | {', '.join(f'{p:.0f}' for p in peaks)} | {peak:.0f}"
            f" | {peak / first_peak:.3f}x | {level:.0f} | {level / first_level:.3f}x |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
