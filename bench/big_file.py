"""Times one huge tick file read in slices by the streams (the polars
streaming scan, DuckDB over tickfile.scan) against reading it whole
(tickfile.read or read_many, then the same query), each in a fresh process.

Run in an environment where tickfile is installed (its tickgen on PATH):

    build/test/venv/bin/python bench/big_file.py --records 50000000

The query is the volume of each minute (the stored time // 60), or with
--by price of each price bucket of 0.1. The cases
alternate, best time of --repeat, peak resident memory (ru_maxrss) the
largest of its runs. The file is written under --work (default /tmp) and
deleted after.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from read_floor import in_process

from tickfile import _tickfile

WHOLE = "read whole (tickfile.read), then polars' group_by"


# The queries: the volume of each minute (many groups: polars' streaming
# state for them is much of its memory), or of each price bucket of 0.1 (a
# few hundred groups), in polars and in DuckDB, and the columns they take.
QUERIES = {
    "minute": (
        "group_by(minute=pl.col('time') // 60).agg(pl.col('volume').sum())",
        "select time // 60 as minute, sum(volume) from t group by 1",
        ["time", "volume"],
    ),
    "price": (
        "group_by(bucket=(pl.col('price') * 10).floor()).agg(pl.col('volume').sum())",
        "select floor(price * 10) as bucket, sum(volume) from t group by 1",
        ["price", "volume"],
    ),
}


def cases(path: Path, batch_mib: list[int], by: str) -> dict[str, str]:
    """Each case's code: it leaves its time in `seconds` (and the rows of its
    result in `rows`)."""
    polars_query, duckdb_query, taken = QUERIES[by]
    found = {
        WHOLE: (
            "import polars as pl, tickfile\n"
            "start = time.perf_counter()\n"
            f"frame = pl.DataFrame(tickfile.read('{path}'))\n"
            f"rows = frame.{polars_query}.height\n"
            "seconds = time.perf_counter() - start"
        ),
        "read whole (read_many), then polars' group_by": (
            "import polars as pl, tickfile\n"
            "start = time.perf_counter()\n"
            f"frame = pl.DataFrame(tickfile.read_many('{path}'))\n"
            f"rows = frame.{polars_query}.height\n"
            "seconds = time.perf_counter() - start"
        ),
        "DuckDB over read_many's Arrow table": (
            "import duckdb, tickfile\n"
            "start = time.perf_counter()\n"
            f"t = tickfile.read_many('{path}').to_arrow().select({taken})\n"
            f"rows = len(duckdb.sql('{duckdb_query}').fetchall())\n"
            "seconds = time.perf_counter() - start"
        ),
    }
    for mib in batch_mib:
        sized = f"batch_bytes={mib} << 20"
        found[f"polars streaming scan, group_by, batch_bytes {mib} MiB"] = (
            "import polars as pl, tickfile.polars\n"
            "start = time.perf_counter()\n"
            f"rows = tickfile.polars.scan('{path}', {sized}).{polars_query}"
            ".collect(engine='streaming').height\n"
            "seconds = time.perf_counter() - start"
        )
        found[f"DuckDB over tickfile.scan, batch_bytes {mib} MiB"] = (
            "import duckdb, tickfile\n"
            "start = time.perf_counter()\n"
            f"t = tickfile.scan('{path}', columns={taken}, {sized})\n"
            f"rows = len(duckdb.sql('{duckdb_query}').fetchall())\n"
            "seconds = time.perf_counter() - start"
        )
    found["polars scan head(5)"] = (
        "import tickfile.polars\n"
        "start = time.perf_counter()\n"
        f"rows = tickfile.polars.scan('{path}').head(5).collect().height\n"
        "seconds = time.perf_counter() - start"
    )
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("--records", type=int, default=50_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--batch-mib",
        type=int,
        nargs="+",
        default=[64, 16],
        help="the streams' batch_bytes (a slice an eighth)",
    )
    parser.add_argument("--by", choices=sorted(QUERIES), default="minute")
    args = parser.parse_args()
    load = os.getloadavg()
    best: dict[str, tuple[float, float]] = {}
    with tempfile.TemporaryDirectory(dir=args.work) as folder:
        path = Path(folder) / "sh" / "20261221" / "600634.L2D"
        path.parent.mkdir(parents=True)
        tickgen = shutil.which("tickgen") or "tickgen"
        subprocess.run([tickgen, "--count", str(args.records), str(path)], check=True)
        size = path.stat().st_size
        for _ in range(args.repeat):
            for name, code in cases(path, args.batch_mib, args.by).items():
                seconds, peak = in_process(code)
                before = best.get(name, (float("inf"), 0.0))
                best[name] = (min(seconds, before[0]), max(peak, before[1]))
    baseline = in_process("import polars, pyarrow, duckdb, tickfile.polars\nseconds = 0")
    print(
        f"by {args.by}: one file of {args.records / 1e6:g} M records ({size / 2**20:.0f} MiB); "
        f"cores available: {_tickfile.available_cores()} of {os.cpu_count()}; "
        f"load average {load[0]:.1f} before, {os.getloadavg()[0]:.1f} after; "
        f"the interpreter with polars, pyarrow, duckdb and tickfile imported: "
        f"{baseline[1]:.0f} MiB\n"
    )
    print("| work | time | peak RSS | against reading whole |")
    print("|---|---|---|---|")
    whole_seconds, whole_peak = best[WHOLE]
    for name, (seconds, peak) in best.items():
        print(
            f"| {name} | {seconds:.2f} s | {peak:.0f} MiB "
            f"| {seconds / whole_seconds:.2f}x time, {peak / whole_peak:.2f}x memory |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
