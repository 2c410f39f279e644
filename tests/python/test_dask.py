"""tickfile.dask.read_many on a local cluster of two worker processes: dtypes
as TickTable.to_pandas() gives them, and the aggregates of tickfile.read_many."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterator
from pathlib import Path

import pandas as pd
import pytest
from archive_data import aggregates, expected_rows
from conftest import record, tick_file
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
    paths = [
        tickgen(root / f"60000{i}.L2D", count=300 + 500 * i, seed=i, date=f"2026-12-2{i}")
        for i in range(1, 6)
    ]
    damaged = root / "600009.L2D"
    damaged.write_bytes(tick_file([record(1797900000, 1.0, 5)] * 4, count=10))
    return [*paths[:2], damaged, root / "missing.L2D", *paths[2:]]


def good(archive: list[Path]) -> list[Path]:
    return [path for path in archive if tickfile.check([path])[0].status == "ok"]


def test_dtypes_are_those_of_to_pandas(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, files_per_partition=2)
    assert frame.npartitions == 4
    computed = frame.compute()
    pandas = tickfile.read_many(good(archive)).to_pandas()
    expected = pandas.dtypes.to_dict()
    assert list(frame.columns) == list(computed.columns) == ["file", "symbol", *list(expected)[1:]]
    for name in ("file", "symbol"):
        assert isinstance(frame.dtypes[name], pd.CategoricalDtype)
        assert isinstance(computed.dtypes[name], pd.CategoricalDtype)
    for name in ("time", "utc", "price", "volume"):
        assert frame.dtypes[name] == computed.dtypes[name] == expected[name]
    assert sorted(computed["file"].cat.categories) == sorted(map(str, good(archive)))
    assert len(computed) == len(expected_rows(good(archive)))


def test_the_aggregates_of_read_many(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, files_per_partition=3)
    grouped = (
        frame.groupby("symbol", observed=True)
        .agg({"time": "count", "volume": "sum", "utc": ["min", "max"]})
        .compute()
    )
    utc = dt.timezone.utc
    found = {
        str(symbol): (
            int(row[("time", "count")]),
            int(row[("volume", "sum")]),
            row[("utc", "min")].to_pydatetime().astimezone(utc),
            row[("utc", "max")].to_pydatetime().astimezone(utc),
        )
        for symbol, row in grouped.iterrows()
    }
    assert found == aggregates(good(archive))
    files = frame["file"].astype(str).unique().compute()
    assert sorted(files) == sorted(map(str, good(archive)))


def test_damaged_raise_fails_on_compute(client, archive) -> None:
    frame = tickfile.dask.read_many(archive, files_per_partition=2, damaged="raise")
    with pytest.raises(tickfile.DamagedFileError):
        frame.compute()


def test_no_files_and_bad_arguments() -> None:
    empty = tickfile.dask.read_many([])
    assert len(empty.compute()) == 0
    assert list(empty.columns) == ["file", "symbol", "time", "utc", "price", "volume"]
    with pytest.raises(ValueError, match="files_per_partition"):
        tickfile.dask.read_many([], files_per_partition=0)
    with pytest.raises(ValueError, match="damaged"):
        tickfile.dask.read_many([], damaged="ignore")
