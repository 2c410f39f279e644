#!/usr/bin/env python3
"""Paired benchmark: tickfile.write_parquet on all cores against polars given
the same rows in memory (tickfile.read_many, polars.DataFrame, the date added,
DataFrame.write_parquet partitioned by date), on 1000 and 3000 files; and, with
--before, another copy of parquet.py (an earlier write_parquet) in the same
rotation.

Usage: bench/archive_polars.py [--files N] [--more N] [--records N] [--work DIR]
                               [--repeat N] [--writer PARQUET_PY] [--before PARQUET_PY]

Every conversion runs in a fresh process (its peak resident memory its own,
imports included); the clock runs from after the imports to the end of the
write. The contenders take turns, in an order that rotates from one round to
the next, so that a load coming and going on the machine falls on all of
them. --writer times a parquet.py of the tree rather than the installed one
(loaded as a module of the installed package, as --before's is). Needs the
package with polars (pip install '.[test]') and tickgen on PATH.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from archive import generate, measured

WRITE = """
import sys, resource, time, types
import tickfile, tickfile.parquet
dest, listing, module = sys.argv[1], sys.argv[2], sys.argv[3]
writer = tickfile.parquet
if module:  # another copy of parquet.py, as a module of the installed package
    writer = types.ModuleType("tickfile._other")
    writer.__package__ = "tickfile"
    sys.modules["tickfile._other"] = writer
    with open(module, encoding="utf-8") as source:
        exec(compile(source.read(), module, "exec"), writer.__dict__)
import pyarrow.parquet  # what the writer imports, before the clock
# and pandas, which pyarrow.table() imports when the call's check table is
# made at its end (CheckTable.to_arrow), some 0.4 s and 50 MiB
import pandas
paths = open(listing).read().split("\\n")
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
start = time.perf_counter()
checks = writer.write_parquet(paths, dest)
print(time.perf_counter() - start, base, checks.exit_status)
"""

POLARS = """
import sys, resource, time
import polars as pl
import tickfile
dest, listing = sys.argv[1], sys.argv[2]
paths = open(listing).read().split("\\n")
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
start = time.perf_counter()
frame = pl.DataFrame(tickfile.read_many(paths))
# The trading date: the day of the stored wall-clock time.
frame = frame.with_columns((pl.col("time") // 86400).cast(pl.Int32).cast(pl.Date).alias("date"))
frame.write_parquet(dest, partition_by=["date"])
print(time.perf_counter() - start, base, 0)
"""


def run(script: str, dest: Path, listing: Path, *extra: str) -> tuple[float, float, float]:
    """One conversion in a fresh process: seconds, MiB after the imports, peak MiB."""
    shutil.rmtree(dest, ignore_errors=True)
    out, _, peak = measured([sys.executable, "-c", script, str(dest), str(listing), *extra])
    seconds, base, status = out.split()
    if status != "0":
        raise SystemExit(f"archive_polars.py: the conversion reported status {status}")
    return float(seconds), float(base), peak


def rows_of(dest: Path) -> int:
    import pyarrow.parquet as pq

    return sum(pq.read_metadata(path).num_rows for path in dest.rglob("*.parquet"))


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--files", type=int, default=1000)
    options.add_argument("--more", type=int, default=3000, help="files of the memory run")
    options.add_argument("--records", type=int, default=10_000)
    options.add_argument("--work", type=Path, default=Path("build/bench-archive-pairs"))
    options.add_argument("--repeat", type=int, default=5)
    options.add_argument("--writer", type=Path, help="the parquet.py to time")
    options.add_argument("--before", type=Path, help="a parquet.py to time as well")
    arguments = options.parse_args()
    work: Path = arguments.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    paths = generate(work, max(arguments.files, arguments.more), arguments.records)
    listings = {}
    for count in sorted({arguments.files, arguments.more}):
        listings[count] = work / f"paths-{count}.txt"
        listings[count].write_text("\n".join(paths[:count]))

    writer = str(arguments.writer.resolve()) if arguments.writer else ""
    contenders: dict[str, tuple[str, tuple[str, ...]]] = {"write_parquet": (WRITE, (writer,))}
    if arguments.before:
        contenders["before"] = (WRITE, (str(arguments.before.resolve()),))
    contenders["polars"] = (POLARS, ())
    names = list(contenders)
    results: dict[tuple[str, int], list[tuple[float, float, float]]] = {}
    load_before = os.getloadavg()
    for round_ in range(arguments.repeat):
        turn = names[round_ % len(names) :] + names[: round_ % len(names)]
        for count in listings:
            for name in turn:
                script, extra = contenders[name]
                dest = work / f"out-{name}-{count}"
                result = run(script, dest, listings[count], *extra)
                results.setdefault((name, count), []).append(result)
                print(
                    f"round {round_ + 1} {name} {count} files: {result[0]:.3f} s,"
                    f" {result[2]:.0f} MiB",
                    file=sys.stderr,
                )
    load_after = os.getloadavg()
    for count in listings:
        counted = {name: rows_of(work / f"out-{name}-{count}") for name in names}
        if len(set(counted.values())) != 1:
            raise SystemExit(f"archive_polars.py: the datasets' rows differ: {counted}")

    cores = os.cpu_count() or 1
    print(
        f"Records: {arguments.records} a file; machine: {cores} cores; load average"
        f" {load_before[0]:.1f} before, {load_after[0]:.1f} after;"
        f" {arguments.repeat} rounds, in turn"
    )
    print()
    print("| run | files | best s | median s | imported MiB | median peak MiB | max peak MiB |")
    print("|---|---|---|---|---|---|---|")
    for count in listings:
        for name in names:
            runs = results[(name, count)]
            seconds = [r[0] for r in runs]
            peaks = [r[2] for r in runs]
            print(
                f"| {name} | {count} | {min(seconds):.3f} | {statistics.median(seconds):.3f} |"
                f" {statistics.median(r[1] for r in runs):.0f} |"
                f" {statistics.median(peaks):.0f} | {max(peaks):.0f} |"
            )
    print()
    small, large = arguments.files, arguments.more
    for name in names:
        if name == "polars":
            continue
        mine, theirs = results[(name, small)], results[("polars", small)]
        best = min(r[0] for r in mine) / min(r[0] for r in theirs)
        median = statistics.median(r[0] for r in mine) / statistics.median(r[0] for r in theirs)
        print(f"{name} against polars, {small} files: {best:.2f}x (best), {median:.2f}x (median)")
        if large != small:
            grow = max(r[2] for r in results[(name, large)]) / max(r[2] for r in mine)
            middle = statistics.median(r[2] for r in results[(name, large)]) / statistics.median(
                r[2] for r in mine
            )
            print(
                f"{name} peak, {large} against {small} files: {grow:.2f}x (max),"
                f" {middle:.2f}x (median)"
            )


if __name__ == "__main__":
    main()
