#!/usr/bin/env python3
"""Archive benchmark: tick files to Parquet with tickfile.write_parquet on one
thread and on the machine's cores, against a numpy + pandas + pyarrow script
(bench/archive_pandas.py); peak memory of each conversion; bytes on disk per
record for zstd and snappy; a DuckDB aggregate over the dataset and over
tickcat's CSV; Spark through the data source and over the dataset.

Usage: bench/archive.py [--files N] [--records N] [--work DIR] [--repeat N]

Needs the package with its extras (pip install 'tickfile[all]', plus duckdb)
and tickgen and tickcat on PATH (they come with the package). Every
conversion runs in a fresh process, whose peak resident memory is its own.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

CONVERT = """
import sys, time
import pyarrow as pa
import tickfile, tickfile.parquet
import pyarrow.parquet  # what the writer imports, before the clock
import pandas  # which pyarrow.table() imports for the call's check table
dest, threads, compression, listing = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
paths = open(listing).read().split("\\n")
if threads == 1:  # pyarrow's own pools too, for one thread in all
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
start = time.perf_counter()
checks = tickfile.write_parquet(paths, dest, threads=threads or None, compression=compression)
print(time.perf_counter() - start, checks.exit_status)
"""

VWAP = """
SELECT count(*) AS groups, sum(vwap) AS total FROM (
  SELECT symbol, date_trunc('minute', timestamp) AS minute,
         sum(price * volume) / sum(volume) AS vwap
  FROM {source} GROUP BY ALL
)
"""

SPARK_VWAP = """
SELECT count(*) AS groups, sum(vwap) AS total FROM (
  SELECT symbol, date_trunc('minute', timestamp) AS minute,
         sum(CAST(price AS DOUBLE) * volume) / sum(volume) AS vwap
  FROM ticks GROUP BY 1, 2
)
"""


def measured(command: list[str], **kwargs) -> tuple[str, float, float]:
    """Runs a command: its standard output, wall seconds and peak MiB."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, **kwargs)
    out = process.stdout.read().decode() if process.stdout else ""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - start
    if process.returncode not in (0,):
        raise SystemExit(f"archive.py: {command[:3]} exited {process.returncode}")
    return out, seconds, usage.ru_maxrss / 1024


def size_of(folder: Path) -> int:
    return sum(path.stat().st_size for path in folder.rglob("*.parquet"))


def generate(work: Path, files: int, records: int) -> list[str]:
    ticks = work / "ticks"
    paths = [str(ticks / f"{600000 + i}.L2D") for i in range(files)]
    stamp = ticks / f".made-{files}-{records}"
    if stamp.exists():
        return paths
    shutil.rmtree(ticks, ignore_errors=True)
    ticks.mkdir(parents=True)
    tickgen = shutil.which("tickgen") or "tickgen"

    def one(i: int) -> None:
        subprocess.run(
            [tickgen, "--count", str(records), "--seed", str(i + 1), paths[i]], check=True
        )

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(one, range(files)))
    stamp.touch()
    return paths


def convert(work: Path, listing: Path, name: str, threads: int, compression: str, repeat: int):
    """Best seconds and highest peak MiB of `repeat` conversions in fresh processes."""
    best, peak = float("inf"), 0.0
    dest = work / name
    for _ in range(repeat):
        shutil.rmtree(dest, ignore_errors=True)
        out, _, mib = measured(
            [sys.executable, "-c", CONVERT, str(dest), str(threads), compression, str(listing)]
        )
        seconds, status = out.split()
        if status != "0":
            raise SystemExit(f"archive.py: the conversion reported status {status}")
        best, peak = min(best, float(seconds)), max(peak, mib)
    return best, peak, dest


def duckdb_times(dataset: Path, csv: Path, repeat: int) -> tuple[float, float, tuple, tuple]:
    import duckdb

    connection = duckdb.connect()
    connection.execute("SET TimeZone = 'UTC'")
    parquet = f"read_parquet('{dataset}/**/*.parquet', hive_partitioning = true)"
    text = (
        f"(SELECT regexp_extract(file, '([^/]+)\\.[^./]+$', 1) AS symbol, timestamp, price, volume"
        f" FROM read_csv('{csv}', header = true, columns = {{'file': 'VARCHAR',"
        " 'ordinal': 'BIGINT', 'time': 'INTEGER', 'timestamp': 'TIMESTAMPTZ', 'price': 'FLOAT',"
        " 'volume': 'BIGINT'}))"
    )
    results = []
    for source in (parquet, text):
        best = float("inf")
        for _ in range(repeat):
            start = time.perf_counter()
            [row] = connection.sql(VWAP.format(source=source)).fetchall()
            best = min(best, time.perf_counter() - start)
        results.append((best, row))
    return results[0][0], results[1][0], results[0][1], results[1][1]


def spark_times(glob: str, dataset: Path, repeat: int) -> dict[str, float]:
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    from tickfile.spark import TickFileDataSource

    spark = (
        SparkSession.builder.master("local[*]")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    spark.dataSource.register(TickFileDataSource)
    frames = {
        "data source": spark.read.format("tickfile").load(glob),
        "Parquet": spark.read.parquet(str(dataset)),
    }
    times: dict[str, float] = {}
    results = {}
    for name, frame in frames.items():
        frame.createOrReplaceTempView("ticks")
        for what, run in (("count", frame.count), ("VWAP", lambda: spark.sql(SPARK_VWAP).first())):
            best = float("inf")
            for _ in range(repeat):
                start = time.perf_counter()
                result = run()
                best = min(best, time.perf_counter() - start)
            times[f"{what}, {name}"] = best
            results[f"{what}, {name}"] = result
    spark.stop()
    if results["count, data source"] != results["count, Parquet"]:
        raise SystemExit("archive.py: Spark's counts differ")
    return times


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--files", type=int, default=1000)
    options.add_argument("--records", type=int, default=10_000)
    options.add_argument("--work", type=Path, default=Path("build/bench-archive"))
    options.add_argument("--repeat", type=int, default=3)
    arguments = options.parse_args()
    work: Path = arguments.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    paths = generate(work, arguments.files, arguments.records)
    listing = work / "paths.txt"
    listing.write_text("\n".join(paths))
    records = arguments.files * arguments.records
    cores = os.cpu_count() or 1
    repeat = arguments.repeat

    rows: list[tuple[str, str, str, str, str]] = []

    def row(name: str, seconds: float, peak: float | None, against: str = "") -> None:
        rate = f"{records / seconds / 1e6:.2f} M"
        rows.append((name, f"{seconds:.2f}", rate, "" if peak is None else f"{peak:.0f}", against))

    one, one_peak, _ = convert(work, listing, "one-thread", 1, "zstd", repeat)
    many, many_peak, zstd = convert(work, listing, "dataset", 0, "zstd", repeat)
    snappy_time, snappy_peak, snappy = convert(work, listing, "snappy", 0, "snappy", 1)
    shutil.rmtree(work / "pandas", ignore_errors=True)
    out, _, pandas_peak = measured(
        [sys.executable, str(HERE / "archive_pandas.py"), str(work / "pandas"), *paths]
    )
    pandas = float(out.split()[0])
    shutil.rmtree(work / "cli", ignore_errors=True)
    with open(listing, "rb") as names:
        _, cli, cli_peak = measured(
            [shutil.which("tickfile") or "tickfile", "parquet", str(work / "cli"), "-"],
            stdin=names,
        )

    target = 0.5 * min(cores, 8)
    row("write_parquet, one thread", one, one_peak, f"{pandas / one:.1f}x the pandas script")
    row(
        f"write_parquet, {cores} cores",
        many,
        many_peak,
        f"{one / many:.2f}x one thread (target {target:.1f}x)",
    )
    row(f"write_parquet, {cores} cores, snappy (once)", snappy_time, snappy_peak)
    row("tickfile parquet (the command, with start-up)", cli, cli_peak)
    row("numpy + pandas + pyarrow.parquet, file by file", pandas, pandas_peak)

    csv = work / "ticks.csv"
    start = time.perf_counter()
    with open(csv, "wb") as out_file:
        subprocess.run(
            [shutil.which("tickcat") or "tickcat", "--format=csv", *paths],
            stdout=out_file,
            check=True,
            env={**os.environ, "TZ": "UTC0"},
        )
    csv_seconds = time.perf_counter() - start
    parquet_q, csv_q, parquet_result, csv_result = duckdb_times(zstd, csv, repeat)
    if parquet_result[0] != csv_result[0]:
        raise SystemExit(f"archive.py: DuckDB's groups differ: {parquet_result} {csv_result}")
    spark = spark_times(str(work / "ticks" / "*.L2D"), zstd, max(1, repeat - 1))

    print(f"Records: {records} in {arguments.files} files; machine: {cores} cores")
    print()
    print("| run | s | records/s | peak MiB | against |")
    print("|---|---|---|---|---|")
    for name, seconds, rate, peak, against in rows:
        print(f"| {name} | {seconds} | {rate} | {peak} | {against} |")
    print()
    print("| on disk | bytes | bytes a record |")
    print("|---|---|---|")
    for name, folder in (
        ("zstd", zstd),
        ("snappy", snappy),
        ("pandas script, zstd", work / "pandas"),
    ):
        size = size_of(folder)
        print(f"| {name} | {size} | {size / records:.2f} |")
    print(
        f"| tickcat CSV ({csv_seconds:.2f} s to write) | {csv.stat().st_size} |"
        f" {csv.stat().st_size / records:.2f} |"
    )
    print()
    print("| query | s | against |")
    print("|---|---|---|")
    print(
        f"| DuckDB VWAP per symbol and minute, Parquet | {parquet_q:.3f} |"
        f" {csv_q / parquet_q:.1f}x faster than over the CSV |"
    )
    print(f"| DuckDB VWAP per symbol and minute, tickcat CSV | {csv_q:.3f} | |")
    for name, seconds in spark.items():
        print(f"| Spark local[*] {name} | {seconds:.2f} | |")
    print()
    print(f"DuckDB groups: {parquet_result[0]} (Parquet) and {csv_result[0]} (CSV)")


if __name__ == "__main__":
    main()
