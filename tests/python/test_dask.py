"""tickfile.dask.read_many on a local cluster of two worker processes: dtypes
as TickTable.to_pandas() gives them, and aggregates against the files decoded
with struct."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterator
from pathlib import Path

import pandas as pd
import pytest
from archive_data import aggregates, expected_rows
from conftest import gone, record, tick_file
from distributed import Client, LocalCluster

import tickfile
import tickfile.dask


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def archive(tmp_path_factory, tickgen) -> list[Path]:
    root = tmp_path_factory.mktemp("archive")
    (root / "sh").mkdir()
    (root / "sz").mkdir()
    paths = [
        tickgen(root / "sh" / f"00000{i}.L2D", count=300 + 500 * i, seed=i, date=f"2026-12-2{i}")
        for i in range(1, 5)
    ]
    paths.append(tickgen(root / "sz" / "000001.L2D", count=700, seed=9, date="2026-12-21"))
    damaged = root / "600009.L2D"
    damaged.write_bytes(tick_file([record(1797900000, 1.0, 5)] * 4, count=10))
    return [*paths[:2], damaged, gone(root / "missing.L2D"), *paths[2:]]


def good(archive: list[Path]) -> list[Path]:
    return [path for path in archive if tickfile.check([path])[0].status == "ok"]


def test_dtypes_are_those_of_to_pandas(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, files_per_partition=2)
    assert frame.npartitions == 4
    computed = frame.compute()
    pandas = tickfile.read_many(good(archive)).to_pandas()
    expected = pandas.dtypes.to_dict()
    assert list(frame.columns) == list(computed.columns) == [*expected, "date"]
    for name in ("file", "exchange", "symbol"):
        assert isinstance(frame.dtypes[name], pd.CategoricalDtype)
        assert isinstance(computed.dtypes[name], pd.CategoricalDtype)
    # The categories are known ahead: every path given, damaged or not.
    assert list(frame.dtypes["file"].categories) == list(map(str, archive))
    assert list(frame.dtypes["exchange"].categories) == ["sh", "sz"]  # none: NaN
    for name in ("time", "timestamp", "price", "volume"):
        assert frame.dtypes[name] == computed.dtypes[name] == expected[name]
    assert str(computed.dtypes["volume"]) == "int64"
    assert str(computed.dtypes["date"]) == "date32[day][pyarrow]"
    rows = expected_rows(good(archive))
    assert len(computed) == len(rows)
    assert sorted(computed["date"].astype(str)) == sorted(str(r[7]) for r in rows)


def test_the_aggregates_of_read_many(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, files_per_partition=3)
    grouped = (
        frame.groupby(["exchange", "symbol"], observed=True)
        .agg({"time": "count", "volume": "sum", "timestamp": ["min", "max"]})
        .compute()
    )
    utc = dt.timezone.utc
    found = {
        (str(exchange), str(symbol)): (
            int(row[("time", "count")]),
            int(row[("volume", "sum")]),
            row[("timestamp", "min")].to_pydatetime().astimezone(utc),
            row[("timestamp", "max")].to_pydatetime().astimezone(utc),
        )
        for (exchange, symbol), row in grouped.iterrows()
    }
    assert found == aggregates(good(archive))
    # sh/000001 and sz/000001 are two stocks.
    assert {key for key in found if key[1] == "000001"} == {("sh", "000001"), ("sz", "000001")}
    files = frame["file"].astype(str).unique().compute()
    assert sorted(files) == sorted(map(str, good(archive)))


def test_damaged_raise_fails_on_compute(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, files_per_partition=2, damaged="raise")
    with pytest.raises(tickfile.DamagedFileError):
        frame.compute()


def test_no_files_and_bad_arguments() -> None:
    empty = tickfile.dask.read_many([])
    assert len(empty.compute()) == 0
    assert list(empty.columns) == [
        "file",
        "exchange",
        "symbol",
        "path_date",
        "ordinal",
        "time",
        "timestamp",
        "price",
        "volume",
        "date",
    ]
    with pytest.raises(ValueError, match="files_per_partition"):
        tickfile.dask.read_many([], files_per_partition=0)
    with pytest.raises(ValueError, match="damaged"):
        tickfile.dask.read_many([], damaged="ignore")


@pytest.mark.parametrize(
    ("argument", "value"),
    [
        ("max_partition_bytes", 0),
        ("max_partition_bytes", -1),
        ("max_partition_bytes", 1.5),
        ("max_partition_bytes", "128m"),
        ("files_per_partition", 0),
        ("files_per_partition", -3),
        ("files_per_partition", 2.0),
    ],
)
def test_partition_sizes_must_be_positive_integers(write, argument: str, value) -> None:
    path = write("600000.L2D", tick_file([record(1797845400, 1.0, 1)]))
    with pytest.raises(ValueError, match=f"^{argument} must be a positive integer, not "):
        tickfile.dask.read_many([path], **{argument: value})


# (options, partitions) for the seven paths of the archive, some 50 KB, on a
# cluster of two threads.
PARTITIONS = [
    ({}, 2),  # one partition of bytes, shared out over the two threads
    ({"npartitions": 4}, 4),
    ({"npartitions": 100}, 7),  # a file a partition at most
    ({"blocksize": 1}, 7),
    ({"max_partition_bytes": 1}, 7),  # blocksize's other name
    ({"files_per_partition": 1}, 7),
    ({"blocksize": 1 << 30, "files_per_partition": 2}, 4),
]


@pytest.mark.parametrize(("options", "partitions"), PARTITIONS)
def test_partitions_use_every_thread_of_the_cluster(client, archive, options, partitions) -> None:
    frame = tickfile.dask.read_many(archive, **options)
    assert frame.npartitions == partitions
    # Every good file's rows, once, in order.
    computed = frame.compute()
    assert computed["file"].astype(str).unique().tolist() == list(map(str, good(archive)))
    assert len(computed) == len(expected_rows(good(archive)))


@pytest.mark.parametrize(
    ("options", "match"),
    [
        ({"blocksize": 0}, "blocksize"),
        ({"npartitions": 0}, "npartitions"),
        ({"blocksize": 10, "max_partition_bytes": 10}, "not both"),
        ({"npartitions": 2, "blocksize": 10}, "not both"),
        ({"timezone": "Nowhere/Atall"}, "timezone"),
    ],
)
def test_partitioning_options_refused(options, match) -> None:
    with pytest.raises(ValueError, match=match):
        tickfile.dask.read_many([], **options)


def test_the_zone_reaches_the_workers(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, timezone="America/New_York")
    assert str(frame.dtypes["timestamp"]) == "datetime64[us, America/New_York]"
    first = frame.compute().sort_values("time").iloc[0]
    # The stored second is New York's clock in December: five hours behind UTC.
    wall = dt.datetime.fromtimestamp(int(first["time"]), dt.timezone.utc)
    assert first["timestamp"] == pd.Timestamp(wall + dt.timedelta(hours=5))


def test_a_group_by_over_many_files_on_worker_processes(client, tmp_path, write) -> None:
    # More files than an int8 category code can number, a few per partition:
    # the partitions' dictionaries must unify on the cluster.
    paths = [
        write(f"{i:06}.L2D", tick_file([record(1797845400 + i, 1.0, i), record(1, 2.0, 1)]))
        for i in range(300)
    ]
    frame = tickfile.dask.read_many(paths, files_per_partition=7)
    for key in ("symbol", "file"):
        sums = frame.groupby(key, observed=True).volume.sum().compute()
        assert len(sums) == 300, key
        assert {str(k): int(v) for k, v in sums.items()} == {
            str(p) if key == "file" else p.stem: i + 1 for i, p in enumerate(paths)
        }
    shuffled = frame.shuffle("symbol").groupby("symbol", observed=True).volume.sum().compute()
    assert int(shuffled.sum()) == sum(range(300)) + 300
