"""Zones: wall times read by a zone's rules (New York's changes, Shanghai's
daylight saving of 1986-91), the zone's name on every engine's column, the
command's --timezone, and a dataset's zone kept from run to run."""

from __future__ import annotations

import calendar
import csv
import datetime as dt
import io
import os
import re
import subprocess
import sys
from pathlib import Path
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from conftest import record, tick_file, tool

import tickfile
import tickfile.polars
from tickfile import _manifest

UTC = dt.timezone.utc
NEW_YORK = ZoneInfo("America/New_York")


def wall(*fields: int) -> int:
    """A wall clock's fields counted as if they were UTC's, as files store them."""
    return calendar.timegm(dt.datetime(*fields).timetuple())


def instant(*fields: int) -> dt.datetime:
    return dt.datetime(*fields, tzinfo=UTC)


# (case, wall clock fields, the instant by hand). New York's clock went
# forward at 02:00 EST on 8 March 2026 and back at 02:00 EDT on 1 November.
NEW_YORK_CHANGES = [
    ("before the gap", (2026, 3, 8, 1, 59, 59), instant(2026, 3, 8, 6, 59, 59)),
    ("the gap's first second, moved on by the gap", (2026, 3, 8, 2, 0, 0), instant(2026, 3, 8, 7)),
    ("in the gap, moved on by the gap", (2026, 3, 8, 2, 30, 0), instant(2026, 3, 8, 7, 30)),
    ("after the gap", (2026, 3, 8, 3, 0, 0), instant(2026, 3, 8, 7)),
    ("summer", (2026, 7, 1, 9, 30, 0), instant(2026, 7, 1, 13, 30)),
    ("before the repeated hour", (2026, 11, 1, 0, 59, 59), instant(2026, 11, 1, 4, 59, 59)),
    ("repeated: the earlier", (2026, 11, 1, 1, 0, 0), instant(2026, 11, 1, 5)),
    (
        "repeated's last second: the earlier",
        (2026, 11, 1, 1, 59, 59),
        instant(2026, 11, 1, 5, 59, 59),
    ),
    ("after the repeated hour", (2026, 11, 1, 2, 0, 0), instant(2026, 11, 1, 7)),
    ("winter", (2026, 12, 21, 9, 30, 0), instant(2026, 12, 21, 14, 30)),
]


@pytest.fixture
def new_york_file(write) -> Path:
    records = [
        record(wall(*fields), 1.0 + i, i + 1) for i, (_, fields, _) in enumerate(NEW_YORK_CHANGES)
    ]
    return write("AAPL.L2D", tick_file(records))


def test_new_york_wall_times_by_the_rule(new_york_file: Path) -> None:
    day = tickfile.read(new_york_file, timezone="America/New_York")
    got = [dt.datetime.fromtimestamp(int(us) / 1e6, UTC) for us in day.timestamp.view(np.int64)]
    for (case, fields, expected), found in zip(NEW_YORK_CHANGES, got):
        assert found == expected, case
        # zoneinfo's own reading of the wall time, fold=0, agrees.
        assert dt.datetime(*fields, tzinfo=NEW_YORK).astimezone(UTC) == expected, case
    # time stays as stored.
    assert day.time.tolist() == [wall(*fields) for _, fields, _ in NEW_YORK_CHANGES]
    checks = tickfile.check([new_york_file], timezone="America/New_York")[0]
    assert checks.first_timestamp == NEW_YORK_CHANGES[0][2]
    assert checks.last_timestamp == NEW_YORK_CHANGES[-1][2]
    assert checks.first_timestamp.utcoffset() == dt.timedelta(hours=-5)


# (how the zone is given, its label, the pandas dtype's zone)
LABELS = [
    ({}, "Asia/Shanghai", "Asia/Shanghai"),
    ({"timezone": "Asia/Shanghai"}, "Asia/Shanghai", "Asia/Shanghai"),
    ({"timezone": ZoneInfo("America/New_York")}, "America/New_York", "America/New_York"),
    ({"timezone": "+05:30"}, "+05:30", "UTC+05:30"),
    ({"timezone": "-0400"}, "-04:00", "UTC-04:00"),
    ({"timezone": dt.timezone(dt.timedelta(hours=9))}, "+09:00", "UTC+09:00"),
    ({"utc_offset": 8}, "+08:00", "UTC+08:00"),
    ({"utc_offset": 0}, "+00:00", "UTC"),
]


@pytest.mark.parametrize(("given", "label", "pandas_zone"), LABELS)
def test_every_engine_labels_the_column_with_the_zone(write, given, label, pandas_zone) -> None:
    path = write("600634.L2D", tick_file([record(wall(2026, 12, 21, 9, 30, 3), 1.5, 100)]))
    table = tickfile.read_many([path], **given)
    assert table.timezone == label
    arrow = table.to_arrow()
    assert arrow.schema.field("timestamp").type == pa.timestamp("us", tz=label)
    assert table.checks.to_arrow().schema.field("first_timestamp").type.tz == label
    frame = table.to_pandas()
    assert str(frame["timestamp"].dtype) == f"datetime64[us, {pandas_zone}]"
    if label in ("Asia/Shanghai", "America/New_York"):
        assert pl.DataFrame(table).schema["timestamp"] == pl.Datetime("us", label)
    assert tickfile.read(path, **given).to_arrow().schema.field("timestamp").type.tz == label


def test_utc_offset_stays_an_offset_for_its_callers(write) -> None:
    path = write("600634.L2D", tick_file([record(wall(2026, 12, 21, 9, 30, 3), 1.5, 100)]))
    assert tickfile.read(path, utc_offset=8).utc_offset == 8
    assert tickfile.read(path, utc_offset=5.5).utc_offset == 5.5
    assert tickfile.read(path).utc_offset is None  # a zone of many offsets
    assert tickfile.read(path, timezone="UTC").utc_offset == 0


def test_shanghai_daylight_saving_shifts_timestamp_not_time(write) -> None:
    # China kept daylight saving (UTC+9) from 10 April to 11 September 1988.
    times = [wall(1988, 6, 1, 10, 0, 0), wall(1988, 12, 1, 10, 0, 0)]
    path = write("600601.L2D", tick_file([record(t, 1.0, 1) for t in times]))
    zoned = tickfile.read(path)
    fixed = tickfile.read(path, utc_offset=8)
    assert zoned.time.tolist() == fixed.time.tolist() == times
    assert zoned.timestamp.tolist() == [
        dt.datetime(1988, 6, 1, 1, 0),  # 10:00 CDT is 01:00 UTC
        dt.datetime(1988, 12, 1, 2, 0),
    ]
    assert fixed.timestamp.tolist() == [
        dt.datetime(1988, 6, 1, 2, 0),
        dt.datetime(1988, 12, 1, 2, 0),
    ]
    shown = zoned.to_pandas()["timestamp"]
    assert [t.isoformat() for t in shown] == [
        "1988-06-01T10:00:00+09:00",
        "1988-12-01T10:00:00+08:00",
    ]


@pytest.mark.parametrize(
    ("given", "error", "match"),
    [
        ({"timezone": "Mars/Olympus_Mons"}, ValueError, "Mars/Olympus_Mons"),
        ({"timezone": "+24:00"}, ValueError, "timezone"),
        ({"timezone": "08:00"}, ValueError, "timezone"),
        ({"timezone": ""}, ValueError, "timezone"),
        ({"timezone": "../../etc/passwd"}, ValueError, "timezone"),
        ({"timezone": 8}, TypeError, "timezone"),
        ({"timezone": "Asia/Shanghai", "utc_offset": 8}, ValueError, "not both"),
    ],
)
def test_a_zone_that_cannot_be_had_is_refused_before_reading(write, given, error, match) -> None:
    path = write("a.L2D", tick_file([record(1, 1.0, 1)]))
    for call in (tickfile.read, tickfile.read_many, tickfile.check):
        with pytest.raises(error, match=match):
            call(path, **given)


def test_polars_filter_and_join_with_a_shanghai_datetime(write) -> None:
    times = [wall(2026, 12, 21, 9, 30, s) for s in (3, 4, 5)]
    path = write("600634.L2D", tick_file([record(t, 10.0 + i, 100) for i, t in enumerate(times)]))
    frame = pl.DataFrame(tickfile.read_many([path]))
    since = dt.datetime(2026, 12, 21, 9, 30, 4, tzinfo=ZoneInfo("Asia/Shanghai"))
    assert frame.filter(pl.col("timestamp") >= since)["volume"].len() == 2
    quotes = pl.DataFrame({"timestamp": [since], "bid": [10.5]}).with_columns(
        pl.col("timestamp").dt.cast_time_unit("us")
    )
    joined = frame.join(quotes, on="timestamp")
    assert joined["price"].to_list() == [11.0]
    lazy = tickfile.polars.scan([path])
    assert lazy.filter(pl.col("timestamp") >= since).collect().height == 2


def test_pandas_filter_and_join_with_a_shanghai_datetime(write) -> None:
    times = [wall(2026, 12, 21, 9, 30, s) for s in (3, 4, 5)]
    path = write("600634.L2D", tick_file([record(t, 10.0 + i, 100) for i, t in enumerate(times)]))
    frame = tickfile.read_many([path]).to_pandas()
    since = pd.Timestamp("2026-12-21 09:30:04", tz="Asia/Shanghai")
    assert len(frame[frame["timestamp"] >= since]) == 2
    quotes = pd.DataFrame({"timestamp": [since.as_unit("us")], "bid": [10.5]})
    assert pd.merge(frame, quotes, on="timestamp")["price"].tolist() == [11.0]


def test_the_chart_names_the_zone_where_its_offset_changes(write) -> None:
    # Friday and Monday around New York's change of 8 March 2026.
    spring = [wall(2026, 3, 6, 9, 30), wall(2026, 3, 6, 15, 59), wall(2026, 3, 9, 9, 30)]
    across = write("AAPL.L2D", tick_file([record(t, 1.0, 1) for t in spring]))
    friday = write("MSFT.L2D", tick_file([record(t, 1.0, 1) for t in spring[:2]]))
    cases = [
        (across, {"timezone": "America/New_York"}, "exchange time America/New_York"),
        (friday, {"timezone": "America/New_York"}, "exchange time -05:00"),
        (friday, {}, "exchange time +08:00"),
        (friday, {"utc_offset": 5.5}, "exchange time +05:30"),
    ]
    for path, given, caption in cases:
        assert caption in tickfile.read(path, **given).chart().svg, (path.name, given)


def tickfile_command(*arguments: str | Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [tool("tickfile"), *map(str, arguments)],
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )


def test_the_command_takes_a_zone(new_york_file: Path, tmp_path: Path) -> None:
    check = tickfile_command("check", "--timezone=America/New_York", new_york_file)
    assert check.returncode == 0, check.stderr
    row = next(csv.DictReader(io.StringIO(check.stdout.decode())))
    assert row["first_timestamp"] == "2026-03-08 01:59:59-05:00"
    assert row["last_timestamp"] == "2026-12-21 09:30:00-05:00"
    dest = tmp_path / "dataset"
    run = tickfile_command("parquet", "--timezone=America/New_York", dest, new_york_file)
    assert run.returncode == 0, run.stderr
    zones = {pq.read_schema(part).field("timestamp").type for part in dest.rglob("*.parquet")}
    assert zones == {pa.timestamp("us", tz="America/New_York")}
    for arguments in (
        ["--timezone=Nowhere/Atall"],
        ["--timezone=America/New_York", "--utc-offset=8"],
    ):
        refused = tickfile_command("check", *arguments, new_york_file)
        assert refused.returncode == 64, arguments
        assert refused.stdout == b""
        assert b"usage: tickfile" in refused.stderr


def test_a_dataset_keeps_its_zone(write, tmp_path: Path) -> None:
    path = write("600634.L2D", tick_file([record(wall(2026, 12, 21, 9, 30, 3), 1.5, 100)]))
    other = write("600635.L2D", tick_file([record(wall(2026, 12, 21, 9, 30, 4), 2.5, 200)]))
    # A dataset labeled with the offset, as runs wrote it before zones.
    dest = tmp_path / "old"
    tickfile.write_parquet([path], dest, utc_offset=8)
    manifest = _manifest.loads((dest / _manifest.MANIFEST).read_text(), "m")
    assert "tz=+08:00" in manifest.schema
    # A run naming no zone goes on in the dataset's.
    tickfile.write_parquet([other], dest, mode="append")
    zones = {pq.read_schema(p).field("timestamp").type.tz for p in dest.rglob("*.parquet")}
    assert zones == {"+08:00"}
    # One naming another is refused, the dataset as it was.
    with pytest.raises(_manifest.DatasetError, match="other columns"):
        tickfile.write_parquet([other], dest, mode="append", timezone="Asia/Shanghai")
    # A new dataset takes the default zone.
    fresh = tmp_path / "new"
    tickfile.write_parquet([path], fresh)
    [part] = fresh.rglob("*.parquet")
    assert pq.read_schema(part).field("timestamp").type.tz == "Asia/Shanghai"


ZONES_DOC = Path(__file__).resolve().parents[2] / "doc" / "zones.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def test_the_zone_guide_s_recipes_run(tmp_path: Path) -> None:
    # In New York's zone, so that a recipe that holds only where the machine
    # keeps Shanghai's clock fails; the shell blocks (tickgen) first.
    tools = [os.path.dirname(tool("tickgen")), os.path.dirname(sys.executable)]
    env = {
        **os.environ,
        "PATH": os.pathsep.join([*tools, os.environ["PATH"]]),
        "TZ": "America/New_York",
        "LC_ALL": "C.UTF-8",
    }
    blocks = FENCE.findall(ZONES_DOC.read_text(encoding="utf-8"))
    assert [kind for kind, _ in blocks].count("python") >= 4
    for kind, code in sorted(blocks, key=lambda block: block[0] != "sh"):
        command = ["sh", "-e", "-c", code] if kind == "sh" else [sys.executable, "-c", code]
        run = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True)
        assert run.returncode == 0, f"{code}\n{run.stderr}"
