"""The Spark data source: aggregates against the files decoded with struct,
globs over nested folders, lists, SQL, Parquet from the DataFrame, a dataset
of tickfile.write_parquet read back by Spark's own Parquet source, listings
that find nothing, go through links or name a file twice; a driver that only
lists (local and S3 files), partitions packed by bytes, files left out by
pushed filters, damaged files skipped and logged where they are read, the
checks as a DataFrame; and a standalone cluster of two workers reading a
local archive and a bucket."""

from __future__ import annotations

import datetime as dt
import json
import logging
import os
import pickle
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
import spark_cluster
from archive_data import EPOCH, UTC, aggregates, expected_rows, price_bits
from conftest import S3_CREDENTIALS, decode, record, tick_file, upload
from pyspark.errors import AnalysisException
from pyspark.sql import SparkSession
from pyspark.sql.datasource import (
    EqualNullSafe,
    EqualTo,
    GreaterThan,
    GreaterThanOrEqual,
    In,
    IsNotNull,
    LessThan,
    Not,
    StringStartsWith,
)

import tickfile
import tickfile.spark
from tickfile.spark import SCHEMA, TickFileDataSource, TickFileReader, date_folder, files_of


@pytest.fixture(scope="session")
def spark() -> Iterator:
    # The workers run this interpreter, which has the package.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("tickfile-tests")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.sql.shuffle.partitions", "2")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    session.dataSource.register(TickFileDataSource)
    yield session
    session.stop()


@pytest.fixture(scope="module")
def archive(tmp_path_factory, tickgen) -> dict[str, Path]:
    """Files in nested folders, one of them damaged, one not a tick file's name."""
    root = tmp_path_factory.mktemp("archive")
    (root / "2026-12-21" / "sh").mkdir(parents=True)
    (root / "2026-12-22").mkdir()
    damaged = root / "2026-12-22" / "600009.L2D"
    damaged.write_bytes(tick_file([record(1797900000, 1.0, 5)] * 4, count=10))
    (root / "notes.txt").write_text("not a tick file\n")
    return {
        "root": root,
        "a": tickgen(root / "2026-12-21" / "600001.L2D", count=900, seed=1),
        "b": tickgen(root / "2026-12-21" / "sh" / "600002.L2D", count=5000, seed=2),
        "c": tickgen(root / "2026-12-22" / "600001.L2D", count=700, seed=3, date="2026-12-22"),
        "damaged": damaged,
    }


def good(archive) -> list[Path]:
    return [archive[name] for name in ("a", "b", "c")]


def spark_aggregates(frame) -> dict[tuple[str, str], tuple]:
    from pyspark.sql import functions as f

    rows = (
        frame.groupBy("exchange", "symbol")
        .agg(
            f.count("*").alias("n"),
            f.sum("volume").alias("v"),
            f.min("timestamp").alias("first"),
            f.max("timestamp").alias("last"),
        )
        .collect()
    )
    # The session keeps UTC: its naive values are UTC.
    return {
        (r["exchange"], r["symbol"]): (
            r["n"],
            r["v"],
            r["first"].replace(tzinfo=UTC),
            r["last"].replace(tzinfo=UTC),
        )
        for r in rows
    }


def test_a_nested_glob_gives_the_aggregates_of_read_many(spark, archive) -> None:
    frame = spark.read.format("tickfile").load(f"{archive['root']}/**/*.L2D")
    assert [(f.name, f.dataType.simpleString()) for f in frame.schema.fields] == [
        ("file", "string"),
        ("exchange", "string"),
        ("symbol", "string"),
        ("time", "int"),
        ("timestamp", "timestamp"),
        ("price", "float"),
        ("volume", "bigint"),
        ("date", "date"),
    ]
    assert frame.count() == len(expected_rows(good(archive)))
    assert spark_aggregates(frame) == aggregates(good(archive))
    files = {r["file"] for r in frame.select("file").distinct().collect()}
    assert files == {str(path) for path in good(archive)}


def test_every_value_of_a_file(spark, archive) -> None:
    frame = spark.read.format("tickfile").load(str(archive["a"]))
    assert spark_rows(frame) == expected_rows([archive["a"]])


def test_a_schema_given_sends_those_columns_alone(spark, archive) -> None:
    frame = (
        spark.read.format("tickfile")
        .schema("volume long, symbol string, price float")
        .load(str(archive["a"]))
    )
    assert frame.columns == ["volume", "symbol", "price"]
    rows = sorted((r.symbol, price_bits(r.price), r.volume) for r in frame.collect())
    assert rows == sorted((row[2], row[5], row[6]) for row in expected_rows([archive["a"]]))


@pytest.mark.parametrize("schema", ["volume int", "symbol string, bid float"])
def test_a_schema_of_other_columns_is_refused(spark, archive, schema) -> None:
    frame = spark.read.format("tickfile").schema(schema).load(str(archive["a"]))
    with pytest.raises(Exception, match=r"no column .*; the columns are file string"):
        frame.collect()


def test_timestamps_show_the_exchanges_clock_in_its_zone(spark, archive) -> None:
    frame = spark.read.format("tickfile").load(str(archive["a"]))
    first = frame.orderBy("time").select("time", "timestamp").first()
    spark.conf.set("spark.sql.session.timeZone", "Asia/Shanghai")
    try:
        [shown] = frame.orderBy("time").selectExpr("date_format(timestamp, 'HH:mm:ss')").first()
        [hour] = frame.orderBy("time").selectExpr("hour(timestamp)").first()
    finally:
        spark.conf.set("spark.sql.session.timeZone", "UTC")
    # The stored second read as UTC fields is the clock in Shanghai.
    wall = dt.datetime.fromtimestamp(first.time, UTC)
    assert shown == wall.strftime("%H:%M:%S") == "09:30:03"
    assert hour == 9
    assert first.timestamp == (wall - dt.timedelta(hours=8)).replace(tzinfo=None)
    utc = spark.read.format("tickfile").option("utcOffset", "0").load(str(archive["a"]))
    assert utc.orderBy("time").first().timestamp == wall.replace(tzinfo=None)


def batch_rows(batches) -> list[tuple]:
    """The rows of Arrow batches read in this process, as expected_rows has them."""
    rows = []
    for batch in batches:
        for r in batch.to_pylist():
            rows.append(
                (
                    r["file"],
                    r["exchange"],
                    r["symbol"],
                    r["time"],
                    r["timestamp"],
                    price_bits(r["price"]),
                    r["volume"],
                    r["date"],
                )
            )
    return sorted(rows)


def test_damaged_files_are_skipped_and_logged_where_read(spark, archive, caplog) -> None:
    missing = archive["root"] / "missing.L2D"
    options = {"paths": f'["{archive["root"]}/**/*.L2D", "{missing}"]'}
    reader = TickFileReader(options)
    with caplog.at_level(logging.WARNING, logger="tickfile.spark"):
        partitions = reader.partitions()
    # The driver cannot tell a damaged file: it plans every file listed, logging none.
    assert [r for r in caplog.records if r.name == "tickfile.spark"] == []
    listed = sorted(os.fsdecode(source.name) for p in partitions for source in p.value)
    assert listed == sorted(map(str, [*good(archive), archive["damaged"], missing]))
    with caplog.at_level(logging.WARNING, logger="tickfile.spark"):
        rows = batch_rows(batch for p in partitions for batch in reader.read(p))
    assert rows == expected_rows(good(archive))
    logged = [r.getMessage() for r in caplog.records if r.name == "tickfile.spark"]
    assert len(logged) == 2
    assert str(archive["damaged"]) in logged[0] and "truncated" in logged[0]
    assert str(missing) in logged[1] and "unreadable" in logged[1]
    frame = spark.read.format("tickfile").load([f"{archive['root']}/**/*.L2D", str(missing)])
    assert frame.count() == len(expected_rows(good(archive)))


# (what is loaded, given the archive; the failure's message, which names the file)
@pytest.mark.parametrize(
    ("paths", "named"),
    [
        pytest.param(
            lambda a: [f"{a['root']}/**/*.L2D"],
            r"600009\.L2D: expected 10 records, actual 4 records",
            id="truncated",
        ),
        pytest.param(
            lambda a: [str(a["a"]), f"{a['root']}/missing.L2D"],
            r"FileNotFoundError: .*missing\.L2D",
            id="missing beside a good file",
        ),
    ],
)
def test_damaged_raise_fails_the_task_naming_the_file(spark, archive, paths, named) -> None:
    reader = spark.read.format("tickfile").option("damaged", "raise")
    with pytest.raises(Exception, match=named):
        reader.load(paths(archive)).count()


def test_a_list_a_folder_and_files_per_partition(spark, archive) -> None:
    frame = (
        spark.read.format("tickfile")
        .option("filesPerPartition", "1")
        .load([str(archive["a"]), str(archive["b"])])
    )
    assert frame.rdd.getNumPartitions() == 2
    assert frame.count() == 5900
    # A folder: every file under it, the damaged one and the notes skipped.
    folder = spark.read.format("tickfile").load(str(archive["root"]))
    assert folder.count() == len(expected_rows(good(archive)))


def test_sql_and_parquet_over_the_frame(spark, archive, tmp_path: Path) -> None:
    spark.read.format("tickfile").load(f"{archive['root']}/**/*.L2D").createOrReplaceTempView(
        "ticks"
    )
    [row] = spark.sql(
        "SELECT count(*) AS n, sum(volume) AS v FROM ticks WHERE symbol = '600001'"
    ).collect()
    expected = aggregates(good(archive))["", "600001"]
    assert (row.n, row.v) == expected[:2]
    spark.table("ticks").write.partitionBy("date").parquet(str(tmp_path / "out"))
    back = spark.read.parquet(str(tmp_path / "out"))
    assert back.count() == len(expected_rows(good(archive)))


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({}, "no path"),
        ({"path": "x", "damaged": "keep"}, "damaged"),
        ({"path": "x", "filesPerPartition": "0"}, "filesPerPartition"),
        ({"path": "x", "filesPerPartition": "two"}, "filesPerPartition"),
        ({"path": "x", "maxPartitionBytes": "0"}, "maxPartitionBytes"),
        ({"path": "x", "maxPartitionBytes": "-5"}, "maxPartitionBytes"),
        ({"path": "x", "maxPartitionBytes": "12q"}, "maxPartitionBytes"),
        ({"path": "x", "maxPartitionBytes": "1.5m"}, "maxPartitionBytes"),
        ({"path": "x", "maxPartitionBytes": ""}, "maxPartitionBytes"),
        ({"path": "x", "filterPushdown": "yes"}, "filterPushdown"),
        ({"path": "x", "utcOffset": "24"}, "utcOffset"),
        ({"path": "x", "utcOffset": "eight"}, "utcOffset"),
    ],
)
def test_bad_options(options, message) -> None:
    with pytest.raises(ValueError, match=message):
        TickFileReader(options)


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    """Small files behind links: good/ (3 and 5 records), damaged/ (no file
    whole), empty/, linked/ (7, and a link to good/), loop/ (2 and 4, and a
    link from loop/inner back up to loop/)."""
    root = tmp_path_factory.mktemp("tree")

    def put(name: str, records: int, count: int | None = None) -> None:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        rows = [record(1797900000 + i, 10.5, 100) for i in range(records)]
        path.write_bytes(tick_file(rows, count=count))

    put("good/a.L2D", 3)
    put("good/sub/b.L2D", 5)
    put("damaged/x.L2D", 2, count=6)
    (root / "damaged" / "y.L2D").write_bytes(b"short")
    (root / "empty").mkdir()
    put("linked/c.L2D", 7)
    (root / "linked" / "to_good").symlink_to(root / "good", target_is_directory=True)
    put("loop/d.L2D", 2)
    put("loop/inner/e.L2D", 4)
    (root / "loop" / "inner" / "back").symlink_to("..", target_is_directory=True)
    return root


def missing(path: str) -> str:
    return f"FileNotFoundError: Path does not exist: {{root}}/{path}"


# (paths under the tree, options, rows or the error's line)
@pytest.mark.parametrize(
    ("paths", "options", "expected"),
    [
        pytest.param(["good/*.L3D"], {}, missing("good/*.L3D"), id="empty glob"),
        pytest.param(["good/c.L2D"], {}, missing("good/c.L2D"), id="missing file"),
        pytest.param(["gone"], {}, missing("gone"), id="missing folder"),
        pytest.param(["no\nsuch.L2D"], {}, missing("no\\nsuch.L2D"), id="newline, escaped"),
        pytest.param(
            ["good", "good/*.L3D"], {}, missing("good/*.L3D"), id="empty glob beside a folder"
        ),
        pytest.param(["good", "good/c.L2D"], {}, 8, id="missing file beside a folder"),
        pytest.param(["damaged"], {}, 0, id="all damaged"),
        pytest.param(["empty"], {}, 0, id="empty folder"),
        pytest.param(["linked"], {}, 15, id="linked folder"),
        pytest.param(["loop"], {}, 6, id="link loop, a folder"),
        pytest.param(["loop/**/*.L2D"], {}, 6, id="link loop, a glob"),
        pytest.param(["good", "good/a.L2D"], {}, 8, id="a file named twice"),
        pytest.param(
            ["good"],
            {"damage": "raise"},
            "ValueError: tickfile data source: unknown option 'damage';"
            " the options are path, paths, damaged, filesPerPartition, filterPushdown,"
            " maxPartitionBytes and utcOffset",
            id="misspelt option",
        ),
        pytest.param(
            ["good"],
            {"FilesPerPartition": "1", "UTCOFFSET": "0", "MAXPARTITIONBYTES": "1k"},
            8,
            id="options in any case",
        ),
    ],
)
def test_listings(spark, tree, paths, options, expected) -> None:
    given = [f"{tree}/{path}" for path in paths]

    def rows() -> int:
        # One path goes to the source as "path", several as "paths".
        reader = spark.read.format("tickfile").options(**options)
        return len(reader.load(given[0] if len(given) == 1 else given).collect())

    if isinstance(expected, int):
        assert rows() == expected
        return
    with pytest.raises(AnalysisException) as raised:
        rows()
    # A whole line: a raw control character would have broken it.
    assert expected.format(root=tree) in str(raised.value).splitlines()


# One path (str, bytes or path-like) or several; each file once.
@pytest.mark.parametrize(
    ("given", "expected"),
    [
        pytest.param(lambda root: str(root / "good"), ["good/a.L2D", "good/sub/b.L2D"], id="str"),
        pytest.param(
            lambda root: os.fsencode(root / "good"), ["good/a.L2D", "good/sub/b.L2D"], id="bytes"
        ),
        pytest.param(lambda root: root / "good", ["good/a.L2D", "good/sub/b.L2D"], id="Path"),
        pytest.param(lambda root: root / "good" / "a.L2D", ["good/a.L2D"], id="Path of a file"),
        pytest.param(
            lambda root: [root / "good", str(root / "good" / "a.L2D"), root / "gone.L2D"],
            ["good/a.L2D", "good/sub/b.L2D", "gone.L2D"],
            id="list, a missing file kept",
        ),
        pytest.param(
            lambda root: [f"{root}/linked", f"{root}/good"],
            ["linked/c.L2D", "linked/to_good/a.L2D", "linked/to_good/sub/b.L2D"],
            id="folder again through a link",
        ),
        pytest.param(
            lambda root: f"{root}/loop/**/*.L2D",
            ["loop/d.L2D", "loop/inner/e.L2D"],
            id="link loop, a glob",
        ),
    ],
)
def test_files_of(tree, given, expected) -> None:
    assert files_of(given(tree)) == [f"{tree}/{name}" for name in expected]


def test_spark_reads_a_written_dataset_with_no_types_given(spark, archive, tmp_path) -> None:
    # Codes with leading zeros, under two exchanges.
    folders = [tmp_path / "in" / "sh", tmp_path / "in" / "sz"]
    paths = []
    for folder in folders:
        folder.mkdir(parents=True)
        paths.append(folder / "000001.L2D")
        paths[-1].write_bytes(archive["a"].read_bytes())
    dest = tmp_path / "dataset"
    tickfile.write_parquet(paths, dest, partitioning=("date", "exchange", "symbol"))
    back = spark.read.parquet(str(dest))
    types = {f.name: f.dataType.simpleString() for f in back.schema.fields}
    assert (types["exchange"], types["symbol"], types["date"]) == ("string", "string", "date")
    assert (types["timestamp"], types["volume"]) == ("timestamp", "bigint")
    assert spark_aggregates(back) == aggregates(paths)
    assert {
        (r.exchange, r.symbol) for r in back.select("exchange", "symbol").distinct().collect()
    } == {
        ("sh", "000001"),
        ("sz", "000001"),
    }


# --- Options ----------------------------------------------------------------------


# maxPartitionBytes as written -> bytes; Spark's units are binary
@pytest.mark.parametrize(
    ("written", "expected"),
    [
        ("134217728", 134217728),
        ("128m", 134217728),
        ("128MB", 134217728),
        ("1g", 1073741824),
        (" 2 kb ", 2048),
        ("8k", 8192),
        ("1t", 1099511627776),
        ("7b", 7),
    ],
)
def test_max_partition_bytes_as_spark_writes_bytes(written, expected) -> None:
    assert TickFileReader({"path": "x", "maxPartitionBytes": written}).max_partition_bytes == (
        expected
    )


def test_defaults() -> None:
    reader = TickFileReader({"path": "x"})
    assert (reader.max_partition_bytes, reader.files_per_partition) == (128 * 1024 * 1024, None)
    assert (reader.damaged, reader.pushdown, reader.offset) == ("skip", False, 8 * 3600)


# --- The driver lists ---------------------------------------------------------------

BUCKET = "ticks"


# The archive of the driver and cluster tests: (records, seed, date) of each good file.
REMOTE_FILES = {
    "sh/20261221/000001.L2D": (300, 1, "2026-12-21"),
    "sz/20261221/000001.L2D": (200, 2, "2026-12-21"),
    "sh/20261222/600000.L2D": (400, 3, "2026-12-22"),
}
REMOTE_DAMAGED = "sh/20261222/600009.L2D"


@pytest.fixture(scope="module")
def remote(tmp_path_factory, tickgen, s3_server: str) -> dict:
    """The same archive on disk and in the bucket: three good files and a damaged one."""
    root = tmp_path_factory.mktemp("remote")
    for name, (count, seed, date) in REMOTE_FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        tickgen(root / name, count=count, seed=seed, date=date)
    (root / REMOTE_DAMAGED).write_bytes(tick_file([record(1, 1.0, 1)] * 2, count=5))
    upload(root, s3_server, BUCKET, "*.L2D")
    return {"root": root, "good": sorted(root / name for name in REMOTE_FILES)}


@pytest.fixture
def no_reading(monkeypatch) -> None:
    """The binding's readers and the fetching of remote bytes fail, as the
    driver must never call them."""

    def refuse(*args: object, **kwargs: object) -> None:
        raise AssertionError("the driver read a file")

    for module, name in [
        (tickfile._tickfile, "read_files"),
        (tickfile._tickfile, "check_files"),
        (tickfile._tickfile, "read_file"),
        (tickfile._sources, "fetch"),
    ]:
        monkeypatch.setattr(module, name, refuse)


# In listing order: sh's folders, then sz's; the damaged file is planned too.
LISTED = [
    "sh/20261221/000001.L2D",
    "sh/20261222/600000.L2D",
    "sh/20261222/600009.L2D",
    "sz/20261221/000001.L2D",
]


@pytest.mark.parametrize("where", ["local", "s3"])
def test_the_driver_lists_names_and_sizes_and_reads_nothing(remote, no_reading, where) -> None:
    base = str(remote["root"]) if where == "local" else f"s3://{BUCKET}"
    options = {"paths": json.dumps([base, f"{base}/sz/gone.L2D"]), "maxPartitionBytes": "6000"}
    partitions = TickFileReader(options).partitions()
    planned = [[os.fsdecode(s.name) for s in p.value] for p in partitions]
    # 6000 bytes: the two larger files alone (6684 and 8684 bytes), then the
    # damaged one (724), sz's (4684) and the missing one (no size) together.
    assert planned == [
        [f"{base}/{LISTED[0]}"],
        [f"{base}/{LISTED[1]}"],
        [f"{base}/{LISTED[2]}", f"{base}/{LISTED[3]}", f"{base}/sz/gone.L2D"],
    ]
    sizes = [s.size for p in partitions for s in p.value]
    on_disk = [(remote["root"] / name).stat().st_size for name in LISTED]
    assert sizes[:4] == on_disk and on_disk[2] == 684 + 40
    assert sizes[4] is None
    # What a task is sent survives pickling whole.
    for partition in partitions:
        back = pickle.loads(pickle.dumps(partition.value))
        assert [(s.given, s.name, s.path, s.size) for s in back] == [
            (s.given, s.name, s.path, s.size) for s in partition.value
        ]


def test_remote_partitions_are_fetched_where_they_are_read(remote, caplog) -> None:
    reader = TickFileReader({"path": f"s3://{BUCKET}/sh"})
    [partition] = reader.partitions()
    with caplog.at_level(logging.WARNING, logger="tickfile.spark"):
        rows = batch_rows(reader.read(partition))
    expected = [
        (f"s3://{BUCKET}/{row[0][len(str(remote['root'])) + 1 :]}", *row[1:])
        for row in expected_rows([p for p in remote["good"] if "/sh/" in str(p)])
    ]
    assert rows == sorted(expected)
    [logged] = [r.getMessage() for r in caplog.records if r.name == "tickfile.spark"]
    assert logged == (
        f"skipped, truncated: file counts more records than it holds: s3://{BUCKET}/"
        f"{REMOTE_DAMAGED}: expected 5 records, actual 2 records"
    )


# --- Partitions by bytes ------------------------------------------------------------

SMALL_RECORDS = 10  # a small file is 684 + 10 * 20 = 884 bytes
BIG_RECORDS = 2_000_000  # 40_000_684 bytes


@pytest.fixture(scope="module")
def skewed(tmp_path_factory, tickgen) -> dict:
    """150 small files, one of 2 million records, 150 small ones: in that order."""
    root = tmp_path_factory.mktemp("skewed")
    rows = [record(1797845400 + k, 10.0, 1) for k in range(SMALL_RECORDS)]
    small = []
    for folder in ("a", "c"):
        (root / folder).mkdir()
        for i in range(150):
            small.append(root / folder / f"{i:06}.L2D")
            small[-1].write_bytes(tick_file(rows))
    (root / "b").mkdir()
    big = tickgen(root / "b" / "600000.L2D", count=BIG_RECORDS, seed=5)
    return {"root": root, "big": big, "order": [*small[:150], big, *small[150:]]}


# (maxPartitionBytes, filesPerPartition, files in each partition in turn)
@pytest.mark.parametrize(
    ("max_bytes", "max_files", "counts"),
    [
        pytest.param(None, None, [301], id="default 128 MiB: all together"),
        pytest.param(
            "10000", None, [11] * 13 + [7, 1] + [11] * 13 + [7], id="11 small a partition"
        ),
        pytest.param("8840", None, [10] * 15 + [1] + [10] * 15, id="exactly 10 small"),
        pytest.param(
            "10000", "4", [4] * 37 + [2, 1] + [4] * 37 + [2], id="at most 4 files as well"
        ),
        pytest.param("32m", None, [150, 1, 150], id="the big file alone"),
        pytest.param("40001568", None, [150, 2, 149], id="room for the big file and one"),
        pytest.param("1", None, [1] * 301, id="every file alone"),
    ],
)
def test_partitions_by_bytes(skewed, no_reading, max_bytes, max_files, counts) -> None:
    options = {"path": str(skewed["root"])}
    if max_bytes is not None:
        options["maxPartitionBytes"] = max_bytes
    if max_files is not None:
        options["filesPerPartition"] = max_files
    planned = [[os.fsdecode(s.name) for s in p.value] for p in TickFileReader(options).partitions()]
    assert [len(files) for files in planned] == counts
    assert [name for files in planned for name in files] == list(map(str, skewed["order"]))


def test_a_skewed_archive_on_spark(spark, skewed) -> None:
    frame = (
        spark.read.format("tickfile").option("maxPartitionBytes", "10000").load(str(skewed["root"]))
    )
    assert frame.rdd.getNumPartitions() == 29
    assert frame.count() == 300 * SMALL_RECORDS + BIG_RECORDS


# --- Filters pushed down --------------------------------------------------------------


# path -> the date its folders name
@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("sh/20261221/600000.L2D", dt.date(2026, 12, 21)),
        ("x/2026-12-22/sh/600000.L2D", dt.date(2026, 12, 22)),
        ("20261221/2026-12-22/a.L2D", dt.date(2026, 12, 22)),
        ("20261220/20261332/a.L2D", dt.date(2026, 12, 20)),
        ("s3://ticks/sz/20240229/000001.L2D", dt.date(2024, 2, 29)),
        ("20230229/a.L2D", None),
        ("2026122/a.L2D", None),
        ("2026-1221/a.L2D", None),
        ("x20261221/a.L2D", None),
        ("2026-12-21x/a.L2D", None),
        ("sh/20261221.L2D", None),
        ("20261221", None),
        (b"sh/\xff/20261221/a.L2D", dt.date(2026, 12, 21)),
    ],
)
def test_date_folder(path, expected) -> None:
    assert date_folder(path) == expected


def codes(exchange: str, folder: str, first: int) -> list[str]:
    return [f"{exchange}/{folder}/{first + i:06}.L2D" for i in range(50)]


SH21 = codes("sh", "20261221", 600000)
SH22 = codes("sh", "2026-12-22", 600050)
SZ21 = codes("sz", "20261221", 0)
SZ_UNDATED = codes("sz", "latest", 50)


@pytest.fixture(scope="module")
def crowd(tmp_path_factory) -> Path:
    """200 files, one code each: 100 of sh under two date folders, 50 of sz
    under one, and 50 of sz in a folder of no date holding rows of both days."""
    root = tmp_path_factory.mktemp("crowd")
    day = {d: int(dt.datetime(2026, 12, d, 9, 30, tzinfo=UTC).timestamp()) for d in (21, 22)}
    for group, dates in [(SH21, [21]), (SH22, [22]), (SZ21, [21]), (SZ_UNDATED, [21, 22])]:
        for i, name in enumerate(group):
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            rows = [
                record(day[dates[k % len(dates)]] + 3 * k, 10.0 + i / 64, 100 + k)
                for k in range(2 + i % 5)
            ]
            path.write_bytes(tick_file(rows))
    return root


D21, D22 = dt.date(2026, 12, 21), dt.date(2026, 12, 22)


# (the filters pushed, the files planned, indices of the filters handed back)
PLANS = {
    "one symbol": ([EqualTo(("symbol",), "600007")], ["sh/20261221/600007.L2D"], []),
    "symbols in a list": (
        [In(("symbol",), ("600060", "000010", "999999"))],
        ["sh/2026-12-22/600060.L2D", "sz/20261221/000010.L2D"],
        [],
    ),
    "an exchange, null-safe": ([EqualNullSafe(("exchange",), "sz")], SZ21 + SZ_UNDATED, []),
    "not an exchange": ([Not(EqualTo(("exchange",), "sh"))], SZ21 + SZ_UNDATED, []),
    "an exchange in other case": ([EqualTo(("exchange",), "SH")], [], []),
    "a date: undated files stay": ([EqualTo(("date",), D22)], SH22 + SZ_UNDATED, [0]),
    "an exchange and days before": (
        [EqualTo(("exchange",), "sh"), LessThan(("date",), D22)],
        SH21,
        [1],
    ),
    "days from, not one code": (
        [GreaterThanOrEqual(("date",), D22), Not(In(("symbol",), ("600050", "000099")))],
        SH22[1:] + SZ_UNDATED[:-1],
        [0],
    ),
    "dates in a list": ([In(("date",), (D21, dt.date(2027, 1, 4)))], SH21 + SZ21 + SZ_UNDATED, [0]),
    "other columns": (
        [GreaterThan(("volume",), 5), IsNotNull(("symbol",))],
        SH21 + SH22 + SZ21 + SZ_UNDATED,
        [0, 1],
    ),
    "a symbol as a number": ([EqualTo(("symbol",), 600007)], SH21 + SH22 + SZ21 + SZ_UNDATED, [0]),
    "a prefix": ([StringStartsWith(("symbol",), "6000")], SH21 + SH22 + SZ21 + SZ_UNDATED, [0]),
    "a date as an instant": (
        [EqualTo(("date",), dt.datetime(2026, 12, 22))],
        SH21 + SH22 + SZ21 + SZ_UNDATED,
        [0],
    ),
}


@pytest.mark.parametrize("case", PLANS)
def test_pushed_filters_plan_only_the_files_that_can_match(crowd, no_reading, case) -> None:
    filters, files, returned = PLANS[case]
    source = TickFileDataSource(
        {"path": str(crowd), "filterPushdown": "true", "maxPartitionBytes": "1"}
    )
    reader = source.reader(SCHEMA)
    left = list(reader.pushFilters(list(filters)))
    assert [filters.index(f) for f in left] == returned
    assert all(any(f is given for given in filters) for f in left)  # the objects handed in
    partitions = reader.partitions()
    planned = [os.fsdecode(s.name) for p in partitions for s in p.value]
    # Each file its own partition: one symbol's file is one partition.
    assert len(partitions) == len(planned)
    assert sorted(planned) == sorted(f"{crowd}/{name}" for name in files)


@pytest.fixture
def pushdown(spark) -> Iterator[None]:
    spark.conf.set("spark.sql.python.filterPushdown.enabled", "true")
    try:
        yield
    finally:
        spark.conf.unset("spark.sql.python.filterPushdown.enabled")


def spark_rows(frame) -> list[tuple]:
    """A frame's rows as expected_rows has them (the session keeps UTC)."""
    return sorted(
        (
            r.file,
            r.exchange,
            r.symbol,
            r.time,
            r.timestamp.replace(tzinfo=UTC),
            price_bits(r.price),
            r.volume,
            r.date,
        )
        for r in frame.collect()
    )


# (a query's condition, the files it plans, which of their rows it keeps)
QUERIES = {
    "one symbol": ("symbol = '600007'", ["sh/20261221/600007.L2D"], lambda row: True),
    "an exchange and codes": (
        "exchange = 'sz' AND symbol IN ('000003', '000077', '600001')",
        ["sz/20261221/000003.L2D", "sz/latest/000077.L2D"],
        lambda row: True,
    ),
    "a day": ("date = DATE'2026-12-22'", SH22 + SZ_UNDATED, lambda row: row[7] == D22),
    "sh before a day": ("exchange = 'sh' AND date < DATE'2026-12-22'", SH21, lambda row: True),
    "a day or a code: nothing pushed": (
        "date = DATE'2026-12-22' OR symbol = '600007'",
        SH21 + SH22 + SZ21 + SZ_UNDATED,
        lambda row: row[7] == D22 or row[2] == "600007",
    ),
}


@pytest.mark.parametrize("case", QUERIES)
def test_queries_with_pushdown_read_only_what_can_match(spark, crowd, pushdown, case) -> None:
    condition, files, keep = QUERIES[case]
    frame = (
        spark.read.format("tickfile")
        .option("filterPushdown", "true")
        .option("maxPartitionBytes", "1")
        .load(str(crowd))
        .where(condition)
    )
    assert frame.rdd.getNumPartitions() == len(files)
    paths = [crowd / name for name in files]
    assert spark_rows(frame) == [row for row in expected_rows(paths) if keep(row)]


def test_pushdown_takes_the_option_and_the_session_conf(spark, crowd) -> None:
    def frame(**options: str):
        reader = spark.read.format("tickfile").options(maxPartitionBytes="1", **options)
        return reader.load(str(crowd)).where("symbol = '600007'")

    # The option alone: Spark refuses a reader that takes filters.
    with pytest.raises(AnalysisException, match=r"spark\.sql\.python\.filterPushdown\.enabled"):
        frame(filterPushdown="true").count()
    # The conf alone: every file planned, Spark filters the rows.
    spark.conf.set("spark.sql.python.filterPushdown.enabled", "true")
    try:
        assert frame().rdd.getNumPartitions() == 200
        assert spark_rows(frame()) == expected_rows([crowd / "sh/20261221/600007.L2D"])
        assert frame(filterPushdown="false").rdd.getNumPartitions() == 200
    finally:
        spark.conf.unset("spark.sql.python.filterPushdown.enabled")


# --- Checks on the executors ----------------------------------------------------------------


def at(second: int) -> dt.datetime:
    """The instant of a stored second on the exchange's clock, eight hours east."""
    return dt.datetime(1969, 12, 31, 16, 0, second, tzinfo=UTC)


def test_check_gives_a_row_per_file_from_the_executors(spark, tmp_path: Path) -> None:
    nan, inf = float("nan"), float("inf")
    made = {
        "back.L2D": tick_file(
            [record(10, 1.0, 1), record(9, inf, 1), record(12, nan, 1)], tick_total=7, trailer=b"zz"
        ),
        "bad.L2D": tick_file([record(1, 1.0, 1)], count=4, tick_total=9),
        "short.L2D": b"\1" * 100,
        "none.L2D": tick_file([], count=-2, trailer=b"xyz"),
    }
    for name, data in made.items():
        (tmp_path / name).write_bytes(data)
    paths = [tmp_path / name for name in made] + [tmp_path / "gone.L2D"]
    rows = tickfile.spark.check(spark, paths, maxPartitionBytes="1").collect()
    folder = str(tmp_path)
    expected = [
        (f"{folder}/back.L2D", "ok", 746, 7, 3, 3, at(10), at(12), 1, 2, 2, ""),
        (
            f"{folder}/bad.L2D",
            "truncated",
            704,
            9,
            4,
            1,
            at(1),
            at(1),
            0,
            0,
            0,
            f"file counts more records than it holds: {folder}/bad.L2D:"
            " expected 4 records, actual 1 record",
        ),
        (
            f"{folder}/short.L2D",
            "too-short",
            100,
            *[None] * 8,
            f"file too short to hold its header: {folder}/short.L2D:"
            " expected 684 bytes, actual 100 bytes",
        ),
        (f"{folder}/none.L2D", "ok", 687, 0, -2, 0, None, None, 0, 0, 3, ""),
        (
            f"{folder}/gone.L2D",
            "unreadable",
            *[None] * 9,
            f"cannot open {folder}/gone.L2D: No such file or directory",
        ),
    ]
    assert [r.__fields__ for r in rows[:1]] == [list(tickfile.CheckRow._fields)]
    found = [
        tuple(v.replace(tzinfo=UTC) if isinstance(v, dt.datetime) else v for v in r) for r in rows
    ]
    assert found == expected
    # Each file was its own partition, checked by a task.
    frame = tickfile.spark.check(spark, paths, maxPartitionBytes="1")
    assert frame.rdd.getNumPartitions() == 5


def test_check_of_an_archive_names_every_file(spark, archive) -> None:
    frame = tickfile.spark.check(spark, archive["root"], utcOffset=0)
    statuses = {r.file: r.status for r in frame.select("file", "status").collect()}
    assert statuses == {
        **{str(path): "ok" for path in good(archive)},
        str(archive["damaged"]): "truncated",
    }
    [first] = frame.where(frame.file == str(archive["a"])).select("first_timestamp").collect()
    # utcOffset=0: the stored second is the instant itself.
    stored = decode(archive["a"].read_bytes())["time"][0]
    assert first.first_timestamp.replace(tzinfo=UTC) == EPOCH + dt.timedelta(seconds=stored)


def test_check_takes_no_damaged_option(spark, archive) -> None:
    with pytest.raises(AnalysisException, match="unknown option 'damaged'"):
        tickfile.spark.check(spark, archive["root"], damaged="skip").collect()


# --- A standalone cluster -------------------------------------------------------------------

# The job a driver process submits: per load, its partitions, the files and
# per-stock aggregates read, the statuses check() gives and the rows of one
# symbol through pushdown; printed as JSON.
JOB = """
import json, sys, time
from pyspark.sql import SparkSession, functions as f
import tickfile.spark

master, loads, executor_env = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
builder = SparkSession.builder.master(master).appName("tickfile-cluster")
settings = {
    "spark.driver.host": "127.0.0.1",
    "spark.driver.bindAddress": "127.0.0.1",
    "spark.executor.cores": "1",
    "spark.executor.memory": "512m",
    "spark.cores.max": "2",
    "spark.ui.enabled": "false",
    "spark.pyspark.python": sys.executable,
    "spark.sql.session.timeZone": "UTC",
    "spark.sql.shuffle.partitions": "2",
    "spark.sql.python.filterPushdown.enabled": "true",
}
settings.update({f"spark.executorEnv.{k}": v for k, v in executor_env.items()})
for key, value in settings.items():
    builder = builder.config(key, value)
spark = builder.getOrCreate()
context = spark.sparkContext
deadline = time.monotonic() + 120
while context._jsc.sc().getExecutorMemoryStatus().size() < 3:  # the driver's and two
    if time.monotonic() > deadline:
        sys.exit("the executors did not come")
    time.sleep(0.2)
spark.dataSource.register(tickfile.spark.TickFileDataSource)
out = {}
for label, paths in loads.items():
    frame = spark.read.format("tickfile").option("maxPartitionBytes", "6000").load(paths)
    stocks = frame.groupBy("exchange", "symbol").agg(
        f.count("*"),
        f.sum("volume"),
        f.min("timestamp").cast("long"),
        f.max("timestamp").cast("long"),
    )
    one = (
        spark.read.format("tickfile")
        .option("filterPushdown", "true")
        .option("maxPartitionBytes", "1")
        .load(paths)
        .where("exchange = 'sz' AND symbol = '000001'")
    )
    checks = tickfile.spark.check(spark, paths)
    out[label] = {
        "partitions": frame.rdd.getNumPartitions(),
        "stocks": sorted(list(r) for r in stocks.collect()),
        "files": sorted(r.file for r in frame.select("file").distinct().collect()),
        "checks": [list(r) for r in checks.select("file", "status").collect()],
        "one": [one.rdd.getNumPartitions(), one.count()],
    }
print(json.dumps(out))
spark.stop()
"""


@pytest.fixture(scope="module")
def cluster(tmp_path_factory) -> Iterator[dict]:
    """A master and two workers of one core each on 127.0.0.1, started with
    pyspark's own spark-class; no AWS settings in their environment."""
    with spark_cluster.standalone(tmp_path_factory.mktemp("cluster"), workers=2, cores=1) as up:
        yield {"master": up.master, "work": up.work, "env": up.env}


@pytest.fixture(scope="module")
def cluster_run(cluster, remote, s3_server: str) -> dict:
    """The job's output for the archive on disk and in the bucket, and the
    driver's and the executors' logs."""
    loads = {"local": [str(remote["root"])], "s3": [f"s3://{BUCKET}/"]}
    reach = {**S3_CREDENTIALS, "AWS_ENDPOINT_URL": s3_server}
    run = subprocess.run(
        [sys.executable, "-c", JOB, cluster["master"], json.dumps(loads), json.dumps(reach)],
        env={**cluster["env"], **reach},
        capture_output=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr.decode()[-4000:]
    executors = [
        path.read_text(errors="replace")
        for where in cluster["work"]
        for path in sorted(where.glob("app-*/*/stderr"))
    ]
    return {
        "out": json.loads(run.stdout.decode().splitlines()[-1]),
        "driver": run.stderr.decode(errors="replace"),
        "executors": executors,
    }


@pytest.mark.parametrize("where", ["local", "s3"])
def test_a_cluster_reads_the_archive_on_its_workers(remote, cluster_run, where) -> None:
    out = cluster_run["out"][where]
    base = str(remote["root"]) if where == "local" else f"s3://{BUCKET}"

    def seconds(instant: dt.datetime) -> int:
        return int((instant - EPOCH).total_seconds())

    expected = sorted(
        [exchange, symbol, n, volume, seconds(first), seconds(last)]
        for (exchange, symbol), (n, volume, first, last) in aggregates(remote["good"]).items()
    )
    assert out["stocks"] == expected
    assert out["files"] == [f"{base}/{name}" for name in sorted(REMOTE_FILES)]
    # 6000 bytes: the two larger files alone, the damaged one with sz's.
    assert out["partitions"] == 3
    assert out["checks"] == [
        [f"{base}/{name}", "truncated" if name == REMOTE_DAMAGED else "ok"] for name in LISTED
    ]
    assert out["one"] == [1, REMOTE_FILES["sz/20261221/000001.L2D"][0]]


def test_a_cluster_logs_skipped_files_on_its_executors(cluster_run) -> None:
    skipped = [
        line
        for log in cluster_run["executors"]
        for line in log.splitlines()
        if line.startswith("skipped, truncated: ")
    ]
    for base in ("/", f"s3://{BUCKET}/"):
        assert any(f"{base}" in line and REMOTE_DAMAGED in line for line in skipped), base
    assert len(cluster_run["executors"]) == 2
    assert "skipped, " not in cluster_run["driver"]
