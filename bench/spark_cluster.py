#!/usr/bin/env python3
"""Spark on a standalone cluster: count() and VWAP per symbol over an archive
of tick files through the JVM data source (tickfile-spark.jar) and the Python
one, against spark.read.parquet of the same archive written once by
tickfile.write_parquet.

The archive is --files files of --records records from tickgen, laid out as
<work>/archive/sh/<date>/<symbol>.L2D over --days trading dates (kept between
runs); the dataset is written afresh into <work>/parquet-<keys>. A master and
--workers workers of --worker-cores cores each run on 127.0.0.1 (pyspark's own
bin/spark-class, tests/python/spark_cluster.py), the driver in this process;
the cluster is stopped at the end, however the run ends (Ctrl-C, SIGTERM).

Both sources must give the same count (files times records) and the same VWAP
of every symbol (to a relative 1e-9: float sums in another order) before any
run is timed. Then, in each of --rounds rounds, every query runs on the raw
files through the JVM source, through the Python source (registered here as
tickfile_python: with the jar in the session, Spark keeps the name tickfile
for the JVM one), through the Python source with the query's columns given
as a schema (only they cross from the Python workers into the JVM), and on
the dataset, one after the other, in the same session; the best and the
median of each are given. With --drop-caches the page cache is dropped
(echo 3 > /proc/sys/vm/drop_caches, as root) before every run, each source
alike; without it every run after the first reads from the page cache.

Usage: bench/spark_cluster.py [--files N] [--records N] [--days N] [--rounds N]
           [--workers N] [--worker-cores N] [--partitioning KEYS]
           [--worker-memory M] [--max-partition-bytes B] [--work DIR] [--tickgen PATH]
           [--drop-caches]
Run it in an environment with the package and its spark extra
(pip install '.[spark]'); tickgen is taken from beside the interpreter, else
from PATH (or --tickgen). Needs a Java runtime (17).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import datetime as dt
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
# First, ahead of this folder: the cluster's module there has this script's name.
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import pyspark  # noqa: E402
import spark_cluster  # noqa: E402 (the test suite's cluster, found through the path above)
from pyspark.sql import DataFrame, DataFrameReader, SparkSession  # noqa: E402
from pyspark.sql import functions as f  # noqa: E402

import tickfile  # noqa: E402
import tickfile.parquet  # noqa: E402

FIRST_DATE = dt.date(2026, 12, 21)  # a Monday
TOLERANCE = 1e-9  # relative, for VWAPs summed in another order


def trading_dates(days: int) -> list[dt.date]:
    """The first ``days`` weekdays from FIRST_DATE."""
    dates: list[dt.date] = []
    day = FIRST_DATE
    while len(dates) < days:
        if day.weekday() < 5:
            dates.append(day)
        day += dt.timedelta(days=1)
    return dates


def archive(root: Path, tickgen: str, files: int, records: int, days: int) -> list[Path]:
    """Files spread over the dates' folders (each file starting on its
    folder's date), a symbol per file and date, each of its own seed; made
    once for given counts and kept."""
    dates = trading_dates(days)
    per_day = math.ceil(files / days)
    paths = [
        root / "sh" / dates[i // per_day].isoformat() / f"{600000 + i % per_day:06}.L2D"
        for i in range(files)
    ]
    stamp = root / f".made-{files}-{records}-{days}"
    if stamp.exists():
        return paths
    shutil.rmtree(root, ignore_errors=True)
    for path in paths:
        path.parent.mkdir(parents=True, exist_ok=True)

    def one(i: int) -> None:
        date = dates[i // per_day].isoformat()
        command = [tickgen, "--count", str(records), "--seed", str(i + 1), "--date", date]
        subprocess.run([*command, str(paths[i])], check=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        list(pool.map(one, range(files)))
    stamp.touch()
    return paths


def size_of(folder: Path, pattern: str) -> int:
    return sum(path.stat().st_size for path in folder.rglob(pattern))


def timed(run: Callable[[], object]) -> tuple[float, object]:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def vwaps(rows: list) -> dict[str, float]:
    return {row["symbol"]: row["vwap"] for row in rows}


def same_vwaps(raw: dict[str, float], parquet: dict[str, float]) -> bool:
    return raw.keys() == parquet.keys() and all(
        math.isclose(raw[s], parquet[s], rel_tol=TOLERANCE) for s in raw
    )


def drop_caches() -> None:
    """Empties the page cache (root only): the next read comes from the disk."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def session(master: str, workers: int, cores: int, executor_memory: str) -> SparkSession:
    """A session on the cluster with the JVM source's jar, its executors all
    registered, the Python source registered as tickfile_python."""
    import tickfile.spark
    from tickfile.spark import TickFileDataSource

    class PythonSource(TickFileDataSource):
        @classmethod
        def name(cls) -> str:
            return "tickfile_python"

    settings = {
        "spark.jars": tickfile.spark.jar(),
        "spark.driver.host": "127.0.0.1",
        "spark.driver.bindAddress": "127.0.0.1",
        "spark.driver.memory": "2g",
        "spark.executor.cores": str(cores),
        "spark.executor.memory": executor_memory,
        "spark.cores.max": str(workers * cores),
        "spark.ui.enabled": "false",
        "spark.ui.showConsoleProgress": "false",
        "spark.pyspark.python": sys.executable,
        "spark.sql.session.timeZone": "UTC",
        "spark.sql.shuffle.partitions": str(workers * cores),
    }
    builder = SparkSession.builder.master(master).appName("tickfile-spark-cluster-bench")
    for key, value in settings.items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    deadline = time.monotonic() + 120
    # The driver's block manager and one per worker.
    while spark.sparkContext._jsc.sc().getExecutorMemoryStatus().size() < workers + 1:
        if time.monotonic() > deadline:
            spark.stop()
            raise SystemExit("spark_cluster.py: the executors did not come")
        time.sleep(0.2)
    spark.dataSource.register(PythonSource)
    return spark


def measure(spark: SparkSession, arguments: argparse.Namespace, root: Path, dataset: Path) -> dict:
    """Checks that the sources agree, then times the paired rounds."""

    def tick_reader(columns: str | None = None, source: str = "tickfile_python") -> DataFrameReader:
        # A reader of its own each time: schema() changes the reader it is called on.
        reader = spark.read.format(source)
        if arguments.max_partition_bytes:
            reader = reader.option("maxPartitionBytes", arguments.max_partition_bytes)
        return reader if columns is None else reader.schema(columns)

    def parquet_reader() -> DataFrameReader:
        if "date" not in arguments.partitioning:  # no hive key above the folders
            return spark.read.option("recursiveFileLookup", "true")
        return spark.read

    # Each run loads afresh (listing the files, as a new query does) and
    # builds its query anew: a DataFrame run twice keeps its plan and would
    # skip the shuffle's map stage, whose output Spark keeps. "Python, columns
    # given" names the query's columns in a schema, so that only they cross
    # from the Python workers into the JVM (Spark's Python sources prune no
    # columns themselves).
    def frames(columns: str) -> dict[str, Callable[[], DataFrame]]:
        return {
            "JVM source": lambda: tick_reader(source="tickfile").load(str(root)),
            "Python source": lambda: tick_reader().load(str(root)),
            "Python, columns given": lambda: tick_reader(columns).load(str(root)),
            "parquet": lambda: parquet_reader().parquet(str(dataset)),
        }

    def count_of(frame: Callable[[], DataFrame]) -> Callable[[], int]:
        return lambda: frame().count()

    def vwap_of(frame: Callable[[], DataFrame]) -> Callable[[], list]:
        price_volume = f.col("price").cast("double") * f.col("volume")
        vwap = (f.sum(price_volume) / f.sum("volume")).alias("vwap")
        return lambda: frame().groupBy("symbol").agg(vwap).collect()

    queries: dict[str, dict[str, Callable[[], object]]] = {
        "count": {name: count_of(frame) for name, frame in frames("volume long").items()},
        "VWAP per symbol": {
            name: vwap_of(frame)
            for name, frame in frames("symbol string, price float, volume long").items()
        },
    }
    expected = arguments.files * arguments.records
    counts = {name: run() for name, run in queries["count"].items()}
    if set(counts.values()) != {expected}:
        raise SystemExit(f"spark_cluster.py: counts differ: {counts}, expected {expected}")
    found = {name: vwaps(run()) for name, run in queries["VWAP per symbol"].items()}
    for name, found_vwaps in found.items():
        if not same_vwaps(found_vwaps, found["parquet"]):
            raise SystemExit(f"spark_cluster.py: the VWAPs of {name} and the dataset differ")
    times: dict[str, dict[str, list[float]]] = {
        query: {name: [] for name in runs} for query, runs in queries.items()
    }
    for _ in range(arguments.rounds):
        for query, runs in queries.items():
            for name, run in runs.items():
                if arguments.drop_caches:
                    drop_caches()
                times[query][name].append(timed(run)[0])
    partitions = {
        name: frame().rdd.getNumPartitions() for name, frame in frames("volume long").items()
    }
    return {
        "times": times,
        "partitions": partitions,
        "symbols": len(found["parquet"]),
    }


def main() -> int:
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--files", type=int, default=1000)
    options.add_argument("--records", type=int, default=20_000, help="records a file")
    options.add_argument("--days", type=int, default=5, help="date folders")
    options.add_argument("--rounds", type=int, default=7)
    options.add_argument("--workers", type=int, default=2)
    options.add_argument("--worker-cores", type=int, default=2, help="cores a worker")
    options.add_argument("--worker-memory", default="4g", help="each worker's, its executor's")
    options.add_argument(
        "--partitioning", default="date", help="the dataset's keys: date (default), date,symbol"
    )
    options.add_argument(
        "--max-partition-bytes", help="the data source's maxPartitionBytes (default its own)"
    )
    options.add_argument("--work", type=Path, default=Path("build/bench-spark-cluster"))
    options.add_argument("--tickgen", help="the sample writer (default: beside python, or PATH)")
    options.add_argument(
        "--drop-caches", action="store_true", help="drop the page cache before every run (root)"
    )
    arguments = options.parse_args()
    if arguments.drop_caches:
        try:
            drop_caches()
        except OSError as error:
            print(f"spark_cluster.py: cannot drop the page cache: {error}", file=sys.stderr)
            return 1
    arguments.partitioning = [key for key in arguments.partitioning.split(",") if key]
    beside = Path(sys.executable).with_name("tickgen")
    tickgen = arguments.tickgen or (str(beside) if beside.exists() else shutil.which("tickgen"))
    if not tickgen:
        print("spark_cluster.py: no tickgen beside python or on PATH", file=sys.stderr)
        return 1
    # SIGTERM as Ctrl-C: the blocks below stop the session and the cluster.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work: Path = arguments.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    load_before = os.getloadavg()
    root = work / "archive"
    paths = archive(root, tickgen, arguments.files, arguments.records, arguments.days)
    dataset = work / f"parquet-{'-'.join(arguments.partitioning) or 'none'}"
    shutil.rmtree(dataset, ignore_errors=True)
    write_s, checks = timed(
        lambda: tickfile.parquet.write_parquet(
            paths, dataset, partitioning=tuple(arguments.partitioning)
        )
    )
    if checks.exit_status:  # type: ignore[attr-defined]
        raise SystemExit("spark_cluster.py: write_parquet skipped files")
    logs = work / "cluster"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir()
    # The driver's JVM on the loopback address too, the workers' Python this one.
    os.environ.update(SPARK_LOCAL_IP="127.0.0.1", PYSPARK_PYTHON=sys.executable)
    workers, cores = arguments.workers, arguments.worker_cores
    with spark_cluster.standalone(
        logs, workers=workers, cores=cores, memory=arguments.worker_memory
    ) as cluster:
        spark = session(cluster.master, workers, cores, arguments.worker_memory)
        try:
            load_start = os.getloadavg()
            measured = measure(spark, arguments, root, dataset)
            load_end = os.getloadavg()
        finally:
            # After Ctrl-C or SIGTERM mid-call the gateway may be gone: the
            # cluster is stopped all the same, and the interrupt kept.
            with contextlib.suppress(Exception):
                spark.stop()

    records = arguments.files * arguments.records
    raw_bytes, parquet_bytes = size_of(root, "*.L2D"), size_of(dataset, "*.parquet")
    partitions = measured["partitions"]
    print(
        f"archive: {arguments.files} files of {arguments.records} records ({records} records,"
        f" {raw_bytes / 2**20:.0f} MiB) in {arguments.days} date folders,"
        f" {measured['symbols']} symbols"
    )
    print(
        f"Parquet: partitioned by {','.join(arguments.partitioning) or 'nothing'},"
        f" {parquet_bytes / 2**20:.0f} MiB, written by write_parquet in {write_s:.2f} s"
    )
    print(
        f"cluster: {workers} workers of {cores} cores ({workers * cores} task slots),"
        f" pyspark {pyspark.__version__}; partitions: JVM source {partitions['JVM source']},"
        f" Python source {partitions['Python source']}, Parquet {partitions['parquet']}"
        + (
            f" (maxPartitionBytes {arguments.max_partition_bytes})"
            if arguments.max_partition_bytes
            else ""
        )
    )
    print(
        f"machine: {os.cpu_count()} cores; load average {load_before[0]:.1f} before the archive,"
        f" {load_start[0]:.1f} at the first query, {load_end[0]:.1f} at the end;"
        f" {arguments.rounds} rounds, the sources taking turns"
        + ("; the page cache dropped before every run" if arguments.drop_caches else "")
    )
    print()
    print("| query | source | best s | median s | against Parquet, best and median |")
    print("|---|---|---|---|---|")
    for query, runs in measured["times"].items():
        parquet_best, parquet_median = min(runs["parquet"]), statistics.median(runs["parquet"])
        for name, taken in runs.items():
            best, median = min(taken), statistics.median(taken)
            print(
                f"| {query} | {name} | {best:.2f} | {median:.2f} |"
                f" {best / parquet_best:.1f}x, {median / parquet_median:.1f}x |"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
