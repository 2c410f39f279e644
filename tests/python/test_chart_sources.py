"""tickfile.chart: files drawn straight from them give tickcat's bytes;
frames of pandas, polars and Arrow are drawn by the same code, titled by
their stock, and refused where they cannot be drawn."""

from __future__ import annotations

import datetime as dt
import errno
import os
import re
import subprocess
from pathlib import Path
from zoneinfo import ZoneInfo

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from conftest import gone, upload

import tickfile

ENVIRONMENT = {**os.environ, "TZ": "UTC", "LC_ALL": "C.UTF-8"}
WEEK = [f"sh/2026-12-{day}/600634.L2D" for day in range(21, 26)]


@pytest.fixture
def folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, tickgen) -> Path:
    """A week of one stock and a day of another, as the working directory."""
    monkeypatch.chdir(tmp_path)
    for day, path in zip(range(21, 26), WEEK):
        Path(path).parent.mkdir(parents=True)
        tickgen(Path(path), count=3000, seed=day, date=f"2026-12-{day}")
    tickgen(Path("sh/2026-12-21/600000.L2D"), count=500, seed=3, date="2026-12-21")
    return tmp_path


def tickcat_svg(tickcat: str, *args: str) -> bytes:
    run = subprocess.run(
        [tickcat, "--format=svg", *args], capture_output=True, env=ENVIRONMENT, check=False
    )
    assert run.stdout, run.stderr
    return run.stdout


def damage(path: str) -> str:
    """The file cut short within its records: damaged, drawn and noted."""
    Path(path).write_bytes(Path(path).read_bytes()[: 684 + 20 * 700 + 7])
    return path


# (case, what tickfile.chart is given and its keywords, tickcat's arguments)
PATH_CASES = [
    ("one file", lambda: (WEEK[0], {}), lambda: [WEEK[0]]),
    ("a glob", lambda: ("sh/2026-12-2?/600634.L2D", {}), lambda: WEEK),
    ("a list", lambda: (WEEK[1:3], {"gaps": "keep"}), lambda: ["--gaps=keep", *WEEK[1:3]]),
    (
        "a size",
        lambda: (WEEK, {"width": 640, "height": 300}),
        lambda: ["--size=640x300", *WEEK],
    ),
    ("another clock", lambda: (WEEK[0], {"utc_offset": -5}), lambda: ["--utc-offset=-5", WEEK[0]]),
    ("a damaged file", lambda: ([WEEK[0], damage(WEEK[1])], {}), lambda: WEEK[:2]),
    (
        "an unreadable file",
        lambda: ([WEEK[0], str(gone(Path("sh/2026-12-28/600634.L2D")))], {}),
        lambda: [WEEK[0], "sh/2026-12-28/600634.L2D"],
    ),
]


@pytest.mark.parametrize(
    ("given", "arguments"), [c[1:] for c in PATH_CASES], ids=[c[0] for c in PATH_CASES]
)
def test_files_chart_as_tickcat_draws_them(folder, tickcat, given, arguments) -> None:
    source, keywords = given()
    assert tickfile.chart(source, **keywords).svg.encode("utf-8") == tickcat_svg(
        tickcat, *arguments()
    )


FILE_FAULTS = [
    ("several stocks", lambda: ["sh/2026-12-21/600000.L2D", WEEK[0]], ValueError, "one stock"),
    ("a path that is not", lambda: "sh/none.L2D", FileNotFoundError, "none.L2D"),
    ("a glob of nothing", lambda: "sz/*.L2D", FileNotFoundError, "sz"),
    ("none readable", lambda: str(gone(Path("sh/x/600634.L2D"))), FileNotFoundError, "600634"),
    ("a bad size", lambda: WEEK[0], ValueError, "200 to 10000"),
]


@pytest.mark.parametrize(
    ("given", "error", "message"), [c[1:] for c in FILE_FAULTS], ids=[c[0] for c in FILE_FAULTS]
)
def test_files_that_cannot_be_charted_say_why(folder, given, error, message) -> None:
    width = 100 if message.startswith("200") else 1200
    with pytest.raises(error, match=message) as raised:
        tickfile.chart(given(), width=width)
    if error is FileNotFoundError and "600634" in message:
        assert raised.value.errno == errno.ENOENT


def pandas_of(path: str, **reading) -> pd.DataFrame:
    return tickfile.read(path, **reading).to_pandas().assign(exchange="sh", symbol="600634")


# Frames of one file's trades, as each library holds them: the chart of the
# file itself, tickcat's, since one file's title names no file either.
FRAMES = [
    ("pandas", lambda p: pandas_of(p)),
    ("pandas, categorical keys", lambda p: tickfile.read_many([p]).to_pandas()),
    ("polars", lambda p: pl.DataFrame(tickfile.read_many([p]))),
    ("polars, lazy", lambda p: pl.DataFrame(tickfile.read_many([p])).lazy()),
    ("a pyarrow table", lambda p: tickfile.read_many([p]).to_arrow()),
    ("a TickTable", lambda p: tickfile.read_many([p])),
    (
        "a timestamp index, in New York",
        lambda p: (
            pandas_of(p)
            .assign(timestamp=lambda f: f.timestamp.dt.tz_convert("America/New_York"))
            .set_index("timestamp")
        ),
    ),
    (
        "naive UTC timestamps",
        lambda p: pandas_of(p).assign(timestamp=lambda f: f.timestamp.dt.tz_convert(None)),
    ),
]


@pytest.mark.parametrize("make", [c[1] for c in FRAMES], ids=[c[0] for c in FRAMES])
def test_a_frame_charts_as_its_file(folder, tickcat, make) -> None:
    expected = tickcat_svg(tickcat, "--size=800x400", WEEK[2])
    assert tickfile.chart(make(WEEK[2]), width=800, height=400).svg.encode() == expected


def test_a_frame_on_another_clock(folder, tickcat) -> None:
    frame = pandas_of(WEEK[0], utc_offset=5.5)
    expected = tickcat_svg(tickcat, "--utc-offset=5.5", WEEK[0])
    assert tickfile.chart(frame, utc_offset=5.5).svg.encode() == expected


SHANGHAI = ZoneInfo("Asia/Shanghai")


def test_bars_of_a_frame_sum_its_volumes(folder) -> None:
    """A frame of minute bars (named columns, a title of one's own): each
    bar's tooltip carries the sum of the frame's volumes in its interval."""
    start = dt.datetime(2026, 12, 21, 9, 30, tzinfo=SHANGHAI)
    frame = pd.DataFrame(
        {
            "minute": [start + dt.timedelta(minutes=m) for m in (0, 1, 2, 4)],
            "close": [10.0, 10.5, 10.25, 11.0],
            "traded": [300, 500, 700, 1100],
        }
    )
    svg = tickfile.chart(
        frame, timestamp="minute", price="close", volume="traded", title="my bars", width=400
    ).svg
    assert re.search(r"<title>(.*?)</title>", svg).group(1) == "my bars, 2026-12-21: 4 records"
    volumes = [int(v) for v in re.findall(r"<title>[^<]*: volume (\d+)</title>", svg)]
    assert sum(volumes) == 2600 and sorted(volumes)[-1] == 1100


FRAME_FAULTS = [
    (
        "two symbols",
        lambda: pd.concat([pandas_of(WEEK[0]), pandas_of(WEEK[1]).assign(symbol="600000")]),
        ValueError,
        "symbols 600000, 600634",
    ),
    ("no price", lambda: pandas_of(WEEK[0]).drop(columns="price"), ValueError, "'price'"),
    (
        "a timestamp missing",
        lambda: pandas_of(WEEK[0]).assign(timestamp=lambda f: f.timestamp.where(f.volume > 200)),
        ValueError,
        "no timestamp",
    ),
    (
        "times as numbers",
        lambda: pa.table({"timestamp": [1, 2], "price": [1.0, 2.0], "volume": [1, 2]}),
        TypeError,
        "timestamp column",
    ),
]


@pytest.mark.parametrize(
    ("make", "error", "message"), [c[1:] for c in FRAME_FAULTS], ids=[c[0] for c in FRAME_FAULTS]
)
def test_a_frame_that_cannot_be_charted_says_why(folder, make, error, message) -> None:
    with pytest.raises(error, match=message):
        tickfile.chart(make())


def test_a_damaged_file_in_a_table_is_drawn_as_tickcat_draws_it(folder, tickcat) -> None:
    damage(WEEK[4])
    expected = tickcat_svg(tickcat, WEEK[4])
    assert tickfile.chart(tickfile.read(WEEK[4], damaged="keep")).svg.encode() == expected
    assert tickfile.chart(WEEK[4]).svg.encode() == expected


def test_files_on_s3_chart_as_the_same_files_here(folder, tickcat, s3_server, monkeypatch) -> None:
    """Fetched a group at a time (here two files), the remote files draw the
    chart tickcat draws of the same files on disk."""
    upload(folder, s3_server, "ticks", "*.L2D")
    monkeypatch.setattr(tickfile._plot, "_FETCHED_AT_ONCE", 2)
    drawn = tickfile.chart("s3://ticks/sh/*/600634.L2D").svg.encode()
    assert drawn == tickcat_svg(tickcat, *WEEK)
