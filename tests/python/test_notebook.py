"""What a notebook shows of the tables (_repr_html_: counts, the first and
last rows, damaged files highlighted, every text escaped) and selections of
a TickTable's rows (slices, masks, row numbers, files' keys, time ranges),
checked against the files' records as struct writes them."""

from __future__ import annotations

import datetime as dt
import xml.etree.ElementTree as ET
from pathlib import Path
from zoneinfo import ZoneInfo

import numpy as np
import pytest
from conftest import record, tick_file

import tickfile

SHANGHAI = ZoneInfo("Asia/Shanghai")
NEW_YORK = ZoneInfo("America/New_York")
DAY = 1797811200  # 2026-12-21 00:00 as the stored clock counts it
MORNING = DAY + 9 * 3600 + 30 * 60


def records(count: int, start: int, price: float, volume: int) -> list[tuple[int, float, int]]:
    """count trades a minute apart from start, prices a cent apart."""
    return [(start + 60 * i, round(price + 0.01 * i, 2), volume + i) for i in range(count)]


# Four files: the rows of each follow each other in the table, file by file.
FILES = {
    "sh/2026-12-21/600634.L2D": records(12, MORNING, 12.5, 100),
    "sh/2026-12-21/600000.L2D": records(3, MORNING + 30, 8.25, 500),
    "sz/2026-12-21/000001.L2D": records(4, MORNING + 10, 11.0, 900),
    "sh/2026-12-22/600634.L2D": records(5, MORNING + 86400, 12.75, 200),
}
NAMES = list(FILES)


@pytest.fixture
def archive(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    monkeypatch.chdir(tmp_path)
    for name, rows in FILES.items():
        Path(name).parent.mkdir(parents=True, exist_ok=True)
        Path(name).write_bytes(tick_file([record(*row) for row in rows]))
    return tmp_path


def rows_of(names: list[str]) -> list[tuple[str, int, int, float, int]]:
    """(file, ordinal, time, price, volume) of every record of the files, in order."""
    return [
        (name, n + 1, time, price, volume)
        for name in names
        for n, (time, price, volume) in enumerate(FILES[name])
    ]


ALL = rows_of(NAMES)


def table_rows(table: tickfile.TickTable) -> list[tuple[str, int, int, float, int]]:
    return [
        (table.files[f], int(o), int(t), float(np.float32(p)), int(v))
        for f, o, t, p, v in zip(table.file, table.ordinal, table.time, table.price, table.volume)
    ]


def expected(rows: list[tuple]) -> list[tuple]:
    return [(f, o, t, float(np.float32(p)), v) for f, o, t, p, v in rows]


def instant(seconds: int) -> dt.datetime:
    """A stored time as the instant it is on the exchange's clock."""
    wall = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=seconds)
    return wall.replace(tzinfo=dt.timezone(dt.timedelta(hours=8)))


def sharing(part: tickfile.TickTable, whole: tickfile.TickTable) -> bool:
    columns = ("time", "timestamp", "price", "volume")
    shared = [np.shares_memory(getattr(part, c), getattr(whole, c)) for c in columns]
    assert len(set(shared)) == 1, shared
    return shared[0]


# (case, selection, the rows it selects of ALL, shares the table's memory)
SELECTIONS = [
    ("a slice", lambda t: t[2:14], ALL[2:14], True),
    ("a slice from the end", lambda t: t[-3:], ALL[-3:], True),
    ("a stepped slice", lambda t: t[1:20:4], ALL[1:20:4], False),
    ("an empty slice", lambda t: t[5:5], [], False),  # no memory to share
    ("head", lambda t: t.head(3), ALL[:3], True),
    ("tail", lambda t: t.tail(2), ALL[-2:], True),
    ("a mask", lambda t: t[t.volume % 2 == 0], [r for r in ALL if r[4] % 2 == 0], False),
    ("a mask of one run", lambda t: t[t.file == 1], rows_of([NAMES[1]]), True),
    (
        "a pandas mask",
        lambda t: t[(t.to_pandas().price < 9) | (t.to_pandas().price > 12.7)],
        [r for r in ALL if not 9 <= r[3] <= 12.7],
        False,
    ),
    ("row numbers", lambda t: t[[0, -1, 5]], [ALL[0], ALL[-1], ALL[5]], False),
    ("row numbers in a run", lambda t: t[np.arange(12, 15)], ALL[12:15], True),
    ("a symbol", lambda t: t.filter(symbol="600634"), rows_of([NAMES[0], NAMES[3]]), False),
    ("an exchange", lambda t: t.filter(exchange="sz"), rows_of([NAMES[2]]), True),
    ("exchanges", lambda t: t.filter(exchange=["sz", "sh"]), ALL, True),
    ("a file", lambda t: t.filter(file="sh/2026-12-22/600634.L2D"), rows_of([NAMES[3]]), True),
    (
        "a time range in Shanghai",
        lambda t: t.filter(
            start=dt.datetime(2026, 12, 21, 9, 33, tzinfo=SHANGHAI),
            end=dt.datetime(2026, 12, 21, 9, 36, tzinfo=SHANGHAI),
            symbol="600634",
        ),
        ALL[3:6],
        True,
    ),
    (
        "a time range in New York",
        lambda t: t.filter(start=dt.datetime(2026, 12, 20, 20, 40, 30, tzinfo=NEW_YORK)),
        [r for r in ALL if r[2] >= MORNING + 630],
        False,
    ),
    (
        "a range as numpy's UTC",
        lambda t: t.filter(end=np.datetime64("2026-12-21T01:31:00")),
        [r for r in ALL if r[2] < MORNING + 60],
        False,
    ),
    (
        "a range as text",
        lambda t: t.filter(start="2026-12-22T00:00:00+08:00"),
        rows_of([NAMES[3]]),
        True,
    ),
]


@pytest.mark.parametrize(
    ("select", "rows", "shares"), [c[1:] for c in SELECTIONS], ids=[c[0] for c in SELECTIONS]
)
def test_a_selection_holds_its_rows(archive, select, rows, shares) -> None:
    whole = tickfile.read_many(NAMES)
    part = select(whole)
    assert table_rows(part) == expected(rows)
    assert part.files == sorted({r[0] for r in rows}, key=NAMES.index)
    assert part.symbols == [Path(name).stem for name in part.files]
    assert part.exchanges == [name[:2] for name in part.files]
    assert sharing(part, whole) == shares
    assert not part.price.flags.writeable and not part.file.flags.writeable
    assert list(part.to_pandas().timestamp.dt.to_pydatetime()) == [instant(r[2]) for r in rows]
    arrow = part.to_arrow()
    assert arrow.column("file").to_pylist() == [r[0] for r in rows]
    assert arrow.column("volume").to_pylist() == [r[4] for r in rows]
    assert part.checks is whole.checks, "the checks stay those of every path given"


def test_a_selection_charts_as_its_files_do(archive) -> None:
    whole = tickfile.read_many(NAMES)
    one = whole.filter(file=NAMES[3])
    assert one.chart().svg == tickfile.read(NAMES[3]).chart().svg
    with pytest.raises(ValueError, match="one stock"):
        whole.filter(exchange="sh").chart()


BAD_SELECTIONS = [
    ("a row number alone", lambda t: t[3], TypeError, "slice"),
    ("a short mask", lambda t: t[np.ones(3, dtype=bool)], IndexError, "24 rows"),
    ("a row outside", lambda t: t[[0, 24]], IndexError, "row 24"),
    ("floats", lambda t: t[np.array([0.5])], TypeError, "row numbers"),
    ("a naive start", lambda t: t.filter(start=dt.datetime(2026, 12, 21)), ValueError, "zone"),
    ("a date", lambda t: t.filter(end=dt.date(2026, 12, 21)), TypeError, "datetime"),
]


@pytest.mark.parametrize(
    ("select", "error", "message"),
    [c[1:] for c in BAD_SELECTIONS],
    ids=[c[0] for c in BAD_SELECTIONS],
)
def test_a_selection_that_cannot_be_made_says_why(archive, select, error, message) -> None:
    with pytest.raises(error, match=message):
        select(tickfile.read_many(NAMES))


def cells(html: str) -> list[list[str]]:
    """The rows of every table in the HTML, as the texts of their cells."""
    root = ET.fromstring(html)
    return [["".join(c.itertext()) for c in row] for row in root.iter("tr")]


def shown_rows(rows: list[tuple], keys: bool) -> list[list[str]]:
    """The cells a table shows of records: the first five and last five,
    an ellipsis row between where there are more than ten."""

    def cells_of(row: tuple) -> list[str]:
        name, ordinal, time, price, volume = row
        wall = (dt.datetime(1970, 1, 1) + dt.timedelta(seconds=time)).strftime("%Y-%m-%d %H:%M:%S")
        front = [name, name[:2], Path(name).stem] if keys else []
        return [*front, str(ordinal), str(time), wall + "+08:00", str(price), str(volume)]

    if len(rows) <= 10:
        return [cells_of(r) for r in rows]
    width = len(cells_of(rows[0]))
    return [*map(cells_of, rows[:5]), ["\u2026"] * width, *map(cells_of, rows[-5:])]


def test_a_table_shows_its_counts_and_rows(archive) -> None:
    table = tickfile.read_many(NAMES)
    html = table._repr_html_()
    assert "4 files, 24 records (of 4 files given: 4 ok)" in "".join(ET.fromstring(html).itertext())
    header = ["file", "exchange", "symbol", "ordinal", "time", "timestamp", "price", "volume"]
    assert cells(html) == [header, *shown_rows(ALL, keys=True)]
    assert cells(table[:3]._repr_html_())[1:] == shown_rows(ALL[:3], keys=True)


def test_a_file_shows_its_header_and_rows(archive) -> None:
    day = tickfile.read(NAMES[2])
    html = day._repr_html_()
    text = "".join(ET.fromstring(html).itertext())
    assert f"{NAMES[2]}: ok; {684 + 4 * 20} bytes, tick total 0, record count 4, 4 records" in text
    assert cells(html)[1:] == [row[3:] for row in shown_rows(rows_of([NAMES[2]]), keys=True)]


HOSTILE = 'sh/<b onclick="x">&amp;\'.L2D'


def test_damaged_files_are_highlighted_and_names_escaped(archive) -> None:
    Path(HOSTILE).write_bytes(tick_file([record(MORNING, 1.5, 100)] * 2, count=7))
    Path("sh/short.L2D").write_bytes(b"\0" * 100)
    given = [NAMES[0], HOSTILE, "sh/short.L2D"]
    for html in (
        tickfile.read_many(given, damaged="keep")._repr_html_(),
        tickfile.check(given)._repr_html_(),
        tickfile.read(HOSTILE, damaged="keep")._repr_html_(),
    ):
        assert "<b onclick" not in html and "&lt;b onclick=&quot;x&quot;&gt;&amp;amp;&#x27;" in html
        root = ET.fromstring(html)  # well-formed: every text escaped
        marked = [
            "".join(row.itertext())
            for row in root.iter()
            if "background" in row.get("style", "") and row.tag in ("tr", "span")
        ]
        assert any("truncated" in text and HOSTILE in text for text in marked), marked
        assert all(NAMES[0] not in text for text in marked)
    checks = tickfile.check(given)
    text = "".join(ET.fromstring(checks._repr_html_()).itertext())
    assert "3 files (1 ok, 1 too-short, 1 truncated), exit status 2" in text
    rows = cells(checks._repr_html_())
    assert [row[:2] for row in rows[1:]] == [
        [HOSTILE, "truncated"],
        ["sh/short.L2D", "too-short"],
        [NAMES[0], "ok"],
    ]
