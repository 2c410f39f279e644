"""tickfile.write_parquet: the dataset read back by pyarrow, polars and DuckDB
against tickfile.read_many, partitions, appending, damaged files, pruning."""

from __future__ import annotations

import datetime as dt
import os
import re
import threading
from collections import Counter
from collections.abc import Callable
from pathlib import Path

import dask.dataframe as dd
import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest
from archive_data import EPOCH, expected_rows, price_bits
from conftest import NAN_BITS, gone, record, tick_file

import tickfile


@pytest.fixture
def archive(tickgen, write, tmp_path: Path) -> list[Path]:
    """Files in folders of two exchanges: a day, two days (5000 records span
    two weekdays), another day, odd records (NaN price, a time before 1970),
    the first stock again on another day, and another exchange's stock of a
    code with leading zeros."""
    for folder in ("in/sh", "in/sh/b", "in/SZ"):
        (tmp_path / folder).mkdir(parents=True)
    odd = tick_file([record(-1, 1.5, 7), record(0, NAN_BITS, 8), record(86399, 2.25, 9)])
    return [
        tickgen(tmp_path / "in" / "sh" / "600000.L2D", count=300, seed=1),
        tickgen(tmp_path / "in" / "sh" / "600001.L2D", count=5000, seed=2),
        tickgen(tmp_path / "in" / "sh" / "b" / "000002.L2D", count=200, seed=3, date="2026-12-23"),
        write("in/sh/b/900003.L2D", odd),
        tickgen(tmp_path / "in" / "sh" / "b" / "600000.L2D", count=100, seed=4, date="2026-12-24"),
        tickgen(tmp_path / "in" / "SZ" / "000002.L2D", count=150, seed=5, date="2026-12-23"),
    ]


def plain(value: object) -> object:
    """A value as the rows compare it: dates as ISO text (engines that infer
    no dates give a date folder as text), instants in UTC."""
    if isinstance(value, pd.Timestamp):
        value = value.to_pydatetime()
    if isinstance(value, dt.datetime):
        return value.astimezone(dt.timezone.utc)
    if isinstance(value, dt.date):
        return value.isoformat()
    return value


def rows_of(columns: dict[str, list]) -> list[tuple]:
    names = ("file", "exchange", "symbol", "time", "timestamp", "price", "volume", "date")
    return sorted(tuple(plain(v) for v in row) for row in zip(*(columns[n] for n in names)))


def expected(paths: list[Path], damaged: str = "skip") -> list[tuple]:
    return sorted(tuple(plain(v) for v in row) for row in expected_rows(paths, damaged))


def pyarrow_read(dest: Path) -> tuple[dict[str, str], list[tuple]]:
    table = ds.dataset(dest, format="parquet", partitioning="hive").to_table()
    columns = {name: table.column(name).to_pylist() for name in table.column_names}
    columns["price"] = table.column("price").to_numpy().view(np.uint32).tolist()
    return {f.name: str(f.type) for f in table.schema}, rows_of(columns)


def frame_rows(frame: pd.DataFrame) -> tuple[dict[str, str], list[tuple]]:
    columns = {name: frame[name].tolist() for name in frame.columns}
    columns["price"] = frame["price"].to_numpy().view(np.uint32).tolist()
    for key in ("file", "exchange", "symbol"):
        columns[key] = [str(v) for v in frame[key]]
    return {name: str(dtype) for name, dtype in frame.dtypes.items()}, rows_of(columns)


def pandas_read(dest: Path) -> tuple[dict[str, str], list[tuple]]:
    return frame_rows(pd.read_parquet(dest))


def dask_read(dest: Path) -> tuple[dict[str, str], list[tuple]]:
    return frame_rows(dd.read_parquet(dest).compute())


def polars_read(dest: Path) -> tuple[dict[str, str], list[tuple]]:
    frame = pl.scan_parquet(f"{dest}/**/*.parquet", hive_partitioning=True).collect()
    columns = {name: frame[name].to_list() for name in frame.columns}
    columns["price"] = frame["price"].to_numpy().view(np.uint32).tolist()
    return {name: str(dtype) for name, dtype in frame.schema.items()}, rows_of(columns)


def duckdb_read(dest: Path) -> tuple[dict[str, str], list[tuple]]:
    connection = duckdb.connect()
    connection.execute("SET TimeZone = 'UTC'")
    relation = connection.sql(
        f"SELECT * FROM read_parquet('{dest}/**/*.parquet', hive_partitioning = true)"
    )
    types = {name: str(kind) for name, kind in zip(relation.columns, relation.types)}
    records = relation.fetchall()
    columns = {name: [r[i] for r in records] for i, name in enumerate(relation.columns)}
    columns["price"] = [price_bits(p) if p == p else NAN_BITS for p in columns["price"]]
    return types, rows_of(columns)


# Each engine as a user calls it, with no schema or types given.
READERS: dict[str, Callable[[Path], tuple[dict[str, str], list[tuple]]]] = {
    "pyarrow": pyarrow_read,
    "pandas": pandas_read,
    "dask": dask_read,
    "polars": polars_read,
    "duckdb": duckdb_read,
}

# Types as read back: (volume, the date where it is a folder). DuckDB and
# polars infer dates from folders; pyarrow, pandas and Dask give their text.
TYPES = {
    "pyarrow": ("int64", "string"),
    "pandas": ("int64", "category"),
    "dask": ("int64", "category"),
    "polars": ("Int64", "Date"),
    "duckdb": ("BIGINT", "DATE"),
}


@pytest.mark.parametrize("keys", [("date", "exchange", "symbol"), ("date",), ("symbol",), ()])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_every_column_reads_back_with_no_types_given(
    archive, tmp_path: Path, reader: str, keys
) -> None:
    dest = tmp_path / "dataset"
    checks = tickfile.write_parquet(archive, dest, partitioning=keys)
    assert [row.file for row in checks] == archive
    assert {row.status for row in checks} == {"ok"}
    types, rows = READERS[reader](dest)
    assert rows == expected(archive)
    # 000002 of Shanghai and of Shenzhen stay two stocks, leading zeros kept.
    assert {(r[1], r[2]) for r in rows if r[2].endswith("2")} == {
        ("sh", "000002"),
        ("sz", "000002"),
    }
    volume, date = TYPES[reader]
    assert types["volume"] == volume
    if "date" in keys:
        assert types["date"] == date


def parquet_files(dest: Path) -> list[Path]:
    return sorted(dest.rglob("*.parquet"))


def test_a_file_spanning_two_days_lands_in_each_day(archive, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    tickfile.write_parquet([archive[1]], dest, partitioning=("date", "symbol"))
    times = tickfile.read_many([archive[1]]).time.tolist()
    days = Counter((EPOCH + dt.timedelta(seconds=t)).date().isoformat() for t in times)
    assert sorted(days) == ["2026-12-21", "2026-12-22"]
    found = {
        path.parent.parent.name: pq.read_metadata(path).num_rows for path in parquet_files(dest)
    }
    assert found == {f"date={day}": count for day, count in days.items()}
    assert {path.parent.name for path in parquet_files(dest)} == {"600001"}


def test_a_second_batch_adds_files_and_replaces_none(archive, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    tickfile.write_parquet(archive[:2], dest)
    first = {path: path.read_bytes() for path in parquet_files(dest)}
    tickfile.write_parquet(archive[2:], dest)
    # The same files again, appended: their rows twice.
    tickfile.write_parquet(archive[:1], dest, mode="append")
    after = parquet_files(dest)
    assert set(first) < set(after)
    assert all(path.read_bytes() == data for path, data in first.items())
    _, rows = pyarrow_read(dest)
    assert rows == sorted(expected(archive) + expected(archive[:1]))


@pytest.mark.parametrize(
    ("damaged", "written"),
    [("skip", ["first", "last"]), ("keep", ["first", "bad", "last"]), ("raise", ["first"])],
)
def test_a_damaged_file_in_the_middle(tickgen, write, tmp_path: Path, damaged, written) -> None:
    files = {
        "first": tickgen(tmp_path / "600001.L2D", count=400, seed=1),
        "bad": write("600002.L2D", tick_file([record(100, 1.0, 5)] * 3, count=9)),
        "last": tickgen(tmp_path / "600003.L2D", count=500, seed=3),
    }
    dest = tmp_path / "dataset"
    paths = list(files.values())
    if damaged == "raise":
        with pytest.raises(tickfile.DamagedFileError) as raised:
            tickfile.write_parquet(paths, dest, damaged=damaged)
        assert raised.value.path == files["bad"]
    else:
        checks = tickfile.write_parquet(paths, dest, damaged=damaged)
        assert [row.status for row in checks] == ["ok", "truncated", "ok"]
    _, rows = pyarrow_read(dest)
    assert rows == expected([files[name] for name in written], damaged="keep")
    for path in parquet_files(dest):  # every file whole, none left empty
        assert pq.read_metadata(path).num_rows > 0


@pytest.mark.parametrize("damaged", ["skip", "raise"])
def test_calls_at_once_keep_the_order_and_stop_at_the_damaged(
    tickgen, write, tmp_path: Path, monkeypatch, damaged
) -> None:
    # A file a group and a call of a few files: several calls run at once.
    monkeypatch.setattr(tickfile.parquet, "_GROUP_BYTES", 1)
    monkeypatch.setattr(tickfile.parquet, "_RUN_ROWS", 900)
    paths = [tickgen(tmp_path / f"6000{i:02}.L2D", count=400, seed=i) for i in range(12)]
    paths[8] = write("600008.L2D", tick_file([record(100, 1.0, 5)] * 3, count=9))
    dest = tmp_path / "dataset"
    if damaged == "raise":
        with pytest.raises(tickfile.DamagedFileError) as raised:
            tickfile.write_parquet(paths, dest, damaged=damaged, threads=4)
        assert raised.value.path == paths[8]
        written = paths[:8]
    else:
        checks = tickfile.write_parquet(paths, dest, damaged=damaged, threads=4)
        assert [row.status for row in checks] == ["ok"] * 8 + ["truncated"] + ["ok"] * 3
        written = paths[:8] + paths[9:]
    _, rows = pyarrow_read(dest)
    assert rows == expected(written)
    assert len(parquet_files(dest)) >= 3  # a file a call, one day
    for path in parquet_files(dest):
        table = pq.read_table(path, columns=["symbol", "timestamp"])
        table = table.set_column(0, "symbol", table.column("symbol").cast(pa.string()))
        order = pc.sort_indices(table, [("symbol", "ascending"), ("timestamp", "ascending")])
        assert np.array_equal(order.to_numpy(), np.arange(table.num_rows))


def test_unreadable_files_are_checked_and_skipped(archive, tmp_path: Path) -> None:
    missing = gone(tmp_path / "in" / "missing.L2D")
    fifo = tmp_path / "in" / "pipe.L2D"
    os.mkfifo(fifo)
    checks = tickfile.write_parquet([missing, *archive, fifo], tmp_path / "dataset")
    assert [row.file for row in checks] == [missing, *archive, fifo]
    assert [row.status for row in checks] == ["unreadable", *["ok"] * 6, "unreadable"]
    assert checks.exit_status == 1
    arrow = pa.table(checks)  # the checks of all groups, joined, in the order given
    assert arrow.column("file").to_pylist() == [str(p) for p in [missing, *archive, fifo]]
    assert arrow.column("records_present").to_pylist() == [None, 300, 5000, 200, 3, 100, 150, None]
    with pytest.raises(FileNotFoundError):
        tickfile.write_parquet([missing], tmp_path / "other", damaged="raise")


def test_one_date_and_symbol_reads_that_days_folder(archive, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    tickfile.write_parquet(archive, dest, partitioning=("date", "symbol"))
    query = (
        f"SELECT count(*), sum(volume) FROM read_parquet('{dest}/**/*.parquet',"
        " hive_partitioning = true) WHERE date = DATE '2026-12-22' AND symbol = '600001'"
    )
    connection = duckdb.connect()
    [(_, plan)] = connection.sql(f"EXPLAIN ANALYZE {query}").fetchall()
    # The date prunes by folder: only that day's files are opened.
    day_files = len(list((dest / "date=2026-12-22").rglob("*.parquet")))
    assert re.search(rf"Total Files Read: {day_files}\b", plan), plan
    [(count, volume)] = connection.sql(query).fetchall()
    day = [r for r in expected_rows(archive) if r[2] == "600001" and str(r[7]) == "2026-12-22"]
    assert (count, volume) == (len(day), sum(r[6] for r in day))


@pytest.mark.parametrize(
    ("threads", "expected_groups"),
    [
        # On one thread, 2.2 million records fill two row groups and part of a third.
        (1, [1 << 20, 1 << 20, 2_200_000 - 2 * (1 << 20)]),
        # On four encoders, a run of fewer rows than four row groups gives each a share.
        (4, [550_000] * 4),
    ],
)
def test_files_sorted_by_symbol_then_timestamp_with_statistics(
    tickgen, tmp_path: Path, threads: int, expected_groups: list[int]
) -> None:
    # Given out of order.
    paths = [
        tickgen(tmp_path / f"60000{i}.L2D", count=count, seed=i)
        for i, count in [(3, 900_000), (1, 700_000), (2, 600_000)]
    ]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(paths, dest, partitioning=(), threads=threads)
    groups = []
    for path in parquet_files(dest):
        metadata = pq.read_metadata(path)
        for i in range(metadata.num_row_groups):
            group = metadata.row_group(i)
            groups.append(group.num_rows)
            assert all(group.column(c).is_stats_set for c in range(group.num_columns))
        table = pq.read_table(path, columns=["symbol", "timestamp"])
        table = table.set_column(0, "symbol", table.column("symbol").cast(pa.string()))
        order = pc.sort_indices(table, [("symbol", "ascending"), ("timestamp", "ascending")])
        assert np.array_equal(order.to_numpy(), np.arange(table.num_rows))
    assert sorted(groups, reverse=True) == expected_groups


@pytest.mark.parametrize("threads", [1, 4])
def test_a_failing_progress_callback_leaves_no_file_and_no_thread(
    tickgen, tmp_path: Path, threads: int
) -> None:
    # A stock a partition, more than the partitions a run keeps open: the
    # group read hands files to the encoders before the callback fails.
    (tmp_path / "in").mkdir()
    first = tickgen(tmp_path / "in" / "600000.L2D", count=2000, seed=1)
    paths = [first]
    for i in range(1, 80):
        paths.append(tmp_path / "in" / f"{600000 + i}.L2D")
        os.link(first, paths[-1])

    def failing(rows: object, records: int) -> None:
        raise RuntimeError("the callback gave up")

    before = set(threading.enumerate())
    dest = tmp_path / "dataset"
    with pytest.raises(RuntimeError, match="the callback gave up"):
        tickfile.write_parquet(
            paths, dest, partitioning=("symbol",), threads=threads, progress=failing
        )
    assert set(threading.enumerate()) - before == set()
    left = [p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file()]
    assert [name for name in left if not name.endswith(".json")] == []


def test_a_failed_run_leaves_other_runs_temporary_files(tickgen, tmp_path: Path) -> None:
    # Files of runs still writing, in the folder the failed run writes to:
    # another run's, and one of run abc-1, whose names begin as run abc's do.
    (tmp_path / "in").mkdir()
    paths = [tickgen(tmp_path / "in" / f"60000{i}.L2D", count=500, seed=i) for i in range(3)]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(paths[:1], dest, run_id="first")
    folder = dest / "date=2026-12-21"
    others = [folder / ".part-other-0-0.parquet.tmp", folder / ".part-abc-1-0-0.parquet.tmp"]
    for other in others:
        other.write_bytes(b"another run's, half written")

    def failing(rows: object, records: int) -> None:
        raise RuntimeError("the callback gave up")

    with pytest.raises(RuntimeError, match="the callback gave up"):
        tickfile.write_parquet(paths[1:], dest, run_id="abc", mode="append", progress=failing)
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        [*(p.name for p in others), *(p.name for p in folder.glob("part-first-*.parquet"))]
    )
    assert all(p.read_bytes() == b"another run's, half written" for p in others)


def test_no_paths_writes_an_empty_folder(tmp_path: Path) -> None:
    checks = tickfile.write_parquet([], tmp_path / "dataset")
    assert len(checks) == 0
    # No rows, and the manifest that fixes the dataset's schema.
    assert [p.name for p in (tmp_path / "dataset").iterdir()] == [".tickfile-manifest.json"]


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        ({"partitioning": ("day",)}, ValueError),
        ({"partitioning": ("date", "date")}, ValueError),
        ({"partitioning": "date"}, TypeError),
        ({"damaged": "ignore"}, ValueError),
        ({"threads": 0}, ValueError),
    ],
)
def test_bad_arguments(tmp_path: Path, arguments, error) -> None:
    with pytest.raises(error):
        tickfile.write_parquet([], tmp_path / "dataset", **arguments)
    assert not os.path.exists(tmp_path / "dataset")


def test_an_unknown_compression_leaves_the_dataset_free(tickgen, tmp_path: Path) -> None:
    # Found once the run holds the dataset: the next run takes it all the same.
    path = tickgen(tmp_path / "600000.L2D", count=10, seed=1)
    dest = tmp_path / "dataset"
    with pytest.raises(Exception, match="compression"):
        tickfile.write_parquet([path], dest, compression="bogus")
    assert not os.path.exists(dest)  # the folder it made, lock and all, gone
    assert len(tickfile.write_parquet([path], dest, wait=0)) == 1
    assert pq.read_table(dest).num_rows == 10


# (path under the archive, its exchange, symbol and date, written by hand):
# the layouts archives keep, each stock once.
PATH_KEYS = [
    ("sh/20261201/600634.L2D", "sh", "600634", "2026-12-01"),
    ("SZ/20261201/000001.L2D", "sz", "000001", "2026-12-01"),
    ("data/sh/x/bj/000002.L2D", "bj", "000002", None),  # the nearest folder
    ("other/600635.SH.L2D", "sh", "600635", None),  # the exchange as a suffix
    ("shanghai/600636.L2D", None, "600636", None),
    ("ticks/sh/600637/20261221.L2D", "sh", "600637", "2026-12-21"),  # a folder a stock
    ("ticks/2026-12-21/SZ000003.L2D", "sz", "000003", "2026-12-21"),
    ("home/sh/t/2026_12_22/sz000004.L2D", "sz", "000004", "2026-12-22"),  # the name first
    ("逐笔成交/深圳/20261221/000005.L2D", "sz", "000005", "2026-12-21"),
    ("个股/sh/浦发银行_20261221.L2D", "sh", "浦发银行", "2026-12-21"),
    ("date=2026-12-23/sh/600638.L2D", "sh", "600638", "2026-12-23"),
    ("sz/.L2D", "sz", ".L2D", None),
    ("sz/_x.L2D", "sz", "_x", None),
]


def test_exchange_and_symbol_from_the_path(write, tmp_path: Path) -> None:
    for name, *_ in PATH_KEYS:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    paths = [write(name, tick_file([record(1797845403, 1.0, 1)])) for name, *_ in PATH_KEYS]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(paths, dest, partitioning=("date", "exchange", "symbol"))
    table = ds.dataset(dest, partitioning="hive").to_table()
    found = {
        (f, e, s, None if d is None else d.isoformat())
        for f, e, s, d in zip(
            table.column("file").to_pylist(),
            table.column("exchange").to_pylist(),
            table.column("symbol").to_pylist(),
            table.column("path_date").to_pylist(),
        )
    }
    assert found == {(str(tmp_path / name), e, s, d) for name, e, s, d in PATH_KEYS}
    # Every file in a folder a reader does not skip, named by its keys.
    folders = sorted(p.parent.relative_to(dest).as_posix() for p in parquet_files(dest))
    assert folders == sorted(
        f"date=2026-12-21/{e or 'none'}/{s.replace('.', '%2E', 1) if s[0] in '._' else s}".replace(
            "/_", "/%5F"
        )
        for _, e, s, _ in PATH_KEYS
    )
    many = tickfile.read_many(paths)
    assert list(zip(many.exchanges, many.symbols)) == [(e, s) for _, e, s, _ in PATH_KEYS]
