"""A Delta Lake table of tick files: each run one commit of its log, the modes
as for a plain dataset, read back by deltalake and polars."""

from __future__ import annotations

import collections
import datetime as dt
import fcntl
from pathlib import Path

import deltalake
import polars as pl
import pytest
from archive_data import DAY, day_file, volumes_of
from conftest import record, s3_filesystem, tick_file

import tickfile

UTC = dt.timezone.utc


def read_back(dest: Path) -> dict[str, collections.Counter]:
    table = deltalake.DeltaTable(str(dest))
    arrow = table.to_pyarrow_dataset().to_table(columns=["file", "volume"])
    polars = pl.scan_delta(str(dest)).select("file", "volume").collect()
    return {
        "deltalake": collections.Counter(zip(*arrow.to_pydict().values())),
        "polars": collections.Counter(polars.iter_rows()),
    }


def assert_holds(dest: Path, paths: list[Path]) -> None:
    expected = volumes_of(paths)
    assert read_back(dest) == {"deltalake": expected, "polars": expected}


def test_each_run_is_a_commit_and_the_modes_hold(tmp_path: Path) -> None:
    archive = tmp_path / "archive"
    monday = [day_file(archive / "sh" / f"60000{i}.L2D", 0, [i, i + 10]) for i in range(3)]
    dest = tmp_path / "table"
    tickfile.write_parquet(archive, dest, format="delta", partitioning=("date", "exchange"))
    assert deltalake.DeltaTable(str(dest)).version() == 0
    assert_holds(dest, monday)
    assert sorted(p.name for p in dest.iterdir()) == ["_delta_log", "date=2026-12-21"]

    again = tickfile.write_parquet(archive, dest, format="delta", partitioning=("date", "exchange"))
    assert (len(again.unchanged), again.changed) == (3, [])
    assert deltalake.DeltaTable(str(dest)).version() == 0  # nothing new: no commit
    assert_holds(dest, monday)

    resent = day_file(monday[1], 0, [7, 8, 9])
    left = tickfile.write_parquet(archive, dest, format="delta", partitioning=("date", "exchange"))
    assert left.changed == [str(resent)]
    tickfile.write_parquet(
        archive, dest, format="delta", partitioning=("date", "exchange"), mode="replace"
    )
    assert_holds(dest, monday)
    # A run a commit: the table's versions are the runs that wrote.
    table = deltalake.DeltaTable(str(dest))
    assert [h["operation"] for h in table.history()][:2] == ["WRITE", "WRITE"]

    tuesday = [day_file(archive / "sz" / "000001.L2D", 1, [50])]
    tickfile.write_parquet(
        tuesday, dest, format="delta", partitioning=("date", "exchange"), mode="overwrite"
    )
    assert_holds(dest, tuesday)
    # The instant is kept in UTC, as Delta keeps timestamps.
    first = pl.scan_delta(str(dest)).select("timestamp", "exchange").collect().row(0)
    assert first == (dt.datetime(2026, 12, 22, 1, 30, 3, tzinfo=UTC), "sz")


def test_a_damaged_file_under_raise_writes_nothing(tmp_path: Path) -> None:
    good = day_file(tmp_path / "in" / "600000.L2D", 0, [1, 2])
    bad = tmp_path / "in" / "600001.L2D"
    bad.write_bytes(tick_file([record(DAY, 1.0, 5)] * 2, count=4))
    dest = tmp_path / "table"
    with pytest.raises(tickfile.DamagedFileError):
        tickfile.write_parquet([good, bad], dest, format="delta", damaged="raise")
    assert not (dest / "_delta_log").exists() or not list((dest / "_delta_log").glob("*.json"))
    checks = tickfile.write_parquet([good, bad], dest, format="delta")
    assert [row.status for row in checks] == ["ok", "truncated"]
    assert_holds(dest, [good])
    # The damaged file was not taken: once mended, a new run converts it.
    bad.write_bytes(tick_file([record(DAY, 1.0, 5)] * 2))
    assert [row.file for row in tickfile.write_parquet([good, bad], dest, format="delta")] == [bad]
    assert_holds(dest, [good, bad])


def test_a_table_in_a_bucket(
    tmp_path: Path, s3_server: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    """A Delta table on S3: the runs commit there, and new ones take only what is new."""
    import pyarrow.fs as pafs

    # deltalake's S3 client takes an http endpoint only when told it may.
    monkeypatch.setenv("AWS_ALLOW_HTTP", "true")
    s3_filesystem(s3_server).create_dir("deltas")
    archive = tmp_path / "archive"
    monday = [day_file(archive / "sh" / f"60000{i}.L2D", 0, [i, 20 + i]) for i in range(2)]
    uri = "s3://deltas/ticks"
    first = tickfile.write_parquet(archive, uri, format="delta")
    assert len(first) == 2
    tuesday = day_file(archive / "sh" / "600009.L2D", 1, [70])
    more = tickfile.write_parquet(archive, uri, format="delta")
    assert ([row.file for row in more], len(more.unchanged)) == ([str(tuesday)], 2)

    table = deltalake.DeltaTable(uri)
    assert table.version() == 1
    arrow = table.to_pyarrow_dataset().to_table(columns=["file", "volume"])
    assert collections.Counter(zip(*arrow.to_pydict().values())) == volumes_of([*monday, tuesday])
    # The bucket holds the log beside the data.
    listed = s3_filesystem(s3_server).get_file_info(pafs.FileSelector("deltas/ticks"))
    assert "_delta_log" in {info.base_name for info in listed}


def test_a_second_writer_is_kept_out(tmp_path: Path) -> None:
    """Delta lets two appends commit at once: a run takes the dataset's lock
    as a plain dataset's does, so that no source is added twice."""
    archive = tmp_path / "archive"
    day_file(archive / "sh" / "600000.L2D", 0, [5])
    dest = tmp_path / "table"
    dest.mkdir()
    # Another writer's lock: flock on the hidden lock file at the top.
    with open(dest / ".tickfile.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(BlockingIOError) as raised:
            tickfile.write_parquet(archive, dest, format="delta")
        assert raised.value.filename == str(dest)
        assert list(dest.iterdir()) == [dest / ".tickfile.lock"]  # nothing written
    tickfile.write_parquet(archive, dest, format="delta")
    assert deltalake.DeltaTable(str(dest)).version() == 0
    assert not (dest / ".tickfile.lock").exists()
