"""The JVM data source (tickfile-spark.jar) on a standalone cluster of two
workers: the same rows as the files decoded with struct, for the queries of
the Python source; its reader held equal to the C++ one over the fuzz corpus,
hand-made damaged files and a table of paths and layouts; filters on the path
keys leaving files out and changing no result; damaged files skipped with a
line in the executors' logs, or failing the task; SQL tables, spark-sql with
--jars, file:// URIs and names with spaces and Chinese; time zones by
java.time's rule; which source a session takes when both are named
tickfile."""

from __future__ import annotations

import datetime as dt
import json
import os
import re
import struct
import subprocess
import sys
import zoneinfo
from collections.abc import Iterator
from pathlib import Path

import pytest
import spark_cluster
import test_spark
from archive_data import EPOCH, UTC, price_bits, records_of
from conftest import record, tick_file
from pyspark.errors import AnalysisException, IllegalArgumentException
from pyspark.sql import SparkSession
from test_spark import MIXED, rows_of, spark_rows

import tickfile
import tickfile.spark
from tickfile import _jar

# The archive of the Python source's filter queries, shared with its tests.
mixed = test_spark.mixed

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus"
JAR = tickfile.spark.jar()


def java(*arguments: str, stdin: str | None = None) -> list:
    """The JVM reader's Probe, its JSON lines decoded."""
    run = subprocess.run(
        ["java", "-cp", JAR, "tickfile.spark.Probe", *arguments],
        input=None if stdin is None else stdin.encode(),
        capture_output=True,
        check=True,
        timeout=120,
    )
    return [json.loads(line) for line in run.stdout.decode().splitlines()]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory) -> Iterator[spark_cluster.Cluster]:
    with spark_cluster.standalone(tmp_path_factory.mktemp("cluster"), workers=2, cores=2) as up:
        yield up


@pytest.fixture(scope="module")
def spark(cluster) -> Iterator[SparkSession]:
    """A session on the cluster with the jar, through tickfile.spark.session."""
    os.environ["PYSPARK_PYTHON"] = sys.executable
    builder = (
        SparkSession.builder.master(cluster.master)
        .appName("tickfile-jvm-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.cores.max", "2")
        .config("spark.executor.cores", "1")
        .config("spark.executor.memory", "512m")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.sql.shuffle.partitions", "2")
    )
    session = tickfile.spark.session(builder)
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


def executor_logs(cluster: spark_cluster.Cluster) -> str:
    return "".join(
        path.read_text(errors="replace")
        for where in cluster.work
        for path in sorted(where.glob("app-*/*/stderr"))
    )


# --- One format, two readers ---------------------------------------------------------

# Hand-made files: (name, bytes). Records of NaN and infinite prices, negative
# times, counts ahead of, behind and below the records held, and too short.
NAN = struct.unpack("<f", struct.pack("<I", 0x7FC00001))[0]
RECORDS = [record(1797845403 + k, 10.0 + k, 100 * k) for k in range(5)]
ODD = [record(-5, NAN, -1), record(-(2**31), float("inf"), 2**31 - 1), record(0, -0.0, 0)]
DAMAGED = [
    ("well-formed", tick_file(RECORDS)),
    ("count-ahead", tick_file(RECORDS, count=9)),
    ("count-behind", tick_file(RECORDS, count=2)),
    ("negative-count", tick_file(RECORDS, count=-3)),
    ("zero-count", tick_file(RECORDS, count=0)),
    ("part-record", tick_file(RECORDS) + b"\x01\x02\x03"),
    ("truncated-mid-record", tick_file(RECORDS)[:-7]),
    ("header-only", tick_file([], count=0)),
    ("header-less-a-byte", tick_file([])[:-1]),
    ("empty", b""),
    ("nan-and-negative-times", tick_file(ODD)),
]


def struct_view(data: bytes) -> dict:
    """Status, counts and whole counted records, decoded with struct."""
    if len(data) < 684:
        return {"status": "too-short", "size": len(data), "records_present": 0, "records": []}
    total, count = struct.unpack_from("<i", data, 40)[0], struct.unpack_from("<i", data, 680)[0]
    present = (len(data) - 684) // 20
    counted = max(count, 0)
    n = min(counted, present)
    return {
        "status": "truncated" if counted > present else "ok",
        "size": len(data),
        "tick_total": total,
        "record_count": count,
        "records_present": n,
        "records": [list(struct.unpack_from("<iIi", data, 684 + 20 * i)) for i in range(n)],
    }


def cpp_view(path: Path) -> dict:
    """What the C++ reader makes of the file: its check, and its records kept."""
    [row] = list(tickfile.check([path]))
    one = tickfile.read(path, damaged="keep") if row.status != "too-short" else None
    view = {"status": row.status, "size": row.size, "records_present": row.records_present or 0}
    if row.tick_total is not None:
        view.update(tick_total=row.tick_total, record_count=row.record_count)
    records = []
    if one is not None:
        for time, price, volume in zip(one.time, one.price, one.volume):
            bits = struct.unpack("<I", price.tobytes())[0]
            records.append([int(time), bits, int(volume)])
    view["records"] = records
    return view


@pytest.fixture(scope="module")
def damaged_files(tmp_path_factory) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("damaged")
    files = {}
    for name, data in DAMAGED:
        files[name] = root / f"{name}.L2D"
        files[name].write_bytes(data)
    for path in sorted(CORPUS.iterdir()):
        files[f"corpus {path.name}"] = path
    return files


def test_the_java_and_cpp_readers_agree_on_every_file(damaged_files) -> None:
    names = list(damaged_files)
    found = java("files", *map(str, damaged_files.values()))
    for name, path, jvm in zip(names, damaged_files.values(), found):
        expected = struct_view(path.read_bytes())
        assert jvm == expected, name
        assert cpp_view(path) == expected, name


# (layout, exchanges, path): the path rules' table, default rule and layouts.
PATHS = [
    ("", None, "sh/20261221/600000.L2D"),
    ("", None, "archive/SZ/2026-12-22/000001.L2D"),
    ("", None, "x/SH600001.L2D"),
    ("", None, "x/600001.sh.L2D"),
    ("", None, "x/600001_SZ.L2D"),
    ("", None, "bj/430001/20261221.L2D"),
    ("", None, "SSE/date=2026-12-21/600002.L2D"),
    ("", None, "上海/2026_12_21/600003.L2D"),
    ("", None, "深圳/浦发银行_20261221.L2D"),
    ("", None, "x/20261221_600004.L2D"),
    ("", None, "misc/week51/300001.L2D"),
    ("", None, "x/2026-02-30/600005.L2D"),
    ("", None, "x/.L2D"),
    ("", None, "600006"),
    ("", None, "szse/000002.tar.L2D"),
    ("{exchange}/{date}/{symbol}.L2D", None, "sh/20261221/600000.L2D"),
    ("{exchange}/{symbol}/{date}", None, "SZ/000001/2026-12-22.L2D"),
    ("*/{exchange}{symbol}.L2D", None, "x/SH600001.L2D"),
    ("{symbol}_{date}.L2D", None, "AB12_20261223.L2D"),
    ("{exchange}/*/{symbol}.L2D", {"港股": "hk"}, "港股/any/00700.L2D"),
    ("{exchange}/{date}/{symbol}.L2D", None, "hk/20261221/00700.L2D"),
    ("{exchange}/{date}/{symbol}.L2D", None, "sh/600000.L2D"),
    ("{date}/{symbol}", None, "date=2026-12-21/600000.L2D"),
    ("{exchange}{symbol}", {"SZSE": "sz"}, "a/szse000001.L2D"),
]


def corpus_paths() -> list[tuple[str, dict | None, str]]:
    """The fuzz corpus's names, as the fuzzer reads them: the first line a
    layout (with the exchange hk), the rest a path; the whole by the default
    rule. Only names the JVM can hold (UTF-8, one line for the path)."""
    cases = []
    for path in sorted(CORPUS.iterdir()):
        try:
            name = path.read_bytes()[:512].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if "\0" in name or "\r" in name:
            continue
        layout, _, rest = name.partition("\n")
        if "\n" not in name:
            cases.append(("", None, name))
        elif rest and "\n" not in rest:
            cases.append((layout, {"hk": "hk"}, rest))
    return cases


def cpp_keys(layout: str, exchanges: dict | None, path: str) -> dict | None:
    try:
        keys = tickfile.path_keys(path, layout=layout or None, exchanges=exchanges)
    except tickfile.LayoutError:
        return None
    date = None if keys.path_date is None else keys.path_date.isoformat()
    return {"exchange": keys.exchange or "", "symbol": keys.symbol, "date": date}


@pytest.mark.parametrize("case", [*PATHS, *corpus_paths()], ids=lambda case: case[2][:40])
def test_the_java_and_cpp_path_rules_agree(case) -> None:
    layout, exchanges, path = case
    names = "\t".join(f"{name}\t{code}" for name, code in (exchanges or {}).items())
    [jvm] = java("keys", stdin=f"{layout}\n{names}\n{path}\n")
    assert jvm == cpp_keys(layout, exchanges, path)


def test_both_refuse_a_bad_layout() -> None:
    for layout in ("{exchange}/{date}", "{symbol}/{nope}", "{symbol}/{symbol}", "a//{symbol}"):
        [jvm] = java("keys", stdin=f"{layout}\n\nx\n")
        assert "error" in jvm, layout
        with pytest.raises(ValueError):
            tickfile.path_keys("x", layout=layout)


def test_damaged_files_are_skipped_on_the_executors(spark, cluster, damaged_files) -> None:
    paths = [damaged_files[name] for name, _ in DAMAGED]
    frame = spark.read.format("tickfile").load([str(path) for path in paths])
    expected = []
    for path in paths:
        kept = records_of(path.read_bytes(), "skip") or []
        expected += [(str(path), n, t, b, v) for n, (t, b, v) in enumerate(kept, 1)]
    found = [
        (r.file, r.ordinal, r.time, price_bits(r.price), r.volume)
        for r in frame.select("file", "ordinal", "time", "price", "volume").collect()
    ]
    assert sorted(found) == sorted(expected)
    assert frame.count() == len(expected)  # from the headers alone
    logs = executor_logs(cluster)
    for name in ("count-ahead", "truncated-mid-record"):
        assert f"skipped, truncated: {damaged_files[name]}: " in logs, name
    for name in ("header-less-a-byte", "empty"):
        assert f"skipped, too-short: {damaged_files[name]}: " in logs, name


def test_unreadable_files_are_skipped_on_the_executors(spark, cluster, tmp_path) -> None:
    # A link to nothing, named; a file cut short after the load listed it.
    link = tmp_path / "600001.L2D"
    link.symlink_to(tmp_path / "gone.L2D")
    shrunk = tmp_path / "600002.L2D"
    shrunk.write_bytes(tick_file(RECORDS))
    frame = spark.read.format("tickfile").load([str(link), str(shrunk)])
    shrunk.write_bytes(tick_file(RECORDS)[:-20])
    assert frame.collect() == []
    logs = executor_logs(cluster)
    assert f"skipped, unreadable: {link}: cannot read: " in logs
    assert f"skipped, unreadable: {shrunk}: the file ended before its size, 784 bytes" in logs


def test_damaged_raise_fails_the_task_naming_the_file(spark, damaged_files) -> None:
    path = damaged_files["count-ahead"]
    frame = spark.read.format("tickfile").option("damaged", "raise").load(str(path))
    with pytest.raises(Exception, match=re.escape(f"truncated: {path}: file counts more records")):
        frame.collect()


# --- The rows ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def archive(tmp_path_factory, tickgen) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("archive")
    (root / "2026-12-21" / "sh").mkdir(parents=True)
    (root / "2026-12-22").mkdir()
    (root / ".hidden").mkdir()
    damaged = root / "2026-12-22" / "600009.L2D"
    damaged.write_bytes(tick_file([record(1797900000, 1.0, 5)] * 4, count=10))
    (root / "notes.txt").write_text("not a tick file\n")
    files = {
        "a": tickgen(root / "2026-12-21" / "600001.L2D", count=900, seed=1),
        "b": tickgen(root / "2026-12-21" / "sh" / "600002.l2d", count=5000, seed=2),
        "c": tickgen(root / "2026-12-22" / "600001.L2D", count=700, seed=3, date="2026-12-22"),
        "hidden": tickgen(root / ".hidden" / "600003.L2D", count=10, seed=4),
    }
    return {"root": root, "damaged": damaged, **files}


# (what is loaded, relative to the archive; the files whose rows come back)
LOADS = [
    (["."], ["a", "b", "c", "hidden"]),
    (["**/*.L2D"], ["a", "c"]),  # hidden folders left to patterns that start with a dot
    (["**/*.[Ll]2[Dd]"], ["a", "b", "c"]),
    (["2026-12-2?/*.L2D", "2026-12-21/600001.L2D"], ["a", "c"]),  # a file named twice, once
    (["2026-12-21/sh/600002.l2d", "2026-12-21"], ["b", "a"]),
    ([".hidden/*"], ["hidden"]),
]


@pytest.mark.parametrize(("given", "kept"), LOADS)
def test_loads_give_the_rows_of_their_files(spark, archive, given, kept) -> None:
    root = archive["root"]
    frame = spark.read.format("tickfile").load([str(root / name) for name in given])
    rows = spark_rows(frame)
    expected = rows_of([archive[name] for name in kept])
    # The file column is the path listed, as the folder or glob was given.
    found_files = {r[0] for r in rows}
    assert {os.path.normpath(f) for f in found_files} == {str(archive[k]) for k in kept}
    assert [(os.path.normpath(r[0]), *r[1:]) for r in rows] == expected


def test_path_glob_filter_takes_the_place_of_the_extension(spark, archive) -> None:
    frame = spark.read.format("tickfile").option("pathGlobFilter", "*.l2d")
    rows = spark_rows(frame.load(str(archive["root"])))
    assert rows == rows_of([archive["b"]])  # the one name in lower case


def test_a_schema_given_and_sql(spark, archive) -> None:
    frame = (
        spark.read.format("tickfile").schema("Volume long, SYMBOL string").load(str(archive["b"]))
    )
    assert frame.columns == ["Volume", "SYMBOL"]
    assert sorted(tuple(r) for r in frame.collect()) == sorted(
        (row[8], row[2]) for row in rows_of([archive["b"]])
    )
    with pytest.raises(IllegalArgumentException, match="no column bid float"):
        spark.read.format("tickfile").schema("bid float").load(str(archive["a"]))
    spark.sql(f"CREATE OR REPLACE TEMPORARY VIEW v USING tickfile OPTIONS (path '{archive['a']}')")
    [row] = spark.sql("SELECT count(*) AS n, sum(volume) AS v FROM v").collect()
    rows = rows_of([archive["a"]])
    assert (row.n, row.v) == (len(rows), sum(r[8] for r in rows))


# (options; what the refusal says)
@pytest.mark.parametrize(
    ("options", "refused"),
    [
        ({"bogus": "1"}, r"unknown option 'bogus'"),
        ({"damaged": "keep"}, r"damaged must be skip or raise, not 'keep'"),
        ({"maxPartitionBytes": "0"}, r"maxPartitionBytes must be a positive number of bytes"),
        ({"filesPerPartition": "x"}, r"filesPerPartition must be a positive integer"),
        ({"utcOffset": "8.01"}, r"utcOffset must be hours east of UTC in whole minutes"),
        ({"timezone": "Mars/Base"}, r"timezone must be a zone name"),
        ({"timezone": "UTC", "utcOffset": "0"}, r"give utcOffset or timezone, not both"),
        ({"layout": "{exchange}"}, r"a layout must name the \{symbol\}"),
        ({"exchanges": "[1]"}, r"exchanges must be a JSON object"),
    ],
)
def test_bad_options_fail_the_load(spark, archive, options, refused) -> None:
    with pytest.raises(IllegalArgumentException, match=refused):
        spark.read.format("tickfile").options(**options).load(str(archive["a"]))


def test_a_missing_path_fails_the_load(spark, archive) -> None:
    for name in ("nowhere.L2D", "nothing/**/*.L2D"):
        with pytest.raises(AnalysisException, match="PATH_NOT_FOUND"):
            spark.read.format("tickfile").load(str(archive["root"] / name))


def test_a_file_uri_and_a_name_with_spaces_and_chinese(spark, tmp_path, tickgen) -> None:
    folder = tmp_path / "my ticks 行情" / "上海" / "2026-12-21"
    folder.mkdir(parents=True)
    path = tickgen(folder / "600000.L2D", count=300)
    # A URI as Spark users write them, the path as it is; and the folder above.
    uri = f"file://{path}"
    for given, named in ((uri, uri), (str(tmp_path / "my ticks 行情"), str(path))):
        rows = spark_rows(spark.read.format("tickfile").load(given))
        assert {(r[0], r[1], r[2], r[3]) for r in rows} == {
            (named, "sh", "600000", dt.date(2026, 12, 21))
        }
        assert [r[4:] for r in rows] == [r[4:] for r in rows_of([path])]


# The layouts archive of the Python source's tests: exchanges of names of their own.
laid_out = test_spark.laid_out


def test_a_layout_and_names_of_exchanges(spark, laid_out) -> None:
    layout, names = test_spark.LAYOUT, test_spark.NAMES
    frame = spark.read.format("tickfile").options(layout=layout, exchanges=names)
    keys = {
        tuple(r)
        for r in frame.load(str(laid_out))
        .where("exchange = 'sz' OR path_date = DATE'2026-12-21'")
        .select("file", "exchange", "symbol", "path_date", "ordinal")
        .collect()
    }
    d21, d22 = dt.date(2026, 12, 21), dt.date(2026, 12, 22)
    assert keys == {
        (f"{laid_out}/沪市/20261221/600000.L2D", "sh", "600000", d21, ordinal)
        for ordinal in (1, 2, 3)
    } | {
        (f"{laid_out}/深市/2026-12-22/000001.L2D", "sz", "000001", d22, ordinal)
        for ordinal in (1, 2, 3)
    }
    # Without the names, the folders name no exchange the layout takes.
    misfit = f"{laid_out}/沪市/20261221/600000.L2D: does not fit the layout {layout}"
    with pytest.raises(IllegalArgumentException, match=re.escape(misfit)):
        spark.read.format("tickfile").option("layout", layout).load(str(laid_out))


# --- Partitions and splits ------------------------------------------------------------


def test_partitions_pack_by_bytes_and_split_large_files(spark, archive) -> None:
    def load(**options: str):
        return spark.read.format("tickfile").options(**options).load(str(archive["root"]))

    every = [archive[name] for name in ("a", "b", "c", "hidden")]
    assert load(filesPerPartition="1").rdd.getNumPartitions() == len(every) + 1  # the damaged one
    # 20k: b (5000 records, 100684 bytes) in 6 runs of (20480 - 684) // 20 = 989 records,
    # each a partition of its own, as every other file (a file's open costs 4 MiB).
    split = load(maxPartitionBytes="20k")
    assert split.rdd.getNumPartitions() == 6 + 4
    assert sorted(spark_rows(split)) == rows_of(every)
    assert split.count() == len(rows_of(every))
    # A count reads headers alone: the five files in two runs, one a core of the session.
    headers = split.selectExpr("1 AS one").rdd
    assert headers.getNumPartitions() == spark.sparkContext.defaultParallelism == 2
    assert headers.count() == len(rows_of(every))


# --- Filters on the path keys ---------------------------------------------------------

# (condition; the files of MIXED that may hold its rows, by hand)
SH1, SH2, MID, WEEK, NOEX = MIXED
KEPT = {
    "date = DATE'2026-12-22'": MIXED,
    "price > 12.4": MIXED,
    "path_date = DATE'2026-12-21'": [SH1, SH2],
    "path_date < DATE'2026-12-22'": [SH1, SH2],
    "path_date >= DATE'2026-12-22'": [MID, NOEX],
    "path_date IN (DATE'2026-12-22', DATE'2026-12-23')": [MID, NOEX],
    "NOT path_date = DATE'2026-12-21'": [MID, NOEX],
    "path_date IS NULL": [WEEK],
    "path_date IS NOT NULL": [SH1, SH2, MID, NOEX],
    "exchange = 'sh'": [SH1, SH2],
    "exchange != 'sh'": [MID, WEEK],
    "exchange >= 'sz'": [MID, WEEK],
    "NOT exchange IN ('sz')": [SH1, SH2],
    "exchange <=> 'sz'": [MID, WEEK],
    "NOT exchange <=> 'sz'": [SH1, SH2, NOEX],
    "exchange IS NULL": [NOEX],
    "exchange IS NOT NULL": [SH1, SH2, MID, WEEK],
    "symbol = '600002'": [SH2],
    "symbol < '300000'": [MID, WEEK],
    "symbol >= '600002'": [SH2],
    "symbol IN ('600001', '300001', '999999')": [SH1, NOEX],
    "NOT symbol IN ('600001', '000001')": [SH2, WEEK, NOEX],
    "symbol LIKE '60%'": [SH1, SH2],
    "exchange = 'sh' OR exchange IS NULL": [SH1, SH2, NOEX],
    "path_date = DATE'2026-12-21' OR price > 12.4": MIXED,
    "exchange = 'sz' AND date = DATE'2026-12-23'": [MID, WEEK],
    "path_date = DATE'2026-12-21' AND date = DATE'2026-12-22'": [SH1, SH2],
    "symbol = '000001' AND date >= DATE'2026-12-23'": [MID],
    "file LIKE '%/misc/%'": [NOEX],
    "upper(symbol) = '600002'": MIXED,  # a function of a key: not pushed
}


@pytest.fixture(scope="module")
def unpruned(spark, mixed) -> Iterator:
    frame = spark.read.format("tickfile").option("filterPushdown", "false").load(str(mixed))
    frame = frame.cache()
    assert spark_rows(frame) == rows_of([mixed / name for name in MIXED])
    yield frame
    frame.unpersist()


@pytest.mark.parametrize("condition", KEPT)
def test_a_filter_leaves_out_the_files_it_proves_empty(spark, mixed, unpruned, condition) -> None:
    pushed = (
        spark.read.format("tickfile")
        .option("filesPerPartition", "1")
        .load(str(mixed))
        .where(condition)
    )
    assert pushed.rdd.getNumPartitions() == len(KEPT[condition])
    assert spark_rows(pushed) == spark_rows(unpruned.where(condition))


def test_a_query_after_a_filtered_one_reads_every_file(spark, mixed) -> None:
    frame = spark.read.format("tickfile").load(str(mixed))
    rows = rows_of([mixed / name for name in MIXED])
    assert frame.where("symbol = '600002'").count() == sum(r[2] == "600002" for r in rows)
    assert frame.count() == len(rows)


# --- Time zones ---------------------------------------------------------------------------

# (zone; wall times, stored as seconds counted as UTC): around New York's
# gap and overlap of 2026, and Shanghai's summer time of 1988.
ZONES = [
    ("America/New_York", [(2026, 3, 8, 1, 59, 59), (2026, 3, 8, 2, 30), (2026, 3, 8, 3, 0)]),
    ("America/New_York", [(2026, 11, 1, 0, 59), (2026, 11, 1, 1, 30), (2026, 11, 1, 2, 0)]),
    ("Asia/Shanghai", [(1988, 4, 10, 1, 59), (1988, 4, 10, 2, 30), (1988, 9, 11, 0, 30)]),
    ("+05:30", [(2026, 12, 21, 9, 30)]),
]


def instant(zone: str, wall_time: tuple) -> dt.datetime:
    """The instant of a wall time by zoneinfo, fold=0: the earlier of two,
    and a time in a gap shifted forward by it."""
    if zone.startswith(("+", "-")):
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        sign = 1 if zone[0] == "+" else -1
        tz: dt.tzinfo = dt.timezone(sign * dt.timedelta(hours=hours, minutes=minutes))
    else:
        tz = zoneinfo.ZoneInfo(zone)
    local = dt.datetime(*wall_time, tzinfo=tz)
    # A time in a gap: zoneinfo gives it the offset before the gap, which
    # shifts it forward by the gap once converted.
    return local.astimezone(UTC)


@pytest.mark.parametrize(("zone", "walls"), ZONES)
def test_a_zone_gives_instants_by_its_rules(spark, tmp_path, zone, walls) -> None:
    seconds = [int(dt.datetime(*w, tzinfo=UTC).timestamp()) for w in walls]
    path = tmp_path / "600000.L2D"
    path.write_bytes(tick_file([record(s, 1.0, 1) for s in seconds]))
    frame = spark.read.format("tickfile").option("timezone", zone).load(str(path))
    found = [r.timestamp.replace(tzinfo=UTC) for r in frame.orderBy("ordinal").collect()]
    assert found == [instant(zone, w) for w in walls]


def test_the_default_zone_and_utc_offset(spark, archive) -> None:
    first = spark.read.format("tickfile").load(str(archive["a"])).orderBy("ordinal").first()
    assert first.timestamp.replace(tzinfo=UTC) == EPOCH + dt.timedelta(
        seconds=first.time - 8 * 3600
    )
    shifted = spark.read.format("tickfile").option("utcOffset", "-3.5").load(str(archive["a"]))
    later = shifted.orderBy("ordinal").first()
    assert later.timestamp.replace(tzinfo=UTC) == EPOCH + dt.timedelta(
        seconds=first.time + 3 * 3600 + 1800
    )


# --- Which source, and where the jar is --------------------------------------------------


def test_the_jvm_source_wins_over_the_python_one(spark, archive) -> None:
    with pytest.raises(AnalysisException, match="DATA_SOURCE_ALREADY_EXISTS"):
        spark.dataSource.register(tickfile.spark.TickFileDataSource)
    plan = spark.read.format("tickfile").load(str(archive["a"]))._jdf.queryExecution().toString()
    assert "BatchScan" in plan and "PythonDataSource" not in plan


def test_the_jar_says_what_was_missing(monkeypatch, tmp_path) -> None:
    monkeypatch.setattr(_jar, "_JARS", tmp_path)
    with pytest.raises(FileNotFoundError, match="not in this installation: the package was"):
        tickfile.spark.jar()
    (tmp_path / "jar-missing.txt").write_text("no Java 17 compiler (javac) was found\n")
    with pytest.raises(FileNotFoundError, match=r"tickfile-spark\.jar .*no Java 17 compiler"):
        tickfile.spark.jar()


def test_spark_sql_with_jars_runs_statements(cluster, archive, tmp_path) -> None:
    spark_sql = spark_cluster.SPARK_HOME / "bin" / "spark-sql"
    # One symbol of no known exchange in two folders: the load warns of it.
    for folder in ("x", "y"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "600005.L2D").write_bytes(tick_file(RECORDS))
    # A name in GBK bytes (上海), which a UTF-8 JVM cannot open: left out, and said.
    gbk = tmp_path / "gbk"
    gbk.mkdir()
    (gbk / "600006.L2D").write_bytes(tick_file(RECORDS))
    with open(os.path.join(os.fsencode(gbk), b"\xc9\xcf\xba\xa3.L2D"), "wb") as unnamed:
        unnamed.write(tick_file(RECORDS))
    statements = (
        f"CREATE TABLE ticks USING tickfile LOCATION '{archive['root']}';"
        " SELECT count(*) FROM ticks;"
        " SELECT symbol, sum(volume) FROM ticks WHERE path_date = DATE'2026-12-21'"
        " GROUP BY symbol ORDER BY symbol;"
        f" CREATE TEMPORARY VIEW two USING tickfile OPTIONS (path '{tmp_path}/*/600005.L2D');"
        " SELECT count(*) FROM two;"
        f" CREATE TEMPORARY VIEW gbk USING tickfile OPTIONS (path '{gbk}');"
        " SELECT count(*) FROM gbk;"
    )
    run = subprocess.run(
        [
            str(spark_sql),
            *("--master", cluster.master, "--jars", JAR),
            *("--conf", "spark.driver.host=127.0.0.1", "--conf", "spark.ui.enabled=false"),
            *("--conf", "spark.cores.max=2", "--conf", "spark.executor.memory=512m"),
            *("--conf", f"spark.sql.warehouse.dir={archive['root'].parent / 'warehouse'}"),
            *(
                "--conf",
                f"spark.driver.extraJavaOptions=-Dderby.system.home={archive['root'].parent}",
            ),
            "-S",
            *("-e", statements),
        ],
        env=cluster.env,
        cwd=archive["root"].parent,
        capture_output=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr.decode()[-3000:]
    every = [archive[name] for name in ("a", "b", "c", "hidden")]
    day = [archive[name] for name in ("a", "b")]
    volumes: dict[str, int] = {}
    for row in rows_of(day):
        volumes[row[2]] = volumes.get(row[2], 0) + row[8]
    expected = [str(len(rows_of(every)))] + [f"{s}\t{v}" for s, v in sorted(volumes.items())]
    lines = [line for line in run.stdout.decode().splitlines() if line.strip()]
    assert lines == [*expected, str(2 * len(RECORDS)), str(len(RECORDS))]
    assert (
        "symbols of no known exchange from several folders, which may be several securities:"
        f" 600005 ({tmp_path}/x and {tmp_path}/y)"
    ) in run.stderr.decode()
    assert f"{gbk}: a name in this folder is not in the JVM's encoding (UTF-8)" in (
        run.stderr.decode()
    )
