"""tickfile.write_parquet: the dataset read back by pyarrow, polars and DuckDB
against tickfile.read_many, partitions, appending, damaged files, pruning."""

from __future__ import annotations

import datetime as dt
import os
import re
from collections import Counter
from collections.abc import Callable
from pathlib import Path

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest
from archive_data import EPOCH, Row, expected_rows, price_bits
from conftest import NAN_BITS, record, tick_file

import tickfile

KEYS = {"date": pa.date32(), "symbol": pa.string()}


@pytest.fixture
def archive(tickgen, write, tmp_path: Path) -> list[Path]:
    """Files in two folders: a day, two days (5000 records span two weekdays),
    another day, odd records (NaN price, a time before 1970), and the first
    stock again on another day."""
    (tmp_path / "in" / "b").mkdir(parents=True)
    odd = tick_file([record(-1, 1.5, 7), record(0, NAN_BITS, 8), record(86399, 2.25, 9)])
    return [
        tickgen(tmp_path / "in" / "600000.L2D", count=300, seed=1),
        tickgen(tmp_path / "in" / "600001.L2D", count=5000, seed=2),
        tickgen(tmp_path / "in" / "b" / "000002.L2D", count=200, seed=3, date="2026-12-23"),
        write("in/b/900003.L2D", odd),
        tickgen(tmp_path / "in" / "b" / "600000.L2D", count=100, seed=4, date="2026-12-24"),
    ]


def pyarrow_read(dest: Path, keys: tuple[str, ...]) -> tuple[dict[str, str], list[Row]]:
    partitioning = ds.partitioning(pa.schema([(k, KEYS[k]) for k in keys]), flavor="hive")
    table = ds.dataset(dest, format="parquet", partitioning=partitioning).to_table()
    types = {field.name: str(field.type) for field in table.schema}
    columns = {name: table.column(name).to_pylist() for name in table.column_names}
    columns["price"] = table.column("price").to_numpy().view(np.uint32).tolist()
    return types, rows_of(columns)


def polars_read(dest: Path, keys: tuple[str, ...]) -> tuple[dict[str, str], list[Row]]:
    hive = {"date": pl.Date, "symbol": pl.String}
    frame = pl.scan_parquet(
        f"{dest}/**/*.parquet",
        hive_partitioning=True,
        hive_schema={k: hive[k] for k in keys} or None,
    ).collect()
    types = {name: str(dtype) for name, dtype in frame.schema.items()}
    columns = {name: frame[name].to_list() for name in frame.columns}
    columns["price"] = frame["price"].to_numpy().view(np.uint32).tolist()
    return types, rows_of(columns)


def duckdb_read(dest: Path, keys: tuple[str, ...]) -> tuple[dict[str, str], list[Row]]:
    connection = duckdb.connect()
    connection.execute("SET TimeZone = 'UTC'")
    hive = ", hive_types = {'symbol': VARCHAR}" if "symbol" in keys else ""
    relation = connection.sql(
        f"SELECT * FROM read_parquet('{dest}/**/*.parquet', hive_partitioning = true{hive})"
    )
    types = {name: str(kind) for name, kind in zip(relation.columns, relation.types)}
    names = relation.columns
    records = relation.fetchall()
    columns = {name: [r[i] for r in records] for i, name in enumerate(names)}
    columns["price"] = [price_bits(p) if p == p else NAN_BITS for p in columns["price"]]
    return types, rows_of(columns)


def rows_of(columns: dict[str, list]) -> list[Row]:
    return sorted(
        zip(
            columns["file"],
            columns["symbol"],
            columns["time"],
            columns["utc"],
            columns["price"],
            columns["volume"],
            columns["date"],
        )
    )


READERS: dict[str, Callable[[Path, tuple[str, ...]], tuple[dict[str, str], list[Row]]]] = {
    "pyarrow": pyarrow_read,
    "polars": polars_read,
    "duckdb": duckdb_read,
}

TYPES = {
    "pyarrow": {
        "file": "dictionary<values=string, indices=int32, ordered=0>",
        "symbol": "dictionary<values=string, indices=int32, ordered=0>",
        "time": "int32",
        "utc": "timestamp[us, tz=UTC]",
        "price": "float",
        "volume": "int32",
        "date": "date32[day]",
    },
    "polars": {
        "file": "Categorical",
        "symbol": "Categorical",
        "time": "Int32",
        "utc": "Datetime(time_unit='us', time_zone='UTC')",
        "price": "Float32",
        "volume": "Int32",
        "date": "Date",
    },
    "duckdb": {
        "file": "VARCHAR",
        "symbol": "VARCHAR",
        "time": "INTEGER",
        "utc": "TIMESTAMP WITH TIME ZONE",
        "price": "FLOAT",
        "volume": "INTEGER",
        "date": "DATE",
    },
}


def partition_types(reader: str, keys: tuple[str, ...]) -> dict[str, str]:
    """A partition key's type as read back: symbol is text, as its folders say."""
    types = dict(TYPES[reader])
    if "symbol" in keys:
        types["symbol"] = {"pyarrow": "string", "polars": "String", "duckdb": "VARCHAR"}[reader]
    return types


def parquet_files(dest: Path) -> list[Path]:
    return sorted(dest.rglob("*.parquet"))


@pytest.mark.parametrize("keys", [("date",), ("date", "symbol"), ()])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_every_column_and_type_reads_back(archive, tmp_path: Path, reader: str, keys) -> None:
    dest = tmp_path / "dataset"
    checks = tickfile.write_parquet(archive, dest, partitioning=keys)
    assert [row.file for row in checks] == archive
    assert {row.status for row in checks} == {"ok"}
    types, rows = READERS[reader](dest, keys)
    assert types == partition_types(reader, keys)
    assert rows == expected_rows(archive)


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
    assert {path.parent.name for path in parquet_files(dest)} == {"symbol=600001"}


def test_a_second_batch_adds_files_and_replaces_none(archive, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    tickfile.write_parquet(archive[:2], dest)
    first = {path: path.read_bytes() for path in parquet_files(dest)}
    tickfile.write_parquet(archive[2:], dest)
    tickfile.write_parquet(archive[:1], dest)  # the same files again: their rows twice
    after = parquet_files(dest)
    assert set(first) < set(after)
    assert all(path.read_bytes() == data for path, data in first.items())
    _, rows = pyarrow_read(dest, ("date",))
    assert rows == sorted(expected_rows(archive) + expected_rows(archive[:1]))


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
    _, rows = pyarrow_read(dest, ("date",))
    assert rows == expected_rows([files[name] for name in written], damaged="keep")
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
    _, rows = pyarrow_read(dest, ("date",))
    assert rows == expected_rows(written)
    assert len(parquet_files(dest)) >= 3  # a file a call, one day
    for path in parquet_files(dest):
        table = pq.read_table(path, columns=["symbol", "utc"])
        table = table.set_column(0, "symbol", table.column("symbol").cast(pa.string()))
        order = pc.sort_indices(table, [("symbol", "ascending"), ("utc", "ascending")])
        assert np.array_equal(order.to_numpy(), np.arange(table.num_rows))


def test_unreadable_files_are_checked_and_skipped(archive, tmp_path: Path) -> None:
    missing = tmp_path / "in" / "missing.L2D"
    checks = tickfile.write_parquet([missing, *archive, tmp_path], tmp_path / "dataset")
    assert [row.file for row in checks] == [missing, *archive, tmp_path]
    assert [row.status for row in checks] == ["unreadable", *["ok"] * 5, "unreadable"]
    assert checks.exit_status == 1
    arrow = pa.table(checks)  # the checks of all groups, joined, in the order given
    assert arrow.column("file").to_pylist() == [str(p) for p in [missing, *archive, tmp_path]]
    assert arrow.column("records_present").to_pylist() == [None, 300, 5000, 200, 3, 100, None]
    with pytest.raises(FileNotFoundError):
        tickfile.write_parquet([missing], tmp_path / "other", damaged="raise")


def test_one_date_and_symbol_reads_one_partition(archive, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    tickfile.write_parquet(archive, dest, partitioning=("date", "symbol"))
    connection = duckdb.connect()
    [(_, plan)] = connection.sql(
        f"EXPLAIN ANALYZE SELECT count(*), sum(volume) FROM read_parquet('{dest}/**/*.parquet',"
        " hive_partitioning = true, hive_types = {'symbol': VARCHAR})"
        " WHERE date = DATE '2026-12-22' AND symbol = '600001'"
    ).fetchall()
    assert re.search(r"Total Files Read: 1\b", plan), plan
    assert "date=2026-12-22/symbol=600001/" in plan
    [(count, volume)] = connection.sql(
        f"SELECT count(*), sum(volume) FROM read_parquet('{dest}/**/*.parquet',"
        " hive_partitioning = true, hive_types = {'symbol': VARCHAR})"
        " WHERE date = DATE '2026-12-22' AND symbol = '600001'"
    ).fetchall()
    day = [r for r in expected_rows(archive) if r[1] == "600001" and str(r[6]) == "2026-12-22"]
    assert (count, volume) == (len(day), sum(r[5] for r in day))


def test_files_sorted_by_symbol_then_utc_with_statistics(tickgen, tmp_path: Path) -> None:
    # Given out of order; 2.2 million records fill two row groups and part of a third.
    paths = [
        tickgen(tmp_path / f"60000{i}.L2D", count=count, seed=i)
        for i, count in [(3, 900_000), (1, 700_000), (2, 600_000)]
    ]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(paths, dest, partitioning=())
    groups = []
    for path in parquet_files(dest):
        metadata = pq.read_metadata(path)
        for i in range(metadata.num_row_groups):
            group = metadata.row_group(i)
            groups.append(group.num_rows)
            assert all(group.column(c).is_stats_set for c in range(group.num_columns))
        table = pq.read_table(path, columns=["symbol", "utc"])
        table = table.set_column(0, "symbol", table.column("symbol").cast(pa.string()))
        order = pc.sort_indices(table, [("symbol", "ascending"), ("utc", "ascending")])
        assert np.array_equal(order.to_numpy(), np.arange(table.num_rows))
    assert sum(groups) == 2_200_000
    assert max(groups) == tickfile.parquet.ROWS_PER_GROUP
    assert groups.count(tickfile.parquet.ROWS_PER_GROUP) == 2


def test_no_paths_writes_an_empty_folder(tmp_path: Path) -> None:
    checks = tickfile.write_parquet([], tmp_path / "dataset")
    assert len(checks) == 0
    assert list((tmp_path / "dataset").iterdir()) == []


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
