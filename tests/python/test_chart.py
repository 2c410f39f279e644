"""TickFile.chart and TickTable.chart: tickcat's SVG, byte for byte, from the
columns read; the Chart object; a week of one stock; files of several stocks."""

from __future__ import annotations

import concurrent.futures
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest
from conftest import gone, record, tick_file

import tickfile

# The chart depends on neither, tickcat's messages on the locale: both set.
ENVIRONMENT = {**os.environ, "TZ": "UTC", "LC_ALL": "C.UTF-8"}
DAY = "sh/20261221/600634.L2D"


def tickcat_svg(tickcat: str, *args: str) -> tuple[int, bytes]:
    """tickcat's chart of the files, run in the working directory."""
    run = subprocess.run(
        [tickcat, "--format=svg", *args], capture_output=True, env=ENVIRONMENT, check=False
    )
    return run.returncode, run.stdout


@pytest.fixture
def folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The test's folder as the working directory, so that both front ends
    are given the same relative path strings."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def week(tickgen, folder: Path) -> list[str]:
    """Five daily files of one stock, Monday to Friday, a folder per day."""
    paths = []
    for day in range(21, 26):
        path = f"sh/202612{day}/600634.L2D"
        (folder / path).parent.mkdir(parents=True)
        tickgen(folder / path, count=3000, seed=day, date=f"2026-12-{day}")
        paths.append(path)
    return paths


def title(svg: str) -> str:
    found = re.search(r"<title>(.*?)</title>", svg)
    assert found
    return found.group(1)


# Options of both front ends: tickcat's arguments, chart()'s keywords and read()'s.
CASES = [
    ("default", [], {}, {}),
    ("kept gaps", ["--gaps=keep"], {"gaps": "keep"}, {}),
    ("small", ["--size=300x200"], {"width": 300, "height": 200}, {}),
    (
        "small, kept gaps",
        ["--size=640x480", "--gaps=keep"],
        {"width": 640, "height": 480, "gaps": "keep"},
        {},
    ),
    ("another clock", ["--utc-offset=5.5"], {}, {"utc_offset": 5.5}),
]


@pytest.mark.parametrize(
    ("options", "keywords", "reading"), [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_a_file_charts_as_tickcat_draws_it(tickcat, week, options, keywords, reading) -> None:
    status, expected = tickcat_svg(tickcat, *options, DAY)
    assert status == 0
    chart = tickfile.read(DAY, **reading).chart(**keywords)
    assert isinstance(chart, tickfile.Chart)
    assert chart.svg.encode("utf-8") == expected
    assert title(chart.svg) == "sh 600634, 2026-12-21: 3000 records"


def test_files_damaged_or_odd_chart_as_tickcat_draws_them(tickcat, folder: Path) -> None:
    # Records of one day with a NaN price, one before 1970 and one out of
    # order; the same made truncated, and too short for its header.
    t = 1797845400  # 2026-12-21 09:30:00 as the clock's fields
    records = [record(t + 7 * i, 10.0 + i / 100, 100 + i) for i in range(50)]
    records[3] = record(t + 21, float("nan"), 5)
    records[4] = record(-20, 10.0, 5)
    records[9] = record(t, 10.0, 5)
    files = {
        "odd.L2D": tick_file(records),
        "sz/short.L2D": tick_file(records, count=80),
        "sz/header.L2D": b"\0" * 100,
    }
    for name, data in files.items():
        (folder / name).parent.mkdir(exist_ok=True)
        (folder / name).write_bytes(data)
        for gaps in ("collapse", "keep"):
            status, expected = tickcat_svg(tickcat, f"--gaps={gaps}", name)
            assert status == (0 if name == "odd.L2D" else 2)
            chart = tickfile.read(name, damaged="keep").chart(gaps=gaps)
            assert chart.svg.encode("utf-8") == expected, (name, gaps)


def test_the_chart_shows_in_jupyter_and_saves_whole(week, folder: Path) -> None:
    chart = tickfile.read(DAY).chart()
    assert chart._repr_svg_() == chart.svg
    assert chart.svg.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<svg ')
    assert repr(chart) == "Chart('sh 600634, 2026-12-21: 3000 records')"
    target = folder / "out" / "day.svg"
    target.parent.mkdir()
    target.write_bytes(b"what was there")
    for path in (target, str(target), os.fsencode(target)):
        chart.save(path)
        assert target.read_bytes() == chart.svg.encode("utf-8")
        assert os.listdir(target.parent) == ["day.svg"]  # nothing left beside it
    with pytest.raises(FileNotFoundError) as missing:
        chart.save(folder / "missing" / "day.svg")
    assert missing.value.filename == folder / "missing" / "day.svg"
    assert not (folder / "missing").exists()
    with pytest.raises(IsADirectoryError):
        chart.save(target.parent)


def test_saving_keeps_what_the_name_stands_for(week, folder: Path) -> None:
    chart = tickfile.read(DAY).chart()
    content = chart.svg.encode("utf-8")
    saves = folder / "saves"
    saves.mkdir()
    private = saves / "private.svg"
    private.write_bytes(b"old")
    private.chmod(0o600)
    link = saves / "link.svg"
    link.symlink_to(private)
    longest = saves / ("a" * 250)  # a name as long as most systems take
    pipe = saves / "pipe"
    os.mkfifo(pipe)
    # Written to, not replaced: read as it is written, the pipe holding less.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        read = pool.submit(pipe.read_bytes)
        chart.save(pipe)
        assert read.result(timeout=60) == content
    assert stat.S_ISFIFO(pipe.lstat().st_mode)
    chart.save(link)
    assert link.is_symlink() and private.read_bytes() == content
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    chart.save(longest)
    assert longest.read_bytes() == content
    assert sorted(p.name for p in saves.iterdir()) == sorted(
        ["private.svg", "link.svg", "pipe", "a" * 250]
    )


def test_a_week_of_one_stock_is_one_chart(tickcat, week) -> None:
    for gaps in ("collapse", "keep"):
        status, expected = tickcat_svg(tickcat, f"--gaps={gaps}", *week)
        assert status == 0
        chart = tickfile.read_many(week).chart(gaps=gaps)
        assert chart.svg.encode("utf-8") == expected
        assert title(chart.svg) == "sh 600634, 2026-12-21 \u2013 2026-12-25: 5 files, 15000 records"
    # The table's clock is the chart's.
    status, expected = tickcat_svg(tickcat, "--utc-offset=0", *week)
    assert tickfile.read_many(week, utc_offset=0).chart().svg.encode("utf-8") == expected
    assert "exchange time +00:00" in expected.decode()
    # A damaged day kept is noted by name, as tickcat notes it.
    with open(week[2], "r+b") as file:
        file.truncate(684 + 20 * 1000)
    status, expected = tickcat_svg(tickcat, *week)
    assert status == 2
    chart = tickfile.read_many(week, damaged="keep").chart()
    assert chart.svg.encode("utf-8") == expected
    assert f"{week[2]}: damaged: the header counts 3000 records, the file holds 1000" in chart.svg


# The paths given, before two of the week's days (the first of them cut
# short): files that cannot be read, left out of the table, and a file too
# short for its header, kept.
LEFT_OUT = {
    "a missing file": ["missing"],
    "two missing files": ["missing", "gone"],
    "missing files around a short one": ["missing", "short", "gone"],
}


@pytest.mark.parametrize("before", LEFT_OUT.values(), ids=LEFT_OUT.keys())
def test_files_left_out_leave_each_note_with_its_own_file(
    tickcat, week, folder: Path, before: list[str]
) -> None:
    # Each note must go with the file it is of, not with the file at its
    # place among the paths given.
    with open(week[2], "r+b") as file:
        file.truncate(684 + 20 * 1000)
    made = {
        "missing": str(gone(folder / "sh" / "missing.L2D").relative_to(folder)),
        "gone": str(gone(folder / "sh" / "gone.L2D").relative_to(folder)),
        "short": "sh/x/600634.L2D",
    }
    (folder / "sh" / "x").mkdir()
    (folder / made["short"]).write_bytes(b"\1" * 100)
    paths = [made[name] for name in before] + [week[2], week[3]]
    chart = tickfile.read_many(paths, damaged="keep").chart()
    kept = [path for path in paths if path in (made["short"], week[2], week[3])]
    status, expected = tickcat_svg(tickcat, *kept)
    assert status == 2
    assert chart.svg.encode("utf-8") == expected
    assert f"{week[2]}: damaged: the header counts 3000 records, the file holds 1000" in chart.svg
    assert f"{week[3]}:" not in chart.svg


def test_a_table_of_several_stocks_is_refused(tickgen, week, folder: Path) -> None:
    for name in ("sz/20261221/000001.L2D", "sz/20261221/000002.L2D"):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        tickgen(folder / name, count=100)
    cases = [
        (
            [week[0], "sz/20261221/000001.L2D"],
            "a chart draws one stock, not sh 600634 and sz 000001",
        ),
        (
            [*week, "sz/20261221/000001.L2D", "sz/20261221/000002.L2D"],
            "a chart draws one stock, not sh 600634, sz 000001 and sz 000002",
        ),
    ]
    for paths, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            tickfile.read_many(paths).chart()
    with pytest.raises(ValueError, match="holds none"):
        tickfile.read_many([gone(folder / "missing.L2D")], damaged="skip").chart()


@pytest.mark.parametrize(
    ("keywords", "error"),
    [
        ({"width": 199}, ValueError),
        ({"height": 10001}, ValueError),
        ({"width": "1200"}, TypeError),
        ({"width": True}, TypeError),
        ({"gaps": "wall"}, ValueError),
    ],
)
def test_sizes_and_gaps_are_checked(week, keywords, error) -> None:
    with pytest.raises(error):
        tickfile.read(DAY).chart(**keywords)
