"""Times the chart of one big file and the memory it takes: tickfile.chart of
the path (the chart's reader walking the file, no table built), against
tickcat --format=svg of the same file, and TickFile.chart() of the columns
already read.

Run in an environment where tickfile is installed (its tickgen and tickcat on
PATH), e.g. build/test/venv after the test workflow:

    build/test/venv/bin/python bench/chart_memory.py [--records N] [--rounds N]

Every run is a process of its own, the kinds taking turns round after
round; its time is the chart's alone (after the imports), its memory the
peak resident size above what the process held before the chart (the
interpreter and its imports; for TickFile.chart, the columns read too).
tickcat's memory is its whole peak. The SVGs of the path and of tickcat
must be the same bytes before anything is timed.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# Each kind's run, as a script: prints its seconds and peak bytes above the start.
CHILD = r"""
import json, resource, sys, time
import tickfile

def resident():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
kind, path = sys.argv[1], sys.argv[2]
day = tickfile.read(path) if kind == "columns" else None
before = resident()
start = time.perf_counter()
chart = tickfile.chart(path) if kind == "path" else day.chart()
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "above": max(0, peak - before), "bytes": len(chart.svg)}))
"""


def tickcat_run(tickcat: str, path: Path) -> dict:
    """tickcat's chart to /dev/null, timed by the clock around it; its peak
    from the kernel's accounting of the finished child."""
    script = (
        "import json, resource, subprocess, sys, time\n"
        "start = time.perf_counter()\n"
        "subprocess.run([sys.argv[1], '--format=svg', sys.argv[2]],"
        " stdout=subprocess.DEVNULL, check=True)\n"
        "seconds = time.perf_counter() - start\n"
        "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024\n"
        "print(json.dumps({'seconds': seconds, 'above': peak}))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script, tickcat, str(path)], capture_output=True, check=True
    )
    return json.loads(out.stdout)


def python_run(kind: str, path: Path) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(path)], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder", type=Path, default=None)
    args = parser.parse_args()
    tickgen, tickcat = shutil.which("tickgen"), shutil.which("tickcat")
    if not tickgen or not tickcat:
        sys.exit("tickgen and tickcat must be on PATH")
    folder = args.folder or Path(tempfile.mkdtemp(prefix="chart-bench-"))
    path = folder / "sh" / "600634.L2D"
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.stat().st_size != 684 + 20 * args.records:
        subprocess.run(
            [tickgen, "--count", str(args.records), "--seed", "7", str(path)], check=True
        )
    import tickfile

    drawn = tickfile.chart(str(path)).svg.encode()
    printed = subprocess.run([tickcat, "--format=svg", str(path)], capture_output=True).stdout
    if drawn != printed:
        sys.exit("tickfile.chart of the path is not tickcat's SVG")

    kinds = {
        "tickcat --format=svg": lambda: tickcat_run(tickcat, path),
        "tickfile.chart(path)": lambda: python_run("path", path),
        "TickFile.chart(), columns read": lambda: python_run("columns", path),
    }
    found: dict[str, list[dict]] = {kind: [] for kind in kinds}
    names = list(kinds)
    for round_ in range(args.rounds):
        for name in names[round_ % len(names) :] + names[: round_ % len(names)]:
            found[name].append(kinds[name]())
    mib = 1024 * 1024
    print(
        f"{args.records} records ({path.stat().st_size} bytes), {args.rounds} rounds,"
        f" {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}"
    )
    print("| run | best s | median s | peak MiB (median) | against tickcat, best |")
    print("|---|---|---|---|---|")
    floor = min(r["seconds"] for r in found["tickcat --format=svg"])
    for name, runs in found.items():
        times = [r["seconds"] for r in runs]
        memory = statistics.median(r["above"] for r in runs) / mib
        print(
            f"| {name} | {min(times):.3f} | {statistics.median(times):.3f} | {memory:.1f} |"
            f" {min(times) / floor:.2f}x |"
        )


if __name__ == "__main__":
    main()
