"""The tables in pandas, pyarrow, polars and DuckDB: types, values, no copies."""

from __future__ import annotations

import csv
import datetime as dt
import io
import os
import struct
import subprocess
import sys
from pathlib import Path

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pytest
from conftest import record, tick_file

import tickfile

UTC = dt.timezone.utc


@pytest.fixture
def two_days(tickgen, tmp_path: Path) -> list[Path]:
    return [
        tickgen(tmp_path / "600634.L2D", count=500, seed=3),
        tickgen(tmp_path / "600635.L2D", count=400, seed=4, date="2026-12-22"),
    ]


def test_to_pandas_types_and_values(two_days) -> None:
    day = tickfile.read(two_days[0])
    frame = day.to_pandas()
    assert list(frame.columns) == ["ordinal", "time", "timestamp", "price", "volume"]
    assert frame.dtypes.astype(str).tolist() == [
        "int32",
        "int32",
        "datetime64[us, Asia/Shanghai]",
        "float32",
        "int64",
    ]
    assert frame["time"].tolist() == day.time.tolist()
    assert frame["ordinal"].tolist() == list(range(1, 501))
    # This sample day opens at 09:30:06 on the exchange's clock.
    assert str(frame["timestamp"].iloc[0]) == "2026-12-21 09:30:06+08:00"
    first = int(day.time[0]) - 8 * 3600
    assert frame["timestamp"].iloc[0] == pd.Timestamp(first, unit="s", tz="UTC")
    shanghai = frame["timestamp"].dt.tz_convert("Asia/Shanghai").iloc[0]
    assert (shanghai.hour, shanghai.minute) == (9, 30)

    table = tickfile.read_many(two_days)
    frame = table.to_pandas()
    names = ["file", "exchange", "symbol", "path_date", "ordinal"]
    assert list(frame.columns) == [*names, "time", "timestamp", "price", "volume"]
    for key in ("file", "exchange", "symbol"):
        assert isinstance(frame[key].dtype, pd.CategoricalDtype)
    # Each file's records numbered from 1; no exchange nor date in these paths.
    assert frame["ordinal"].tolist() == [*range(1, 501), *range(1, 401)]
    assert frame["exchange"].isna().all() and frame["path_date"].isna().all()
    assert list(frame["file"].cat.categories) == [str(p) for p in two_days]
    assert frame["file"].value_counts().to_dict() == {str(two_days[0]): 500, str(two_days[1]): 400}
    assert frame["symbol"].astype(str).tolist() == ["600634"] * 500 + ["600635"] * 400


def test_a_name_not_utf8_reads_the_same_in_pandas_as_in_arrow(two_days, tmp_path: Path) -> None:
    raw = os.fsencode(tmp_path) + b"/\xff.L2D"
    with open(raw, "wb") as out:
        out.write(two_days[1].read_bytes())
    paths = [two_days[0], raw]
    names = [str(two_days[0]), os.fsdecode(os.fsencode(tmp_path)) + "/\\xff.L2D"]
    table = tickfile.read_many(paths)
    frame = table.to_pandas()
    assert frame["file"].astype(str).tolist() == [names[0]] * 500 + [names[1]] * 400
    assert pa.table(table).column("file").to_pylist() == frame["file"].astype(str).tolist()
    assert tickfile.check(paths).to_pandas()["file"].tolist() == names


def expected_name(raw: bytes) -> str:
    """The name rule written out: each component UTF-8 as itself, else GBK,
    else its UTF-8 characters with other bytes as \\xNN and \\ doubled."""
    parts = []
    for part in raw.split(b"/"):
        for codec in ("utf-8", "gbk"):
            try:
                parts.append(part.decode(codec))
                break
            except UnicodeDecodeError:
                pass
        else:
            parts.append(part.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace"))
    return "/".join(parts)


# (file name bytes, the name written by hand): pairs that would merge if bytes
# that are not UTF-8 were replaced.
NAMES = [
    ("工商银行.L2D".encode("gbk"), "工商银行.L2D"),
    ("招商银行.L2D".encode("gbk"), "招商银行.L2D"),
    ("café.L2D".encode("latin-1"), "caf\\xe9.L2D"),
    ("cafè.L2D".encode("latin-1"), "caf\\xe8.L2D"),
    (b"\xff\\.L2D", "\\xff\\\\.L2D"),
    (b"\xff\\\\.L2D", "\\xff\\\\\\\\.L2D"),
    ("平安银行.L2D".encode(), "平安银行.L2D"),
]


def test_distinct_paths_keep_distinct_names_everywhere(two_days, tmp_path: Path) -> None:
    folder = os.fsencode(tmp_path)
    odd = [folder + b"/" + name for name, _ in NAMES]
    for name in odd:
        with open(name, "wb") as out:
            out.write(two_days[1].read_bytes())
    # A path given twice stays one name.
    paths = [two_days[0], *odd, two_days[0]]
    base = os.fsdecode(folder)
    named = [f"{base}/{text}" for _, text in NAMES]
    assert named == [expected_name(path) for path in odd]
    first = str(two_days[0])
    names = [first] * 500 + [n for n in named for _ in range(400)] + [first] * 500
    t = tickfile.read_many(paths)
    assert t.files == paths
    assert t.symbols[1:-1] == [text[: -len(".L2D")] for _, text in NAMES]
    frame = t.to_pandas()
    assert list(frame["file"].cat.categories) == [first, *named]
    assert frame["file"].astype(str).tolist() == names
    assert frame["symbol"].astype(str).tolist()[500:-500] == [
        n.rsplit("/", 1)[1][: -len(".L2D")] for n in names[500:-500]
    ]
    arrow = pa.table(t)
    arrow.validate(full=True)
    column = arrow.column("file").combine_chunks()
    assert column.dictionary.to_pylist() == [first, *named]
    assert column.to_pylist() == names
    assert arrow.to_pandas()["file"].astype(str).tolist() == names
    assert pl.DataFrame(t)["file"].cast(pl.String).to_list() == names
    counts = duckdb.sql("select file, count(*) from t group by file").fetchall()
    assert sorted(counts) == sorted([(first, 1000), *((n, 400) for n in named)])
    assert tickfile.check(paths).to_pandas()["file"].tolist() == [first, *named, first]
    assert [tickfile.name_text(p) for p in odd] == named


def test_pyarrow_schema_values_and_shared_memory(two_days) -> None:
    table = tickfile.read_many(two_days)
    arrow = pa.table(table)
    # Every record has every field; only the path's keys may be unknown.
    assert arrow.schema == pa.schema(
        [
            pa.field("file", pa.dictionary(pa.int32(), pa.utf8()), nullable=False),
            pa.field("exchange", pa.dictionary(pa.int32(), pa.utf8())),
            pa.field("symbol", pa.dictionary(pa.int32(), pa.utf8()), nullable=False),
            pa.field("path_date", pa.date32()),
            pa.field("ordinal", pa.int32(), nullable=False),
            pa.field("time", pa.int32(), nullable=False),
            pa.field("timestamp", pa.timestamp("us", tz="Asia/Shanghai"), nullable=False),
            pa.field("price", pa.float32(), nullable=False),
            pa.field("volume", pa.int64(), nullable=False),
        ]
    )
    assert arrow.num_rows == 900
    assert arrow.column("time").to_pylist() == table.time.tolist()
    prices = arrow.column("price").combine_chunks()
    assert np.array_equal(prices.to_numpy().view(np.uint32), table.price.view(np.uint32))
    assert arrow.column("file").combine_chunks().dictionary.to_pylist() == [
        str(p) for p in two_days
    ]
    # No copy: Arrow's buffer is numpy's memory.
    chunk = arrow.column("volume").chunk(0)
    assert chunk.buffers()[1].address == table.volume.ctypes.data
    assert arrow.column("exchange").null_count == arrow.column("path_date").null_count == 900
    assert tickfile.read(two_days[0]).to_arrow().schema.names == [
        "ordinal",
        "time",
        "timestamp",
        "price",
        "volume",
    ]
    first = arrow.column("timestamp")[0]
    assert str(first) == "2026-12-21 09:30:06+08:00"


def test_a_stream_consumed_twice(two_days) -> None:
    day = tickfile.read(two_days[0])
    first = pa.RecordBatchReader.from_stream(day).read_all()
    second = pa.RecordBatchReader.from_stream(day).read_all()
    assert first.equals(second)
    assert first.num_rows == 500


def test_polars_takes_the_table(two_days) -> None:
    table = tickfile.read_many(two_days)
    frame = pl.DataFrame(table)
    assert frame.schema.names() == [
        "file",
        "exchange",
        "symbol",
        "path_date",
        "ordinal",
        "time",
        "timestamp",
        "price",
        "volume",
    ]
    assert frame.schema["file"] == pl.Categorical
    # polars names the fixed offset its own way; the instant and the clock stay.
    assert frame.schema["timestamp"].time_unit == "us"
    assert str(frame["timestamp"][0]).startswith("2026-12-21 09:30:06")
    utc = frame["timestamp"].dt.convert_time_zone("UTC")[0]
    assert utc == dt.datetime(2026, 12, 21, 1, 30, 6, tzinfo=UTC)
    assert [frame.schema[n] for n in ("time", "price", "volume")] == [
        pl.Int32,
        pl.Float32,
        pl.Int64,
    ]
    assert frame["file"].cast(pl.String).unique(maintain_order=True).to_list() == [
        str(p) for p in two_days
    ]
    assert frame["volume"].sum() == int(table.volume.sum())
    assert frame["time"].to_list() == table.time.tolist()


def csv_aggregates(tickcat: str, paths: list[Path]) -> tuple[int, int, dt.datetime]:
    run = subprocess.run(
        [tickcat, "--format=csv", *map(str, paths)],
        capture_output=True,
        check=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )
    rows = list(csv.DictReader(io.StringIO(run.stdout.decode())))
    first = min(dt.datetime.fromisoformat(r["timestamp"]) for r in rows)
    return len(rows), sum(int(r["volume"]) for r in rows), first


def test_duckdb_query_equals_the_same_over_tickcat_csv(two_days, tickcat: str) -> None:
    t = tickfile.read_many(two_days)
    connection = duckdb.connect()
    connection.execute("SET TimeZone = 'UTC'")
    [(count, volume, first)] = connection.sql(
        "select count(*), sum(volume), min(timestamp) from t"
    ).fetchall()
    assert (count, volume, first) == csv_aggregates(tickcat, two_days)
    assert first == dt.datetime(2026, 12, 21, 1, 30, 6, tzinfo=UTC)
    for zone, hour in [("Asia/Shanghai", 9), ("UTC", 1)]:
        connection.execute(f"SET TimeZone = '{zone}'")
        [(shown,)] = connection.sql("select hour(min(timestamp)) from t").fetchall()
        assert shown == hour, zone
    checks = t.checks  # noqa: F841
    assert connection.sql("select count(*) from checks where status = 'ok'").fetchall() == [(2,)]


def test_check_table_in_pandas_and_arrow(two_days, write) -> None:
    bad = write("bad.L2D", tick_file([record(1, 1.0, 1)], count=4))
    table = tickfile.check([two_days[0], bad, Path("nowhere.L2D")])
    arrow = pa.table(table)
    assert arrow.schema.field("size").type == pa.int64()
    assert arrow.schema.field("tick_total").type == pa.int32()
    assert arrow.schema.field("first_timestamp").type == pa.timestamp("us", tz="Asia/Shanghai")
    assert arrow.column("status").to_pylist() == ["ok", "truncated", "unreadable"]
    assert arrow.column("size").to_pylist() == [two_days[0].stat().st_size, 684 + 20, None]
    assert arrow.column("records_present").to_pylist() == [500, 1, None]
    frame = table.to_pandas()
    assert frame["size"].dtype == "Int64"
    assert frame["records_present"].isna().tolist() == [False, False, True]
    assert str(frame["first_timestamp"].dtype) == "datetime64[us, Asia/Shanghai]"
    assert polars_rows(table) == 3


def test_check_table_columns_hold_every_count(write) -> None:
    nan, inf = float("nan"), float("inf")
    records = [record(10, 1.0, 1), record(9, inf, 1), record(12, nan, 1)]
    paths = [
        write("back.L2D", tick_file(records, tick_total=7, trailer=b"zz")),
        write("bad.L2D", tick_file([record(1, 1.0, 1)], count=4, tick_total=9)),
        Path("nowhere.L2D"),
    ]
    table = tickfile.check(paths)

    def at(second: int) -> dt.datetime:
        # The stored second on the exchange's clock, eight hours east of UTC.
        return dt.datetime(1969, 12, 31, 16, 0, second, tzinfo=UTC)

    expected = {
        "status": ["ok", "truncated", "unreadable"],
        "size": [684 + 60 + 2, 684 + 20, None],
        "tick_total": [7, 9, None],
        "record_count": [3, 4, None],
        "records_present": [3, 1, None],
        "first_timestamp": [at(10), at(1), None],
        "last_timestamp": [at(12), at(1), None],
        "time_backwards": [1, 0, None],
        "non_finite_prices": [2, 0, None],
        "trailing_bytes": [2, 0, None],
        "records_past_count": [0, 0, None],
    }
    arrow = pa.table(table)
    frame = table.to_pandas()
    for name, values in expected.items():
        assert arrow.column(name).to_pylist() == values, name
        assert [None if pd.isna(v) else v for v in frame[name]] == values, name
    assert frame.dtypes.astype(str).tolist()[1:] == [
        "string",
        "Int64",
        "Int32",
        "Int32",
        "Int64",
        "datetime64[us, Asia/Shanghai]",
        "datetime64[us, Asia/Shanghai]",
        "Int64",
        "Int64",
        "Int64",
        "Int64",
    ]


CHECK_COLUMNS = [
    "file",
    "status",
    "size",
    "tick_total",
    "record_count",
    "records_present",
    "first_timestamp",
    "last_timestamp",
    "time_backwards",
    "non_finite_prices",
    "trailing_bytes",
    "records_past_count",
]


@pytest.mark.parametrize("count", [0, 3])
def test_polars_takes_a_check_table_through_arrow(two_days, write, count: int) -> None:
    # Paths of mixed kinds, one unreadable: rows a consumer built one by one
    # would not share a type.
    bad = write("bad.L2D", tick_file([record(1, 1.0, 1)], count=4))
    paths = [str(two_days[0]), Path("nowhere.L2D"), bad][:count]
    frame = pl.DataFrame(tickfile.check(paths))
    assert frame.columns == CHECK_COLUMNS
    assert [frame.schema[n] for n in ("size", "tick_total")] == [pl.Int64, pl.Int32]
    assert isinstance(frame.schema["first_timestamp"], pl.Datetime)
    expected = {
        "file": [str(two_days[0]), "nowhere.L2D", str(bad)],
        "status": ["ok", "unreadable", "truncated"],
        "size": [two_days[0].stat().st_size, None, 684 + 20],
    }
    for name, values in expected.items():
        assert frame[name].to_list() == values[:count]


def polars_rows(table: tickfile.CheckTable) -> int:
    return pl.DataFrame(table).height


def test_polars_and_duckdb_need_no_pyarrow(tmp_path: Path, write) -> None:
    path = write("one.L2D", tick_file([record(1, 2.0, 3), record(2, 4.0, 5)]))
    script = f"""
import sys
sys.modules["pyarrow"] = None  # any import of it fails
import duckdb, polars, tickfile
t = tickfile.read({str(path)!r})
assert polars.DataFrame(t)["volume"].to_list() == [3, 5]
assert duckdb.sql("select sum(volume) from t").fetchall() == [(8,)]
try:
    t.to_arrow()
except ImportError as error:
    assert "tickfile[arrow]" in str(error)
else:
    raise AssertionError("to_arrow without pyarrow")
"""
    subprocess.run([sys.executable, "-c", script], check=True, cwd=tmp_path)


def test_volume_sums_are_exact_in_every_engine(write) -> None:
    # 3 million trades of large volumes: their total is far past 2**31.
    rows = 3_000_000
    records = np.zeros(
        rows, dtype=[("time", "<i4"), ("price", "<f4"), ("volume", "<i4"), ("", "V8")]
    )
    records["time"] = 1797845403
    records["price"] = 1.0
    records["volume"][0::2] = 2**31 - 1
    records["volume"][1::2] = 1000
    data = tick_file([])[:680] + struct.pack("<i", rows) + records.tobytes()
    path = write("big.L2D", data)
    exact = (rows // 2) * (2**31 - 1) + (rows // 2) * 1000
    ticks = tickfile.read_many([path])
    assert pl.DataFrame(ticks).select(pl.col("volume").sum()).item() == exact
    assert pl.DataFrame(tickfile.read(path))["volume"].sum() == exact
    assert duckdb.sql("select sum(volume) from ticks").fetchall() == [(exact,)]
    assert int(ticks.to_pandas()["volume"].sum()) == exact
    assert pc.sum(pa.table(ticks).column("volume")).as_py() == exact


@pytest.mark.parametrize("first", ["pandas", "arrow", "a selection"])
def test_the_key_columns_agree_whichever_asks_first(tickgen, tmp_path: Path, first: str) -> None:
    # The key columns are made when first asked for, by pandas or an Arrow
    # consumer or a selection: each must then see the same rows. Exchanges
    # repeat (their own codes), symbols repeat, one path names no exchange.
    files = [
        (tmp_path / "sh" / "20261221" / "600000.L2D", 3, "sh", "600000"),
        (tmp_path / "sz" / "20261221" / "000001.L2D", 2, "sz", "000001"),
        (tmp_path / "other" / "600002.L2D", 1, None, "600002"),
        (tmp_path / "sh" / "20261222" / "600000.L2D", 2, "sh", "600000"),
    ]
    for path, count, _, _ in files:
        path.parent.mkdir(parents=True, exist_ok=True)
        tickgen(path, count=count)
    exchanges = [exchange for _, count, exchange, _ in files for _ in range(count)]
    symbols = [symbol for _, count, _, symbol in files for _ in range(count)]
    table = tickfile.read_many([str(path) for path, _, _, _ in files])
    rows = slice(2, 7)
    if first == "a selection":
        part = table[rows].to_pandas()
        assert part["exchange"].tolist()[:3] == ["sh", "sz", "sz"]
        assert pd.isna(part["exchange"].tolist()[3])
        assert part["symbol"].tolist() == symbols[rows]
    if first == "arrow":
        arrow = table.to_arrow()
    frame = table.to_pandas()
    if first != "arrow":
        arrow = table.to_arrow()
    assert [None if pd.isna(e) else e for e in frame["exchange"]] == exchanges
    assert frame["symbol"].tolist() == symbols
    assert arrow.column("exchange").to_pylist() == exchanges
    assert arrow.column("symbol").to_pylist() == symbols
    assert arrow.column("exchange").null_count == 1
    part = table[rows]
    assert part.to_arrow().column("exchange").to_pylist() == exchanges[rows]
