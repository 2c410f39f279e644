"""The README's first steps and recipes, run as a reader would run them: its
shell blocks make the sample archive, each Python block runs as a script in
that folder, and what it leaves behind is checked against the files decoded
with struct. The process's zone is New York's, so that a recipe that shows
the exchange's days or minutes only where the machine keeps its clock fails."""

from __future__ import annotations

import datetime as dt
import math
import re
import runpy
import struct
import subprocess
import time
from collections import defaultdict
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from archive_data import expected_rows
from conftest import upload

README = Path(__file__).resolve().parents[2] / "README.md"
SECTIONS = ("First steps in Python", "Recipes", "On a cluster")
EXCHANGE = dt.timezone(dt.timedelta(hours=8))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def blocks() -> list[tuple[str, str, str]]:
    """(heading, language, code) of every fenced block of the sections, in order."""
    found = []
    for section in re.split(r"^## ", README.read_text(encoding="utf-8"), flags=re.MULTILINE):
        title = section.split("\n", 1)[0].strip()
        if title not in SECTIONS:
            continue
        parts = re.split(r"^### ", section, flags=re.MULTILINE)
        for i, part in enumerate(parts):
            heading = title if i == 0 else part.split("\n", 1)[0].strip()
            found += [(heading, kind, code) for kind, code in FENCE.findall(part)]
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


def check_dask(found: dict, archive: Archive) -> None:
    got = {key: (volume,) for key, volume in found["volume"].items()}
    same(got, {key: (volume,) for key, volume in archive.daily().items()})


def check_bucket(found: dict, archive: Archive) -> None:
    rows = archive.symbol("sh", "600634")
    assert found["week"].checks.exit_status == 0
    assert len(found["week"]) == len(found["ticks"]) == len(rows)
    assert found["ticks"]["volume"].to_list() == [row[6] for row in rows]
    assert len(found["day"]) == sum(row[7] == dt.date(2026, 12, 21) for row in rows)


# What each Python block of a heading leaves, in the order of its blocks.
CHECKS: dict[str, list[Callable[[dict, Archive], None]]] = {
    "First steps in Python": [check_start],
    "Minute bars and VWAP per symbol": [check_pandas_bars, check_frame_bars, check_frame_bars],
    "Daily volume": [check_daily, check_daily],
    "A week of one symbol": [check_week],
    "The archive to Parquet and back": [check_parquet],
    "Spark": [check_spark],
    "Dask": [check_dask],
    "On a cluster": [check_bucket],
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory) -> Iterator[Path]:
    """The folder the README's shell blocks run in, in the zone and locale the
    recipes must not depend on."""
    place = tmp_path_factory.mktemp("readme")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TZ", "America/New_York")
        patch.setenv("LC_ALL", "C.UTF-8")
        time.tzset()
        for _, kind, code in blocks():
            if kind == "sh":
                subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=place, check=True)
        yield place
    time.tzset()


def python_blocks() -> list[tuple[str, int, str]]:
    seen: dict[str, int] = defaultdict(int)
    found = []
    for heading, kind, code in blocks():
        if kind == "python":
            found.append((heading, seen[heading], code))
            seen[heading] += 1
    return found


def test_every_block_has_its_check() -> None:
    counts: dict[str, int] = defaultdict(int)
    for heading, _, _ in python_blocks():
        counts[heading] += 1
    assert counts == {heading: len(checks) for heading, checks in CHECKS.items()}
    assert any(kind == "sh" for _, kind, _ in blocks()), "no block makes the sample archive"


@pytest.mark.parametrize(
    ("heading", "index", "code"),
    python_blocks(),
    ids=[f"{heading}-{index}" for heading, index, _ in python_blocks()],
)
def test_recipe(heading: str, index: int, code: str, folder: Path, monkeypatch, request) -> None:
    monkeypatch.chdir(folder)
    if "s3://" in code and not (folder / ".uploaded").exists():
        upload(folder / "archive", request.getfixturevalue("s3_server"), "archive", "*.L2D")
        (folder / ".uploaded").touch()
    script = folder / f"recipe-{len(list(folder.glob('recipe-*.py')))}.py"
    script.write_text(code, encoding="utf-8")
    found = runpy.run_path(str(script), run_name="__main__")
    CHECKS[heading][index](found, Archive(folder / "archive"))
