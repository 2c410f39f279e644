"""The Spark data source: aggregates and every value (path keys, ordinals)
against the files decoded with struct, globs over nested folders, lists, SQL,
Parquet from the DataFrame, a dataset of tickfile.write_parquet read back by
Spark's own Parquet source, schemas as users write them, listings that find
nothing, miss a path, go through links or name a file twice; a driver that
only lists (local and S3 files), partitions packed by bytes, files left out
by pushed filters (each query's result the same as without them), layouts,
damaged files skipped and logged where they are read, the checks as a
DataFrame; and a standalone cluster of two workers reading a local archive
and a bucket."""

from __future__ import annotations

import datetime as dt
import json
import logging
import os
import pickle
import re
import subprocess
import sys
from collections.abc import Iterator, Sequence
from pathlib import Path

import pytest
import spark_cluster
from archive_data import EPOCH, UTC, aggregates, exchange_of, price_bits, records_of
from conftest import S3_CREDENTIALS, decode, record, tick_file, upload
from pyspark.errors import AnalysisException
from pyspark.sql import SparkSession
from pyspark.sql.datasource import (
    EqualNullSafe,
    EqualTo,
    GreaterThan,
    GreaterThanOrEqual,
    In,
    IsNull,
    LessThan,
    Not,
    StringStartsWith,
)
from test_layouts import FOLDER_DATES

import tickfile
import tickfile.spark
from tickfile.spark import (
    CHECK_SCHEMA,
    SCHEMA,
    TickFileCheckDataSource,
    TickFileDataSource,
    TickFileReader,
    files_of,
)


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


# --- What the rows should be, by struct and the fixtures' own names --------------


def named_date(path: str) -> dt.date | None:
    """The date the nearest folder names, as the fixtures name days
    (20261221 or 2026-12-21)."""
    for folder in reversed(Path(path).parent.parts):
        for form in ("%Y%m%d", "%Y-%m-%d"):
            try:
                return dt.datetime.strptime(folder, form).date()
            except ValueError:
                pass
    return None


def rows_of(paths: Sequence[os.PathLike[str] | str]) -> list[tuple]:
    """Every record of the files kept (damaged and missing ones skipped) as
    the frame's rows, sorted: (file, exchange, symbol, path_date, ordinal,
    time, timestamp, price bits, volume, date)."""
    rows = []
    for given in paths:
        path = os.fspath(given)
        try:
            data = Path(path).read_bytes()
        except OSError:
            continue
        for ordinal, (time, bits, volume) in enumerate(records_of(data, "skip") or [], 1):
            rows.append(
                (
                    path,
                    exchange_of(path) or None,
                    Path(path).stem,
                    named_date(path),
                    ordinal,
                    time,
                    EPOCH + dt.timedelta(seconds=time - 8 * 3600),
                    bits,
                    volume,
                    (EPOCH + dt.timedelta(seconds=time)).date(),  # the wall clock's day
                )
            )
    return sorted(rows)


def as_rows(found: Sequence) -> list[tuple]:
    """Rows Spark or Arrow gave (Row objects or dicts), as rows_of has them;
    the session keeps UTC, so naive timestamps are UTC."""
    rows = []
    for r in found:
        r = r if isinstance(r, dict) else r.asDict()
        instant = r["timestamp"]
        rows.append(
            (
                r["file"],
                r["exchange"],
                r["symbol"],
                r["path_date"],
                r["ordinal"],
                r["time"],
                instant.replace(tzinfo=UTC) if instant.tzinfo is None else instant,
                price_bits(r["price"]),
                r["volume"],
                r["date"],
            )
        )
    return sorted(rows)


def spark_rows(frame) -> list[tuple]:
    return as_rows(frame.collect())


def stocks(paths: Sequence[os.PathLike[str] | str]) -> dict[tuple[str | None, str], tuple]:
    """archive_data's aggregates, a path of no exchange keyed by None."""
    return {(exchange or None, symbol): v for (exchange, symbol), v in aggregates(paths).items()}


def spark_aggregates(frame) -> dict[tuple[str | None, str], tuple]:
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
    return {
        (r["exchange"], r["symbol"]): (
            r["n"],
            r["v"],
            r["first"].replace(tzinfo=UTC),
            r["last"].replace(tzinfo=UTC),
        )
        for r in rows
    }


def dangling(path: Path) -> Path:
    """A link to nothing: listed as a file, unreadable when read."""
    path.symlink_to(path.with_name(f"{path.name}.gone"))
    return path


# --- An archive ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def archive(tmp_path_factory, tickgen) -> dict[str, Path]:
    """Files in nested folders, one of them damaged, one a link to nothing,
    one not a tick file's name."""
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
        "unreadable": dangling(root / "2026-12-22" / "600010.L2D"),
    }


def good(archive) -> list[Path]:
    return [archive[name] for name in ("a", "b", "c")]


def test_a_nested_glob_gives_the_aggregates_of_read_many(spark, archive) -> None:
    frame = spark.read.format("tickfile").load(f"{archive['root']}/**/*.L2D")
    assert [(f.name, f.dataType.simpleString(), f.nullable) for f in frame.schema.fields] == [
        ("file", "string", False),
        ("exchange", "string", True),
        ("symbol", "string", False),
        ("path_date", "date", True),
        ("ordinal", "int", False),
        ("time", "int", False),
        ("timestamp", "timestamp", False),
        ("price", "float", False),
        ("volume", "bigint", False),
        ("date", "date", False),
    ]
    assert frame.count() == len(rows_of(good(archive)))
    assert spark_aggregates(frame) == stocks(good(archive))
    files = {r["file"] for r in frame.select("file").distinct().collect()}
    assert files == {str(path) for path in good(archive)}


def test_every_value_of_a_file(spark, archive) -> None:
    frame = spark.read.format("tickfile").load([str(archive["a"]), str(archive["b"])])
    rows = spark_rows(frame)
    assert rows == rows_of([archive["a"], archive["b"]])
    # By hand: a's folder names a day and no exchange; b's, sh under that day.
    keys = {(r[0], r[1], r[2], r[3]) for r in rows}
    assert keys == {
        (str(archive["a"]), None, "600001", dt.date(2026, 12, 21)),
        (str(archive["b"]), "sh", "600002", dt.date(2026, 12, 21)),
    }
    ordinals = [r[4] for r in rows if r[0] == str(archive["a"])]
    assert ordinals == list(range(1, 901))


# (a schema given, as users write it; the columns it sends: ours, then as named)
@pytest.mark.parametrize(
    ("schema", "columns"),
    [
        ("volume long, symbol string, price float", ["volume", "symbol", "price"]),
        ("SYMBOL string, Price float", ["SYMBOL", "Price"]),
        ("ordinal int, path_date date, Exchange string", ["ordinal", "path_date", "Exchange"]),
    ],
)
def test_a_schema_given_sends_those_columns_alone(spark, archive, schema, columns) -> None:
    frame = spark.read.format("tickfile").schema(schema).load(str(archive["b"]))
    assert frame.columns == columns
    ours = [name.lower() for name in columns]
    fields = ["file", "exchange", "symbol", "path_date", "ordinal", "time", "timestamp"]
    fields += ["price", "volume", "date"]
    wanted = [fields.index(name) for name in ours]
    bits = ours.index("price") if "price" in ours else None
    found = sorted(
        tuple(price_bits(v) if i == bits else v for i, v in enumerate(r)) for r in frame.collect()
    )
    assert found == sorted(tuple(row[i] for i in wanted) for row in rows_of([archive["b"]]))


# (a schema given; what the refusal says)
@pytest.mark.parametrize(
    ("schema", "refused"),
    [
        ("volume int", r"no column volume int; the columns are file string"),
        ("symbol string, bid float", r"no column bid float; the columns are file string"),
        ("symbol string, symbol string", r"column symbol given twice \(symbol and symbol\)"),
        ("Symbol string, price float, symbol string", r"column symbol given twice \(Symbol and"),
        ("exchange string not null", r"column exchange is null where the path names none"),
    ],
)
def test_a_schema_of_other_columns_is_refused(spark, archive, schema, refused) -> None:
    frame = spark.read.format("tickfile").schema(schema).load(str(archive["a"]))
    with pytest.raises(AnalysisException, match=f"ValueError: tickfile data source: {refused}"):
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
    # New York's clock in December is five hours behind UTC.
    zoned = spark.read.format("tickfile").option("timezone", "America/New_York")
    first_zoned = zoned.load(str(archive["a"])).orderBy("time").first()
    assert first_zoned.timestamp == (wall + dt.timedelta(hours=5)).replace(tzinfo=None)


def batch_rows(batches) -> list[tuple]:
    """The rows of Arrow batches read in this process, as rows_of has them."""
    return as_rows([r for batch in batches for r in batch.to_pylist()])


def test_damaged_files_are_skipped_and_logged_where_read(spark, archive, caplog) -> None:
    options = {"path": f"{archive['root']}/**/*.L2D"}
    reader = TickFileReader(options)
    with caplog.at_level(logging.WARNING, logger="tickfile.spark"):
        partitions = reader.partitions()
    # The driver cannot tell a damaged file: it plans every file listed, logging none.
    assert [r for r in caplog.records if r.name == "tickfile.spark"] == []
    listed = sorted(os.fsdecode(source.name) for p in partitions for source in p.value)
    assert listed == sorted(map(str, [*good(archive), archive["damaged"], archive["unreadable"]]))
    with caplog.at_level(logging.WARNING, logger="tickfile.spark"):
        rows = batch_rows(batch for p in partitions for batch in reader.read(p))
    assert rows == rows_of(good(archive))
    logged = [r.getMessage() for r in caplog.records if r.name == "tickfile.spark"]
    assert len(logged) == 2
    assert str(archive["damaged"]) in logged[0] and "truncated" in logged[0]
    assert str(archive["unreadable"]) in logged[1] and "unreadable" in logged[1]
    frame = spark.read.format("tickfile").load(f"{archive['root']}/**/*.L2D")
    assert frame.count() == len(rows_of(good(archive)))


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
            lambda a: [str(a["a"]), str(a["unreadable"])],
            r"FileNotFoundError: .*600010\.L2D",
            id="unreadable beside a good file",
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
    # A folder: every file under it, the damaged and unreadable ones and the notes skipped.
    folder = spark.read.format("tickfile").load(str(archive["root"]))
    assert folder.count() == len(rows_of(good(archive)))


def test_sql_and_parquet_over_the_frame(spark, archive, tmp_path: Path) -> None:
    spark.read.format("tickfile").load(f"{archive['root']}/**/*.L2D").createOrReplaceTempView(
        "ticks"
    )
    [row] = spark.sql(
        "SELECT count(*) AS n, sum(volume) AS v FROM ticks WHERE symbol = '600001'"
    ).collect()
    expected = stocks(good(archive))[None, "600001"]
    assert (row.n, row.v) == expected[:2]
    spark.table("ticks").write.partitionBy("date").parquet(str(tmp_path / "out"))
    back = spark.read.parquet(str(tmp_path / "out"))
    assert back.count() == len(rows_of(good(archive)))
    assert {r.path_date for r in back.select("path_date").distinct().collect()} == {
        dt.date(2026, 12, 21),
        dt.date(2026, 12, 22),
    }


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
        ({"path": "x", "timezone": "Nowhere/Atall"}, "timezone"),
        ({"path": "x", "timezone": "UTC", "utcOffset": "0"}, "not both"),
        ({"path": "x", "layout": ""}, "layout must not be empty"),
        ({"path": "x", "layout": "{nope}/{symbol}.L2D"}, r"layout '\{nope\}/\{symbol\}.L2D'"),
        ({"path": "x", "exchanges": "沪市=sh"}, "exchanges must be a JSON object"),
        ({"path": "x", "exchanges": '["sh"]'}, "exchanges must be a JSON object"),
        ({"path": "x", "exchanges": '{"沪市": 1}'}, "exchanges must map names to codes"),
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
        pytest.param(
            ["good", "good/c.L2D"], {}, missing("good/c.L2D"), id="missing file beside a folder"
        ),
        pytest.param(
            ["good/**/*.L2D", "gone", "good/c.L2D"],
            {},
            missing("gone"),
            id="the first of two missing, beside a glob",
        ),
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
            " the options are path, paths, damaged, exchanges, filesPerPartition,"
            " filterPushdown, layout, maxPartitionBytes, timezone and utcOffset",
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


@pytest.fixture(scope="module")
def two_names(tmp_path_factory) -> Path:
    """One file of three records under three names: its own, a hard link and
    a symbolic link, in one folder."""
    folder = tmp_path_factory.mktemp("two-names") / "day"
    folder.mkdir()
    first = folder / "600000.L2D"
    first.write_bytes(tick_file([record(1797900000 + k, 10.5, 100) for k in range(3)]))
    os.link(first, folder / "600001.L2D")
    (folder / "600002.L2D").symlink_to(first.name)
    return folder


@pytest.mark.parametrize(
    "given",
    [
        pytest.param(lambda folder: str(folder), id="the folder"),
        pytest.param(lambda folder: f"{folder}/*.L2D", id="a glob"),
        pytest.param(lambda folder: [str(folder), f"{folder}/*.L2D"], id="both"),
    ],
)
def test_a_file_under_several_names_is_read_once(spark, two_names: Path, given) -> None:
    frame = spark.read.format("tickfile").load(given(two_names))
    assert [tuple(r) for r in frame.select("file", "ordinal").collect()] == [
        (f"{two_names}/600000.L2D", ordinal) for ordinal in (1, 2, 3)
    ]
    checks = tickfile.spark.check(spark, given(two_names)).collect()
    assert [(r.file, r.status) for r in checks] == [(f"{two_names}/600000.L2D", "ok")]


def test_two_missing_files_are_two_unreadable_rows(spark, two_names: Path) -> None:
    # Beside a file listed under several names: the missing ones are no such file.
    gone = [two_names / "gone.L2D", two_names / "sub" / "gone.L2D", dangling(two_names / "x.L2D")]
    try:
        given = [two_names / "600000.L2D", *gone, two_names / "600001.L2D"]
        rows = tickfile.spark.check(spark, given).collect()
    finally:
        gone[-1].unlink()
    assert [(r.file, r.status) for r in rows] == [
        (f"{two_names}/600000.L2D", "ok"),
        *[(str(path), "unreadable") for path in gone],
    ]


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
    assert spark_aggregates(back) == stocks(paths)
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
    assert (reader.damaged, reader.pushdown, reader.timezone) == ("skip", False, "Asia/Shanghai")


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


# (the reader, whether a missing file is planned)
READERS = {
    "tickfile": (lambda options: TickFileDataSource(options).reader(SCHEMA), False),
    "check": (lambda options: TickFileCheckDataSource(options).reader(CHECK_SCHEMA), True),
}


@pytest.mark.parametrize("kind", READERS)
@pytest.mark.parametrize("where", ["local", "s3"])
def test_the_driver_lists_names_and_sizes_and_reads_nothing(
    remote, no_reading, where, kind
) -> None:
    base = str(remote["root"]) if where == "local" else f"s3://{BUCKET}"
    make, keeps_missing = READERS[kind]
    gone = [f"{base}/sz/gone.L2D"] if keeps_missing else []
    options = {"paths": json.dumps([base, *gone]), "maxPartitionBytes": "6000"}
    partitions = make(options).partitions()
    planned = [[os.fsdecode(s.name) for s in p.value] for p in partitions]
    # 6000 bytes: the two larger files alone (6684 and 8684 bytes), then the
    # damaged one (724), sz's (4684) and any missing one (no size) together.
    assert planned == [
        [f"{base}/{LISTED[0]}"],
        [f"{base}/{LISTED[1]}"],
        [f"{base}/{LISTED[2]}", f"{base}/{LISTED[3]}", *gone],
    ]
    sizes = [s.size for p in partitions for s in p.value]
    on_disk = [(remote["root"] / name).stat().st_size for name in LISTED]
    assert sizes == on_disk + [None] * len(gone)
    assert on_disk[2] == 684 + 40
    # What a task is sent survives pickling whole.
    for partition in partitions:
        back = pickle.loads(pickle.dumps(partition.value))
        assert [(s.given, s.name, s.path, s.size) for s in back] == [
            (s.given, s.name, s.path, s.size) for s in partition.value
        ]


@pytest.mark.parametrize("where", ["local", "s3"])
def test_a_missing_path_fails_the_plan(remote, no_reading, where) -> None:
    base = str(remote["root"]) if where == "local" else f"s3://{BUCKET}"
    reader = TickFileReader({"paths": json.dumps([base, f"{base}/sz/gone.L2D"])})
    with pytest.raises(FileNotFoundError, match=f"^Path does not exist: {base}/sz/gone.L2D$"):
        reader.partitions()


# As one path ("path") or beside a folder ("paths"); the plan is made by a
# Python worker of its own, which this session's S3 settings do not reach.
@pytest.mark.parametrize("several", [False, True], ids=["one path", "a list"])
@pytest.mark.parametrize("where", ["local", "s3"])
def test_a_missing_file_fails_the_plan_on_every_filesystem(
    remote, no_reading, where: str, several: bool
) -> None:
    base = str(remote["root"]) if where == "local" else f"s3://{BUCKET}"
    gone = f"{base}/sh/missing.L2D"
    options = {"paths": json.dumps([f"{base}/sz", gone])} if several else {"path": gone}
    with pytest.raises(FileNotFoundError, match=f"^Path does not exist: {re.escape(gone)}$"):
        TickFileReader(options).partitions()
    # A check plans it, to report it unreadable.
    check = TickFileCheckDataSource(options).reader(CHECK_SCHEMA)
    planned = [os.fsdecode(s.name) for p in check.partitions() for s in p.value]
    assert planned == [*([f"{base}/sz/20261221/000001.L2D"] if several else []), gone]


def test_remote_partitions_are_fetched_where_they_are_read(remote, caplog) -> None:
    reader = TickFileReader({"path": f"s3://{BUCKET}/sh"})
    [partition] = reader.partitions()
    with caplog.at_level(logging.WARNING, logger="tickfile.spark"):
        rows = batch_rows(reader.read(partition))
    expected = [
        (f"s3://{BUCKET}/{row[0][len(str(remote['root'])) + 1 :]}", *row[1:])
        for row in rows_of([p for p in remote["good"] if "/sh/" in str(p)])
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


def codes(exchange: str, folder: str, first: int, count: int = 50) -> list[str]:
    return [f"{exchange}/{folder}/{first + i:06}.L2D" for i in range(count)]


SH21 = codes("sh", "20261221", 600000)
SH22 = codes("sh", "2026-12-22", 600050)
SZ21 = codes("sz", "20261221", 0)
SZ_UNDATED = codes("sz", "latest", 50)
NONE21 = codes("misc", "20261221", 300000, 10)  # a folder naming no exchange
EVERY = SH21 + SH22 + SZ21 + SZ_UNDATED + NONE21


@pytest.fixture(scope="module")
def crowd(tmp_path_factory) -> Path:
    """260 files, one code each: 100 of sh under two date folders, 50 of sz
    under one, 50 of sz in a folder of no date holding rows of both days, and
    10 under a date folder of no exchange."""
    root = tmp_path_factory.mktemp("crowd")
    day = {d: int(dt.datetime(2026, 12, d, 9, 30, tzinfo=UTC).timestamp()) for d in (21, 22)}
    groups = [(SH21, [21]), (SH22, [22]), (SZ21, [21]), (SZ_UNDATED, [21, 22]), (NONE21, [21])]
    for group, dates in groups:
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


# Filters of every kind Spark pushes, on the path's keys and on the records.
PUSHED = [
    [EqualTo(("symbol",), "600007")],
    [In(("symbol",), ("600060", "000010", None))],
    [Not(EqualNullSafe(("exchange",), "sh")), IsNull(("path_date",))],
    [GreaterThanOrEqual(("path_date",), D22), LessThan(("date",), D22)],
    [StringStartsWith(("symbol",), "60004"), GreaterThan(("volume",), 5)],
]


@pytest.mark.parametrize("filters", PUSHED)
def test_pushed_filters_go_back_to_spark_and_every_file_is_planned(
    crowd, no_reading, filters
) -> None:
    # A plan that left files out would be reused by the DataFrame's next query
    # that pushes nothing (below): every filter stays Spark's.
    source = TickFileDataSource(
        {"path": str(crowd), "filterPushdown": "true", "maxPartitionBytes": "1"}
    )
    reader = source.reader(SCHEMA)
    left = list(reader.pushFilters(list(filters)))
    assert len(left) == len(filters) and all(a is b for a, b in zip(left, filters))
    planned = [os.fsdecode(s.name) for p in reader.partitions() for s in p.value]
    assert sorted(planned) == sorted(f"{crowd}/{name}" for name in EVERY)


@pytest.fixture
def pushdown(spark) -> Iterator[None]:
    spark.conf.set("spark.sql.python.filterPushdown.enabled", "true")
    try:
        yield
    finally:
        spark.conf.unset("spark.sql.python.filterPushdown.enabled")


# The archive of the queries below: a day's file, one misfiled (its records a
# day after its folder's), one across midnight, one of a whole week (its
# folder naming no date) and one whose path names no exchange.
SH1, SH2 = "sh/20261221/600001.L2D", "sh/20261221/600002.L2D"
MID, WEEK, NOEX = "sz/2026-12-22/000001.L2D", "sz/week51/000002.L2D", "misc/20261223/300001.L2D"
MIXED = [SH1, SH2, MID, WEEK, NOEX]


def wall(day: int, hour: int, minute: int = 0, second: int = 0) -> int:
    """A stored time: the exchange's wall clock, in December 2026, counted as UTC."""
    return int(dt.datetime(2026, 12, day, hour, minute, second, tzinfo=UTC).timestamp())


@pytest.fixture(scope="module")
def mixed(tmp_path_factory, tickgen) -> Path:
    root = tmp_path_factory.mktemp("mixed")
    for name in MIXED:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
    tickgen(root / SH1, count=30, seed=11, date="2026-12-21")
    tickgen(root / SH2, count=30, seed=12, date="2026-12-22")
    tickgen(root / NOEX, count=20, seed=13, date="2026-12-23")
    night = [record(wall(22, 23, 59, 50) + k, 12.2 + k / 50, 100 + k) for k in range(20)]
    (root / MID).write_bytes(tick_file(night))
    week = [
        record(wall(day, hour), 12.3 + day / 100, day * 10 + hour)
        for day in range(21, 28)
        for hour in (10, 14)
    ]
    (root / WEEK).write_bytes(tick_file(week))
    return root


@pytest.fixture(scope="module")
def unpruned(spark, mixed) -> Iterator:
    """The mixed archive read whole, without pushdown, held by Spark."""
    frame = spark.read.format("tickfile").load(str(mixed)).cache()
    assert spark_rows(frame) == rows_of([mixed / name for name in MIXED])
    yield frame
    frame.unpersist()


# Queries over the path's keys, the records' dates and prices, and both.
FILTERS = {
    "date =": "date = DATE'2026-12-22'",
    "date <": "date < DATE'2026-12-22'",
    "date >=": "date >= DATE'2026-12-23'",
    "date IN": "date IN (DATE'2026-12-21', DATE'2026-12-27')",
    "NOT date =": "NOT date = DATE'2026-12-22'",
    "date IS NOT NULL": "date IS NOT NULL",
    "path_date =": "path_date = DATE'2026-12-21'",
    "path_date <": "path_date < DATE'2026-12-22'",
    "path_date >=": "path_date >= DATE'2026-12-22'",
    "path_date IN": "path_date IN (DATE'2026-12-22', DATE'2026-12-23')",
    "NOT path_date =": "NOT path_date = DATE'2026-12-21'",
    "path_date IS NULL": "path_date IS NULL",
    "path_date IS NOT NULL": "path_date IS NOT NULL",
    "exchange =": "exchange = 'sh'",
    "exchange !=": "exchange != 'sh'",
    "exchange >=": "exchange >= 'sz'",
    "NOT exchange IN": "NOT exchange IN ('sz')",
    "exchange <=>": "exchange <=> 'sz'",
    "NOT exchange <=>": "NOT exchange <=> 'sz'",
    "exchange IS NULL": "exchange IS NULL",
    "exchange IS NOT NULL": "exchange IS NOT NULL",
    "symbol =": "symbol = '600002'",
    "symbol <": "symbol < '300000'",
    "symbol >=": "symbol >= '600002'",
    "symbol IN": "symbol IN ('600001', '300001', '999999')",
    "NOT symbol IN": "NOT symbol IN ('600001', '000001')",
    "symbol LIKE": "symbol LIKE '60%'",
    "price >": "price > 12.4",
    "price <=": "price <= 12.35",
    "OR of exchanges": "exchange = 'sh' OR exchange IS NULL",
    "OR of a path date and a price": "path_date = DATE'2026-12-21' OR price > 12.4",
    "an exchange and a date": "exchange = 'sz' AND date = DATE'2026-12-23'",
    "a path date and another date": "path_date = DATE'2026-12-21' AND date = DATE'2026-12-22'",
    "a symbol and dates from": "symbol = '000001' AND date >= DATE'2026-12-23'",
}


@pytest.mark.parametrize("case", FILTERS)
def test_a_filter_pushed_gives_the_rows_it_gives_unpushed(
    spark, mixed, unpruned, pushdown, case
) -> None:
    condition = FILTERS[case]
    pushed = (
        spark.read.format("tickfile")
        .options(filterPushdown="true", maxPartitionBytes="1")
        .load(str(mixed))
        .where(condition)
        .rdd
    )
    assert pushed.getNumPartitions() == len(MIXED)  # one file a partition, every file
    assert as_rows(pushed.collect()) == spark_rows(unpruned.where(condition))


def test_the_misfiled_and_the_midnight_files_keep_their_dates(unpruned) -> None:
    grouped = unpruned.groupBy("symbol", "path_date", "date").count().collect()
    days = {(r.symbol, r.path_date, r.date): r["count"] for r in grouped}
    week = {("000002", None, dt.date(2026, 12, day)): 2 for day in range(21, 28)}
    assert days == {
        ("600001", D21, D21): 30,
        ("600002", D21, D22): 30,  # under the 21st, traded on the 22nd
        ("000001", D22, D22): 10,
        ("000001", D22, dt.date(2026, 12, 23)): 10,
        **week,
        ("300001", dt.date(2026, 12, 23), dt.date(2026, 12, 23)): 20,
    }


def test_a_query_after_a_filtered_one_reads_every_file(spark, mixed, pushdown) -> None:
    frame = spark.read.format("tickfile").option("filterPushdown", "true").load(str(mixed))
    rows = rows_of([mixed / name for name in MIXED])
    per_symbol = {symbol: sum(row[2] == symbol for row in rows) for symbol in {r[2] for r in rows}}
    assert frame.count() == len(rows)
    assert frame.where("symbol = '600002'").count() == per_symbol["600002"]
    assert frame.count() == len(rows)
    counts = {r.symbol: r["count"] for r in frame.groupBy("symbol").count().collect()}
    assert counts == per_symbol


def test_each_load_plans_its_own_filters(spark, mixed, pushdown) -> None:
    def load():
        return spark.read.format("tickfile").option("filterPushdown", "true").load(str(mixed))

    rows = rows_of([mixed / name for name in MIXED])
    assert load().where("symbol = '600002'").count() == sum(r[2] == "600002" for r in rows)
    assert load().count() == len(rows)
    counts = {r.symbol: r["count"] for r in load().groupBy("symbol").count().collect()}
    assert counts == {symbol: sum(r[2] == symbol for r in rows) for symbol in {r[2] for r in rows}}


def test_a_schema_given_takes_filters_pushed_by_its_names(spark, mixed, pushdown) -> None:
    frame = (
        spark.read.format("tickfile")
        .schema("SYMBOL string, Volume long")
        .options(filterPushdown="true", maxPartitionBytes="1")
        .load(str(mixed))
        .where("symbol IN ('600002', '000002') AND volume > 200")
    )
    rdd = frame.rdd
    expected = [(r[2], r[8]) for r in rows_of([mixed / SH2, mixed / WEEK]) if r[8] > 200]
    assert sorted((r.SYMBOL, r.Volume) for r in rdd.collect()) == sorted(expected)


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
        assert frame().rdd.getNumPartitions() == len(EVERY)
        assert spark_rows(frame()) == rows_of([crowd / "sh/20261221/600007.L2D"])
        assert frame(filterPushdown="false").rdd.getNumPartitions() == len(EVERY)
    finally:
        spark.conf.unset("spark.sql.python.filterPushdown.enabled")


# --- Layouts --------------------------------------------------------------------------------

LAYOUT = "{exchange}/{date}/{symbol}.L2D"
NAMES = '{"沪市": "sh", "深市": "sz"}'


@pytest.fixture(scope="module")
def laid_out(tmp_path_factory) -> Path:
    """Two files under exchange folders of names of their own, and a date folder."""
    root = tmp_path_factory.mktemp("laid-out")
    for name, day in [("沪市/20261221/600000.L2D", 21), ("深市/2026-12-22/000001.L2D", 22)]:
        (root / name).parent.mkdir(parents=True)
        (root / name).write_bytes(tick_file([record(wall(day, 10) + k, 9.5, k) for k in range(3)]))
    return root


def test_a_layout_and_names_of_exchanges(spark, laid_out, pushdown) -> None:
    def load(**options: str):
        reader = spark.read.format("tickfile").options(layout=LAYOUT, exchanges=NAMES, **options)
        return reader.load(str(laid_out))

    keys = {
        tuple(r)
        for r in load().select("file", "exchange", "symbol", "path_date", "ordinal").collect()
    }
    assert keys == {
        (f"{laid_out}/沪市/20261221/600000.L2D", "sh", "600000", D21, ordinal)
        for ordinal in (1, 2, 3)
    } | {
        (f"{laid_out}/深市/2026-12-22/000001.L2D", "sz", "000001", D22, ordinal)
        for ordinal in (1, 2, 3)
    }
    one = load(filterPushdown="true").where("exchange = 'sz'")
    assert {r.symbol for r in one.collect()} == {"000001"}
    # The layout's checks take the same options, the names as a mapping too.
    checks = tickfile.spark.check(spark, laid_out, layout=LAYOUT, exchanges=json.loads(NAMES))
    assert [r.status for r in checks.collect()] == ["ok", "ok"]


def test_a_folders_date_is_read_by_the_packages_one_rule(spark, tmp_path: Path) -> None:
    for folder, _ in FOLDER_DATES:
        (tmp_path / "sh" / folder).mkdir(parents=True)
        (tmp_path / "sh" / folder / "600000.L2D").write_bytes(
            tick_file([record(wall(21, 10), 9.5, 1)])
        )
    frame = spark.read.format("tickfile").load(str(tmp_path))
    found = dict(frame.select("file", "path_date").collect())
    assert found == {f"{tmp_path}/sh/{folder}/600000.L2D": day for folder, day in FOLDER_DATES}


def test_a_file_that_does_not_fit_the_layout(spark, laid_out) -> None:
    # Without the names, the folders name no exchange the layout takes.
    misfit = f"{laid_out}/沪市/20261221/600000.L2D"
    message = f"{misfit}: does not fit the layout {LAYOUT}"
    frame = spark.read.format("tickfile").option("layout", LAYOUT).load(str(laid_out))
    with pytest.raises(AnalysisException, match=re.escape(f"LayoutError: {message}")):
        frame.count()
    rows = tickfile.spark.check(spark, laid_out, layout=LAYOUT).collect()
    assert [(r.file, r.status, r.message) for r in rows] == [
        (misfit, "unreadable", message),
        (
            f"{laid_out}/深市/2026-12-22/000001.L2D",
            "unreadable",
            f"{laid_out}/深市/2026-12-22/000001.L2D: does not fit the layout {LAYOUT}",
        ),
    ]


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
    gone = ["gone.L2D", "gone/again.L2D"]
    paths = [tmp_path / name for name in [*made, *gone]]
    rows = tickfile.spark.check(spark, paths, maxPartitionBytes="1").collect()
    folder = str(tmp_path)
    expected = [
        (f"{folder}/back.L2D", "ok", 746, 7, 3, 3, at(10), at(12), 1, 2, 2, 0, ""),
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
            0,
            f"file counts more records than it holds: {folder}/bad.L2D:"
            " expected 4 records, actual 1 record",
        ),
        (
            f"{folder}/short.L2D",
            "too-short",
            100,
            *[None] * 9,
            f"file too short to hold its header: {folder}/short.L2D:"
            " expected 684 bytes, actual 100 bytes",
        ),
        (f"{folder}/none.L2D", "ok", 687, 0, -2, 0, None, None, 0, 0, 3, 0, ""),
        *[
            (
                f"{folder}/{name}",
                "unreadable",
                *[None] * 10,
                f"cannot open {folder}/{name}: No such file or directory",
            )
            for name in gone
        ],
    ]
    assert [r.__fields__ for r in rows[:1]] == [list(tickfile.CheckRow._fields)]
    found = [
        tuple(v.replace(tzinfo=UTC) if isinstance(v, dt.datetime) else v for v in r) for r in rows
    ]
    assert found == expected
    # Each file was its own partition, checked by a task; the missing ones,
    # of no size, share one.
    frame = tickfile.spark.check(spark, paths, maxPartitionBytes="1")
    assert frame.rdd.getNumPartitions() == 5


def test_check_of_an_archive_names_every_file(spark, archive) -> None:
    frame = tickfile.spark.check(spark, f"{archive['root']}/**/*.L2D", utcOffset=0)
    statuses = {r.file: r.status for r in frame.select("file", "status").collect()}
    assert statuses == {
        **{str(path): "ok" for path in good(archive)},
        str(archive["damaged"]): "truncated",
        str(archive["unreadable"]): "unreadable",
    }
    [first] = frame.where(frame.file == str(archive["a"])).select("first_timestamp").collect()
    # utcOffset=0: the stored second is the instant itself.
    stored = decode(archive["a"].read_bytes())["time"][0]
    assert first.first_timestamp.replace(tzinfo=UTC) == EPOCH + dt.timedelta(seconds=stored)


@pytest.mark.parametrize(
    ("paths", "refused"),
    [
        (lambda a: a["root"], "unknown option 'damaged'"),
        (lambda a: [a["a"], f"{a['root']}/*.L3D"], "Path does not exist: .*/\\*\\.L3D"),
    ],
)
def test_check_refuses(spark, archive, paths, refused) -> None:
    options = {"damaged": "skip"} if "option" in refused else {}
    with pytest.raises(AnalysisException, match=refused):
        tickfile.spark.check(spark, paths(archive), **options).collect()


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
    # Every file planned, a file a partition; Spark's filter keeps one file's rows.
    assert out["one"] == [len(LISTED), REMOTE_FILES["sz/20261221/000001.L2D"][0]]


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
