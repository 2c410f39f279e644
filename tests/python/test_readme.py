"""The README's first steps and recipes, and the recipes of the other
documents, run as a reader would run them: the README's first shell block
makes the sample archive in a folder of each document's own, each `sh` block
runs there in bash and each `python` block as a script, and what they print,
write or compute is checked against the files decoded with struct (blocks
marked `shell`, set-up and benchmarks, are not run). The process's zone is
New York's, so that a recipe that shows the exchange's days or minutes only
where the machine keeps its clock fails."""

from __future__ import annotations

import csv
import datetime as dt
import io
import math
import os
import re
import runpy
import struct
import subprocess
import time
import xml.etree.ElementTree as ET
from collections import defaultdict
from collections.abc import Callable, Iterator
from contextlib import redirect_stdout
from pathlib import Path
from typing import Any

import pyarrow.dataset as pads
import pytest
from archive_data import expected_rows
from conftest import decode, tool

ROOT = Path(__file__).resolve().parents[2]
README = "README.md"
# The documents whose recipes run, each with the sections that hold them
# (None: every section). Listed by name: a document added under doc/ brings
# its own checks.
DOCUMENTS: dict[str, tuple[str, ...] | None] = {
    README: ("First steps", "Recipes"),
    "doc/reference.md": None,
    "doc/archives.md": None,
    "doc/cluster.md": None,
    "doc/programs.md": None,
}
RUN = ("sh", "python")
EXCHANGE = dt.timezone(dt.timedelta(hours=8))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^(#{1,3}) (.*)$", re.MULTILINE)
SAMPLE = [
    f"archive/{exchange}/2026-12-{day}/{symbol}.L2D"
    for day in range(21, 26)
    for exchange, symbol in (("sh", "600634"), ("sh", "600000"), ("sz", "000001"))
]


def blocks(document: str) -> list[tuple[str, str, str]]:
    """(heading, language, code) of every fenced block of the document's
    sections, in order; a block belongs to the nearest heading above it."""
    text = (ROOT / document).read_text(encoding="utf-8")
    sections = DOCUMENTS[document]
    found = []
    marks = list(HEADING.finditer(text))
    section = heading = ""
    for i, mark in enumerate(marks):
        level, title = len(mark.group(1)), mark.group(2).strip()
        if level <= 2:
            section = title
        heading = title
        end = marks[i + 1].start() if i + 1 < len(marks) else len(text)
        if sections is not None and section not in sections:
            continue
        part = text[mark.end() : end]
        found += [(heading, kind, code) for kind, code in FENCE.findall(part)]
    return found


def recipes() -> list[tuple[str, str, int, str, str]]:
    """(document, heading, index within the heading, language, code) of every
    block that runs."""
    found = []
    for document in DOCUMENTS:
        seen: dict[str, int] = defaultdict(int)
        for heading, kind, code in blocks(document):
            if kind in RUN:
                found.append((document, heading, seen[heading], kind, code))
                seen[heading] += 1
    return found


def price(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


class Archive:
    """The sample archive's records, decoded with struct."""

    def __init__(self, root: Path) -> None:
        paths = sorted(str(p.relative_to(root.parent)) for p in root.rglob("*.L2D"))
        self.rows = expected_rows([root.parent / p for p in paths])
        times = [(row[0], row[3]) for row in self.rows]
        assert len(set(times)) == len(times), "open and close need distinct times in a file"

    def bars(self) -> dict[tuple, tuple]:
        """(exchange, symbol, minute) -> open, high, low, close, volume, vwap."""
        groups: dict[tuple, list] = defaultdict(list)
        for _, exchange, symbol, _, instant, bits, volume, _ in self.rows:
            groups[exchange, symbol, instant.replace(second=0)].append((instant, bits, volume))
        return {key: ohlcv(records) for key, records in groups.items()}

    def daily(self) -> dict[tuple, int]:
        """(exchange, symbol, date) -> volume."""
        volumes: dict[tuple, int] = defaultdict(int)
        for _, exchange, symbol, _, _, _, volume, day in self.rows:
            volumes[exchange, symbol, day] += volume
        return dict(volumes)

    def daily_vwap(self) -> dict[tuple, tuple[int, float]]:
        """(exchange, symbol, date) -> volume, vwap."""
        groups: dict[tuple, list] = defaultdict(list)
        for _, exchange, symbol, _, instant, bits, volume, day in self.rows:
            groups[exchange, symbol, day].append((instant, bits, volume))
        return {key: ohlcv(records)[4:] for key, records in groups.items()}

    def symbol(self, exchange: str, symbol: str) -> list[tuple]:
        return [row for row in self.rows if row[1:3] == (exchange, symbol)]


def ohlcv(records: list[tuple]) -> tuple:
    records.sort()
    prices = [price(bits) for _, bits, _ in records]
    volume = sum(v for _, _, v in records)
    value = sum(p * v for p, (_, _, v) in zip(prices, records))
    return prices[0], max(prices), min(prices), prices[-1], volume, value / volume


def same(found: dict, expected: dict) -> None:
    """Equal keys; values equal, floats to a few ulps of a double sum."""
    assert found.keys() == expected.keys()
    for key, values in expected.items():
        got = found[key]
        assert len(got) == len(values), key
        for g, e in zip(got, values):
            if isinstance(e, float):
                assert math.isclose(g, e, rel_tol=1e-12), (key, g, e)
            else:
                assert g == e, (key, g, e)


def instant(value: Any) -> dt.datetime:
    """A zoned timestamp of any engine, as an aware UTC datetime."""
    converted = value.to_pydatetime() if hasattr(value, "to_pydatetime") else value
    assert converted.tzinfo is not None, f"{value!r} has no zone"
    assert converted.utcoffset() == dt.timedelta(hours=8), f"{value!r} is not in exchange time"
    return converted.astimezone(dt.timezone.utc)


def records_of(frame: Any) -> list[dict]:
    """The rows of a polars or pandas frame as dicts."""
    return frame.to_dicts() if hasattr(frame, "to_dicts") else frame.to_dict("records")


def frame_bars(frame: Any, columns: tuple[str, ...]) -> dict[tuple, tuple]:
    records = records_of(frame)
    return {
        (r["exchange"], r["symbol"], instant(r["minute"])): tuple(r[c] for c in columns)
        for r in records
    }


def day(value: Any) -> dt.date:
    """A date, which pandas gives as a midnight timestamp."""
    return value.date() if isinstance(value, dt.datetime) else value


BAR_COLUMNS = ("open", "high", "low", "close", "volume", "vwap")


def check_start(found: dict, archive: Archive) -> None:
    rows = [r for r in archive.symbol("sh", "600634") if r[7] == dt.date(2026, 12, 21)]
    assert found["day"].status == "ok"
    assert len(found["day"]) == len(found["frame"]) == len(rows)
    first = found["frame"].iloc[0]
    assert instant(first.timestamp) == rows[0][4]
    assert (first.price, first.volume) == (price(rows[0][5]), rows[0][6])


def check_pandas_bars(found: dict, archive: Archive) -> None:
    bars = found["bars"].reset_index()
    same(frame_bars(bars, BAR_COLUMNS), archive.bars())


def check_frame_bars(found: dict, archive: Archive) -> None:
    same(frame_bars(found["bars"], BAR_COLUMNS), archive.bars())


def check_daily(found: dict, archive: Archive) -> None:
    daily = {
        (r["exchange"], r["symbol"], day(r["date"])): (r["volume"],)
        for r in records_of(found["daily"])
    }
    same(daily, {key: (volume,) for key, volume in archive.daily().items()})


def check_week(found: dict, archive: Archive) -> None:
    rows = archive.symbol("sh", "600634")
    assert len({row[7] for row in rows}) == len(found["week"].files) == 5
    assert len(found["week"]) == len(rows)
    groups: dict[dt.datetime, list] = defaultdict(list)
    for _, _, _, _, moment, bits, volume, _ in rows:
        local = moment.astimezone(EXCHANGE)
        start = local.replace(minute=local.minute - local.minute % 30, second=0)
        groups[start.astimezone(dt.timezone.utc)].append((moment, bits, volume))
    half_hours = found["half_hours"]
    got = {
        instant(at): (r.open, r.high, r.low, r.close)
        for at, r in zip(half_hours.index, half_hours.itertuples())
    }
    same(got, {at: ohlcv(records)[:4] for at, records in groups.items()})
    saved = Path("600634-week.svg").read_text(encoding="utf-8")
    assert saved == found["chart"]._repr_svg_() and saved.startswith("<?xml")
    assert "sh 600634, 2026-12-21 \u2013 2026-12-25" in saved


def check_parquet(found: dict, archive: Archive) -> None:
    assert found["checks"].exit_status == 0
    back = found["back"].sort("timestamp")
    rows = archive.symbol("sh", "600634")
    assert back["date"].to_list() == [row[7] for row in rows]
    assert [instant(t) for t in back["timestamp"]] == [row[4] for row in rows]
    assert back["price"].to_list() == [price(row[5]) for row in rows]
    assert back["volume"].to_list() == [row[6] for row in rows]


def check_spark(found: dict, archive: Archive) -> None:
    got = {(r.exchange, r.symbol, r.date): (r.volume, r.vwap) for r in found["rows"]}
    same(got, archive.daily_vwap())
    assert instant(found["first"]) == min(row[4] for row in archive.rows)


def check_dask(found: dict, archive: Archive) -> None:
    got = {key: (volume,) for key, volume in found["volume"].items()}
    same(got, {key: (volume,) for key, volume in archive.daily().items()})


def check_bucket(found: dict, archive: Archive) -> None:
    rows = archive.symbol("sh", "600634")
    assert found["week"].checks.exit_status == 0
    assert len(found["week"]) == len(found["ticks"]) == len(rows)
    assert found["ticks"]["volume"].to_list() == [row[6] for row in rows]
    assert len(found["day"]) == sum(row[7] == dt.date(2026, 12, 21) for row in rows)
    assert f"0 5 files, {len(rows)} trades" in found["stdout"]


def lines(path: str) -> list[str]:
    return Path(path).read_text(encoding="utf-8").splitlines()


def csv_rows(path: str) -> list[dict[str, str]]:
    return list(csv.DictReader(io.StringIO(Path(path).read_text(encoding="utf-8"))))


def stamp(seconds: int) -> str:
    """A stored time as the exchange's wall clock with its offset."""
    wall = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=seconds)
    return wall.strftime("%Y-%m-%d %H:%M:%S") + "+08:00"


def same_float32(text: str, bits: int) -> bool:
    return struct.pack("<f", float(text)) == struct.pack("<I", bits)


def check_tick_csv(path: str, sources: list[str]) -> None:
    """A CSV of tickcat's: every record of the sources, in file order."""
    rows = csv_rows(path)
    expected = []
    for source in sources:
        columns = decode(Path(source).read_bytes())
        expected += [
            (source, n + 1, t, b, v)
            for n, (t, b, v) in enumerate(
                zip(columns["time"], columns["price_bits"], columns["volume"])
            )
        ]
    assert len(rows) == len(expected)
    for row, (source, ordinal, seconds, bits, volume) in zip(rows, expected):
        assert (row["file"], int(row["ordinal"]), int(row["time"])) == (source, ordinal, seconds)
        assert row["timestamp"] == stamp(seconds)
        assert same_float32(row["price"], bits) and int(row["volume"]) == volume


def check_checks_csv(path: str) -> None:
    """tickcat's check rows: one per sample file, each whole."""
    rows = csv_rows(path)
    assert [row["file"] for row in rows] == sorted(SAMPLE)
    for row in rows:
        count = len(decode(Path(row["file"]).read_bytes())["time"])
        assert row["status"] == "ok"
        assert int(row["record_count"]) == int(row["records_present"]) == count


def svg_title(path: str) -> str:
    root = ET.parse(path).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    texts = [el.text or "" for el in root.iter("{http://www.w3.org/2000/svg}text")]
    return " | ".join(texts)


def check_sample(found: dict, archive: Archive) -> None:
    assert sorted(str(p) for p in Path("archive").rglob("*")) == sorted(
        {
            *SAMPLE,
            *(str(Path(p).parent) for p in SAMPLE),
            *(str(Path(p).parents[1]) for p in SAMPLE),
        }
    )
    assert len(archive.rows) > 15 * 1000


def check_first_checks(found: dict, archive: Archive) -> None:
    check_checks_csv("checks.csv")
    assert found["stdout"].splitlines() == lines("checks.csv")[:3]


def check_week_shell(found: dict, archive: Archive) -> None:
    assert "sh 600634, 2026-12-21 \u2013 2026-12-25" in svg_title("week.svg")
    check_tick_csv("600634.csv", ["archive/sh/2026-12-21/600634.L2D"])
    assert found["stdout"].splitlines() == lines("600634.csv")[:3]


def check_dataset_command(found: dict, archive: Archive) -> None:
    dataset = pads.dataset("by-exchange.parquet", partitioning="hive")
    assert dataset.count_rows() == len(archive.rows), "the second run adds nothing"
    assert found["stdout"].splitlines()[-2:] == ["sh", "sz"]


def check_archive_commands(found: dict, archive: Archive) -> None:
    assert pads.dataset("archive.parquet", partitioning="hive").count_rows() == len(archive.rows)
    day = sorted(p.name for p in Path("by-stock.parquet/date=2026-12-21/sh").iterdir())
    assert day == ["600000", "600634"]
    check_checks_csv("checks.csv")


def check_read_back(found: dict, archive: Archive) -> None:
    assert len(found["vwap"]) == len(archive.bars())
    assert len(found["one"]) == len(archive.symbol("sh", "600634"))
    assert found["table"].num_rows == len(found["frame"]) == len(archive.rows)
    assert len(found["lazy"].columns) == len(found["frame"].columns)


def check_tickcat_examples(found: dict, archive: Archive) -> None:
    data = Path("archive/sh/2026-12-21/600634.L2D").read_bytes()
    (total,) = struct.unpack_from("<i", data, 40)
    (count,) = struct.unpack_from("<i", data, 680)
    assert found["stdout"].splitlines() == [
        f"\u6587\u4ef6\u5927\u5c0f\u662f    : {len(data)}",
        f"\u5206\u7b14\u6570\u636e\u5171\u6709{total}",
        f"\u5171\u6709\u8bb0\u5f55{count}",
    ]
    check_tick_csv("ticks.csv", sorted(SAMPLE))
    check_checks_csv("checks.csv")


def check_csv_per_file(found: dict, archive: Archive) -> None:
    for source in SAMPLE:
        check_tick_csv(f"{source}.csv", [source])
    out = found["stdout"]
    for source in SAMPLE:
        trades = len(decode(Path(source).read_bytes())["time"])
        assert re.search(rf"│ {re.escape(source)}\s*│\s*{trades}\s*│", out), source
    assert "count" in out and "mean" in out  # pandas' describe of ticks.csv


def check_chart_shell(found: dict, archive: Archive) -> None:
    assert "sh 600634, 2026-12-21: 4000 records" in svg_title("day.svg")
    assert "sh 600634, 2026-12-21 \u2013 2026-12-25" in svg_title("week.svg")


def check_chart_python(found: dict, archive: Archive) -> None:
    wide = subprocess.run(
        [
            tool("tickcat"),
            "--format=svg",
            "--size=1600x800",
            "--gaps=keep",
            "sh/2026-12-21/600634.L2D",
        ],
        capture_output=True,
        check=True,
    ).stdout
    assert Path("day-wide.svg").read_bytes() == wide
    assert found["svg"].startswith("<?xml") and "2026-12-25" in found["svg"]


def check_sample_writer(found: dict, archive: Archive) -> None:
    data = Path("600634.L2D").read_bytes()
    assert len(data) == 684 + 20 * 4000
    assert struct.unpack_from("<i", data, 680) == (4000,)
    first = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=decode(data)["time"][0])
    assert (first.date(), first.hour) == (dt.date(2026, 12, 21), 9)
    assert "--count" in found["stdout"]


def check_notebook(found: dict, archive: Archive) -> None:
    rows = archive.symbol("sh", "600634")
    assert "15 files, " in "".join(ET.fromstring(found["html"]).itertext())
    start = dt.datetime(2026, 12, 22, 13, tzinfo=EXCHANGE)
    end = dt.datetime(2026, 12, 22, 15, tzinfo=EXCHANGE)
    inside = [row for row in rows if start <= row[4] < end]
    assert len(found["afternoon"]) == len(inside) > 0
    assert found["afternoon"].files == ["archive/sh/2026-12-22/600634.L2D"]
    assert found["afternoon"].volume.tolist() == [row[6] for row in inside]
    assert sorted(found["busy"].volume.tolist()) == sorted(r[6] for r in rows if r[6] >= 10000)
    assert 'width="300"' in found["chart"].svg
    five = {row[4].replace(minute=row[4].minute - row[4].minute % 5, second=0) for row in rows}
    assert f"<title>sh 600634, 5 min, 2026-12-21 \u2013 2026-12-25: {len(five)} records<" in (
        found["bar_chart"].svg
    )
    paths = sorted(str(p) for p in Path("archive/sh").glob("*/600634.L2D"))
    printed = subprocess.run(
        [tool("tickcat"), "--format=svg", *paths], capture_output=True, check=True
    ).stdout
    assert Path("600634-week.svg").read_bytes() == printed == found["files"].svg.encode()


Check = Callable[..., None]
# What each block that runs leaves, by document and heading, in block order.
CHECKS: dict[tuple[str, str], list[Check]] = {
    (README, "First steps"): [check_sample, check_first_checks, check_start],
    (README, "Minute bars and VWAP per symbol"): [
        check_pandas_bars,
        check_frame_bars,
        check_frame_bars,
    ],
    (README, "Daily volume"): [check_daily],
    (README, "A week of one symbol"): [check_week, check_week_shell],
    (README, "The archive to Parquet and back"): [check_parquet, check_dataset_command],
    (README, "Spark"): [check_spark],
    ("doc/reference.md", "Notebooks"): [check_notebook],
    ("doc/archives.md", "Archives"): [check_archive_commands, check_read_back],
    ("doc/cluster.md", "On a cluster"): [check_bucket],
    ("doc/cluster.md", "Dask"): [check_dask],
    ("doc/programs.md", "tickcat"): [check_tickcat_examples, check_csv_per_file],
    ("doc/programs.md", "The chart"): [check_chart_shell, check_chart_python],
    ("doc/programs.md", "The sample writer"): [check_sample_writer],
}


@pytest.fixture(scope="module")
def zone() -> Iterator[None]:
    """The zone and locale the recipes must not depend on."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TZ", "America/New_York")
        patch.setenv("LC_ALL", "C.UTF-8")
        time.tzset()
        yield
    time.tzset()


def run_shell(code: str, place: Path) -> str:
    """A shell block as a reader's bash runs it (errors stop it; a pipe's
    status is its last command's); what it printed."""
    done = subprocess.run(
        ["bash", "-eu", "-c", code], cwd=place, capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def folders(tmp_path_factory, zone) -> Callable[[str], Path]:
    """The folder of each document's blocks, the sample archive made in it by
    the README's first block."""
    made: dict[str, Path] = {}
    _, kind, maker = blocks(README)[0]
    assert kind == "sh" and "tickgen" in maker

    def folder(document: str) -> Path:
        if document not in made:
            made[document] = tmp_path_factory.mktemp(Path(document).stem)
            run_shell(maker, made[document])
        return made[document]

    return folder


def test_every_block_has_its_check() -> None:
    counts: dict[tuple[str, str], int] = defaultdict(int)
    for document, heading, _, _, _ in recipes():
        counts[document, heading] += 1
    assert counts == {key: len(checks) for key, checks in CHECKS.items()}


@pytest.mark.parametrize(
    ("document", "heading", "index", "kind", "code"),
    recipes(),
    ids=[f"{Path(d).stem}-{h}-{i}" for d, h, i, _, _ in recipes()],
)
def test_recipe(
    document: str, heading: str, index: int, kind: str, code: str, folders, monkeypatch
) -> None:
    place = folders(document)
    monkeypatch.chdir(place)
    saved = dict(os.environ)
    try:
        if kind == "sh":
            found: dict = {
                "stdout": ""
                if (document, heading, index) == (README, "First steps", 0)
                else run_shell(code, place)
            }
        else:
            script = place / f"recipe-{len(list(place.glob('recipe-*.py')))}.py"
            script.write_text(code, encoding="utf-8")
            output = io.StringIO()
            with redirect_stdout(output):
                found = runpy.run_path(str(script), run_name="__main__")
            found["stdout"] = output.getvalue()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    CHECKS[document, heading][index](found, Archive(place / "archive"))
