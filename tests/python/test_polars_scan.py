"""tickfile.polars.scan: a lazy polars frame whose filters on the path's keys
leave files unopened and whose filters on the records' values never do,
against the same queries on every file read at once, and the files decoded
with struct."""

from __future__ import annotations

import calendar
import datetime as dt
import logging
import os
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from zoneinfo import ZoneInfo

import numpy as np
import polars as pl
import pytest
from archive_data import expected_rows
from conftest import decode, limited_script, record, sparse_tick_file, tick_file
from polars.testing import assert_frame_equal

import tickfile
import tickfile.polars

c = pl.col
D21, D22, D23, D24, D25 = (dt.date(2026, 12, day) for day in range(21, 26))
# The zone of the timestamp column: polars compares only within one zone.
EXCHANGE_CLOCK = ZoneInfo("Asia/Shanghai")

# (path, first trading day, records, seed) of the sample writer's files.
WRITTEN = [
    ("sh/20261221/600000.L2D", "2026-12-21", 300, 1),
    ("sh/20261221/600001.L2D", "2026-12-22", 300, 2),  # misfiled: the next day's records
    ("sh/20261222/600000.L2D", "2026-12-22", 300, 3),
    ("sz/20261221/000002.L2D", "2026-12-21", 18000, 5),  # runs on to Friday
    ("sz/20261223/000001.L2D", "2026-12-23", 300, 8),
    ("other/20261222/300750.L2D", "2026-12-22", 300, 6),  # no exchange
    ("other/600000.L2D", "2026-12-23", 300, 7),  # no exchange, no date
]
MIDNIGHT = "sz/20261222/000003.L2D"


@pytest.fixture(autouse=True)
def far_from_the_exchange(monkeypatch) -> Iterator[None]:
    """A local zone far from the exchange's: no date may come from it."""
    monkeypatch.setenv("TZ", "America/Los_Angeles")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.fixture(scope="module")
def archive(tmp_path_factory, tickgen) -> Path:
    """Eight files of both exchanges and of none, one misfiled, one across
    midnight, one of a week, one in no date's folder."""
    root = tmp_path_factory.mktemp("archive")
    for name, day, count, seed in WRITTEN:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        tickgen(root / name, count=count, seed=seed, date=day)
    # 23:59:50 to 00:00:10 on the exchange's clock, which the file stores as UTC.
    start = calendar.timegm((2026, 12, 22, 23, 59, 50))
    (root / MIDNIGHT).parent.mkdir(parents=True)
    (root / MIDNIGHT).write_bytes(
        tick_file([record(start + 4 * k, 10.0 + k / 4, 100 * (k + 1)) for k in range(6)])
    )
    return root


@pytest.fixture(scope="module")
def paths(archive: Path) -> list[str]:
    """The archive's files, sorted, as the tables name them."""
    return sorted(str(path) for path in archive.rglob("*.L2D"))


@pytest.fixture(scope="module")
def whole(archive: Path) -> pl.DataFrame:
    """Every row, read at once with nothing left out, and the trading date:
    the day of the stored time, which counts the exchange's clock."""
    table = tickfile.read_many(archive)
    return pl.DataFrame(table).with_columns(date=pl.from_epoch("time", time_unit="s").dt.date())


@pytest.fixture
def opened(monkeypatch) -> list[str]:
    """The files the reader is handed, as the scan runs."""
    seen: list[str] = []
    real = tickfile._tickfile.read_files

    def recording(names, *args):
        seen.extend(name.decode() for name in names)
        return real(names, *args)

    monkeypatch.setattr(tickfile._tickfile, "read_files", recording)
    return seen


def test_the_archive_holds_the_awkward_files(archive: Path, paths: list[str]) -> None:
    """The dates of the records, by struct: what the cases below rely on."""
    dates: dict[str, set[dt.date]] = {}
    for row in expected_rows(paths):
        dates.setdefault(Path(row[0]).relative_to(archive).as_posix(), set()).add(row[7])
    assert dates["sh/20261221/600001.L2D"] == {D22}
    assert dates[MIDNIGHT] == {D22, D23}
    assert dates["sz/20261221/000002.L2D"] == {D21, D22, D23, D24, D25}
    assert len(dates) == 8


def test_columns_and_values_are_the_files(archive: Path, paths: list[str], opened) -> None:
    lazy = tickfile.polars.scan(archive)
    assert lazy.collect_schema() == pl.Schema(
        {
            "file": pl.Categorical(),
            "exchange": pl.Categorical(),
            "symbol": pl.Categorical(),
            "path_date": pl.Date,
            "ordinal": pl.Int32,
            "time": pl.Int32,
            "timestamp": pl.Datetime("us", "Asia/Shanghai"),
            "price": pl.Float32,
            "volume": pl.Int64,
            "date": pl.Date,
        }
    )
    frame = lazy.collect()
    bits = frame["price"].to_numpy().view(np.uint32).tolist()
    rows = sorted(
        (f, e, s, t, ts, b, v, d)
        for (f, e, s, t, ts, v, d), b in zip(
            frame.select(
                c("file", "exchange", "symbol").cast(pl.String),
                "time",
                "timestamp",
                "volume",
                "date",
            ).rows(),
            bits,
        )
    )
    assert rows == expected_rows(paths)
    ordinals: dict[str, list[int]] = {}
    for name, ordinal in frame.select(c("file").cast(pl.String), "ordinal").rows():
        ordinals.setdefault(name, []).append(ordinal)
    assert all(found == list(range(1, len(found) + 1)) for found in ordinals.values())
    opened.clear()
    assert lazy.head(3).collect().height == 3
    assert len(opened) < len(paths)  # stopped early


# (case, predicate, files opened: "matching" those holding a row it keeps,
# "all", or None for anything in between)
PREDICATES = [
    # The records' date never prunes: folders may hold other days.
    ("date =", c("date") == D22, "all"),
    ("date <", c("date") < D22, "all"),
    ("date >=", c("date") >= D24, "all"),
    ("date in", c("date").is_in([D22, D25]), "all"),
    ("date not =", ~(c("date") == D21), "all"),
    ("date = path_date", c("date") == c("path_date"), "all"),
    ("date != path_date", c("date") != c("path_date"), "all"),
    ("date and path_date", (c("date") == D22) & (c("path_date") == D21), None),
    ("weekday", c("date").dt.weekday() == 5, "all"),
    # The path's date prunes exactly, its nulls too.
    ("path_date =", c("path_date") == D21, "matching"),
    ("path_date <", c("path_date") < D22, "matching"),
    ("path_date >=", c("path_date") >= D22, "matching"),
    ("literal > path_date", pl.lit(D22) > c("path_date"), "matching"),
    ("path_date in", c("path_date").is_in([D21, D23]), "matching"),
    ("path_date in none", c("path_date").is_in([dt.date(2026, 1, 1)]), "matching"),
    ("path_date not =", ~(c("path_date") == D21), "matching"),
    ("path_date null", c("path_date").is_null(), "matching"),
    ("path_date not null", c("path_date").is_not_null(), "matching"),
    ("path_date between", c("path_date").is_between(D21, D22), None),
    ("path_date cast", c("path_date").cast(pl.String) == "2026-12-22", "all"),
    ("path_date = path_date", c("path_date") == c("path_date"), None),
    # Not null but false where the path names no date: undated files hold rows.
    ("path_date eq_missing", c("path_date").eq_missing(D21), None),
    ("not path_date eq_missing", ~c("path_date").eq_missing(D21), None),
    ("path_date ne_missing", c("path_date").ne_missing(D21), None),
    ("path_date = is null", (c("path_date") == D21).is_null(), "matching"),
    ("not path_date = is not null", ~(c("path_date") == D21).is_not_null(), "matching"),
    (
        "when path_date, otherwise false",
        pl.when(c("path_date") == D21).then(True).otherwise(False),
        None,
    ),
    (
        "not when path_date, otherwise false",
        ~pl.when(c("path_date") == D21).then(True).otherwise(False),
        None,
    ),
    ("path_date fill_null", (c("path_date") == D21).fill_null(True), None),
    # The exchange, null where the path names none.
    ("exchange =", c("exchange") == "sh", "matching"),
    ("exchange !=", c("exchange") != "sh", "matching"),
    ("exchange not =", ~(c("exchange") == "sh"), "matching"),
    ("exchange not in", ~c("exchange").is_in(["sh"]), "matching"),
    ("exchange null", c("exchange").is_null(), "matching"),
    ("exchange null or sz", c("exchange").is_null() | (c("exchange") == "sz"), "matching"),
    ("exchange = is null", (c("exchange") == "sh").is_null(), "matching"),
    ("and, is null", ((c("exchange") == "sh") & (c("symbol") == "600000")).is_null(), "matching"),
    ("or, is null", ((c("exchange") == "sh") | (c("symbol") == "300750")).is_null(), "matching"),
    ("not in, is null", (~c("exchange").is_in(["sh"])).is_null(), "matching"),
    ("exchange eq_missing", c("exchange").eq_missing(None), None),
    ("exchange ne_missing", c("exchange").ne_missing("sh"), None),
    ("exchange fill_null", c("exchange").fill_null("none") == "none", "all"),
    (
        "when then otherwise",
        pl.when(c("exchange").is_null())
        .then(c("path_date").is_null())
        .otherwise(c("exchange") == "sz"),
        "all",
    ),
    # The symbol, and the file.
    ("symbol =", c("symbol") == "600000", "matching"),
    ("symbol in", c("symbol").is_in(["000001", "300750"]), "matching"),
    ("symbol >", c("symbol") > "5", "matching"),
    ("symbol eq_missing", c("symbol").eq_missing("600000"), None),
    ("symbol starts_with", c("symbol").cast(pl.String).str.starts_with("60"), "all"),
    ("file contains", c("file").cast(pl.String).str.contains("/other/"), "all"),
    # Keys and records together.
    ("symbol and price", (c("symbol") == "600000") & (c("price") > 12.3), None),
    ("exchange or price", (c("exchange") == "sh") | (c("price") < 12.2), "all"),
    ("not path_date or price", ~((c("path_date") == D21) | (c("price") > 12.35)), None),
    (
        "exchange, date and price",
        (c("exchange") == "sz") & (c("date") > D22) & (c("price") >= 12.5),
        None,
    ),
    ("all_horizontal", pl.all_horizontal(c("exchange") == "sz", c("date") > D22), None),
    (
        "any_horizontal",
        pl.any_horizontal(c("exchange").is_null(), c("symbol") == "000001"),
        "matching",
    ),
    (
        "key pair or date",
        ((c("exchange") == "sh") & (c("symbol") == "600001")) | (c("date") == D23),
        "all",
    ),
    (
        "price test not null",
        (c("price") > 12.3).is_not_null() & (c("symbol") == "600000"),
        "matching",
    ),
    ("price null or symbol", c("price").is_null() | (c("symbol") == "300750"), "all"),
    ("price not null", ~c("price").is_null(), "all"),
    ("price is not null", c("price").is_not_null(), "all"),
    ("exchange or no date", (c("exchange") == "sh") | c("path_date").is_null(), "matching"),
    ("not sh, any symbol", ~(c("exchange") == "sh") & c("symbol").is_not_null(), "matching"),
    # The records' other values.
    ("volume", c("volume") > 5000, "all"),
    ("ordinal", c("ordinal") == 1, "all"),
    ("timestamp", c("timestamp") >= dt.datetime(2026, 12, 23, tzinfo=EXCHANGE_CLOCK), "all"),
    ("time", c("time") < calendar.timegm((2026, 12, 22, 0, 0, 0)), "all"),
]


ENGINES = ["in-memory", "streaming"]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    ("predicate", "opens"), [case[1:] for case in PREDICATES], ids=[case[0] for case in PREDICATES]
)
def test_a_filter_keeps_every_row_it_matches(
    archive: Path,
    paths: list[str],
    whole: pl.DataFrame,
    opened,
    predicate: pl.Expr,
    opens: str | None,
    engine: str,
) -> None:
    got = tickfile.polars.scan(archive).filter(predicate).collect(engine=engine)
    expected = whole.filter(predicate)
    assert_frame_equal(got.sort("file", "ordinal"), expected.sort("file", "ordinal"))
    holding = set(expected["file"].cast(pl.String))
    assert holding <= set(opened)
    if opens == "matching":
        assert sorted(opened) == sorted(holding)
    elif opens == "all":
        assert sorted(opened) == paths


QUERIES: list[tuple[str, Callable[[pl.LazyFrame], pl.LazyFrame]]] = [
    ("count", lambda f: f.select(pl.len())),
    ("count with a row index", lambda f: f.with_row_index().select(pl.len())),
    ("count of a symbol", lambda f: f.filter(c("symbol") == "600000").select(pl.len())),
    (
        "row index of a symbol",
        lambda f: f.with_row_index().filter(c("symbol") == "000001").select("index", "price"),
    ),
    ("head, then a filter on the keys", lambda f: f.head(700).filter(c("symbol") == "600000")),
    ("head, then a filter on the rows", lambda f: f.head(700).filter(c("price") > 12.3)),
    ("a filter, then head", lambda f: f.filter(c("exchange") == "sz").head(10)),
    ("tail with a row index", lambda f: f.with_row_index().tail(3)),
    ("keys alone", lambda f: f.select("symbol", "path_date").unique().sort(pl.all())),
    (
        "volume a day",
        lambda f: f.group_by("date").agg(c("volume").sum(), pl.len()).sort("date"),
    ),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("query", [q[1] for q in QUERIES], ids=[q[0] for q in QUERIES])
def test_a_query_gives_what_the_whole_frame_gives(
    archive: Path,
    whole: pl.DataFrame,
    query: Callable[[pl.LazyFrame], pl.LazyFrame],
    engine: str,
) -> None:
    got = query(tickfile.polars.scan(archive)).collect(engine=engine)
    assert_frame_equal(got, query(whole.lazy()).collect())


def test_one_query_leaves_nothing_to_the_next(archive: Path, whole: pl.DataFrame, opened) -> None:
    lazy = tickfile.polars.scan(archive)
    one = lazy.filter(c("symbol") == "600001").collect()
    assert one.height == 300 and len(opened) == 1
    assert_frame_equal(lazy.collect(), whole)
    assert lazy.select(pl.len()).collect().item() == whole.height
    assert lazy.filter(c("exchange").is_null()).collect().height == 600


@pytest.fixture
def with_damaged(tmp_path: Path, tickgen) -> Path:
    """A good file, and a damaged one of another symbol: it counts more
    records than it holds."""
    folder = tmp_path / "sh" / "20261221"
    folder.mkdir(parents=True)
    tickgen(folder / "600000.L2D", count=50)
    (folder / "600999.L2D").write_bytes(tick_file([record(1, 1.0, 1)], count=3))
    return tmp_path


@pytest.mark.parametrize(
    ("predicate", "rows", "reads_the_damaged"),
    [
        (c("symbol") == "600000", 50, False),
        (c("symbol").is_in(["600000", "600001"]), 50, False),
        (c("symbol") == "600999", 0, True),
        (c("price") > 0, 50, True),  # a value of the records: every file is read
        (c("date") == D21, 50, True),
    ],
)
def test_a_file_left_out_is_never_opened(
    with_damaged: Path, caplog, opened, predicate: pl.Expr, rows: int, reads_the_damaged: bool
) -> None:
    damaged = str(with_damaged / "sh" / "20261221" / "600999.L2D")
    with caplog.at_level(logging.WARNING, logger="tickfile.polars"):
        assert tickfile.polars.scan(with_damaged).filter(predicate).collect().height == rows
    assert (damaged in opened) == reads_the_damaged
    assert any(damaged in message for message in caplog.messages) == reads_the_damaged


def test_a_filter_on_the_file_opens_that_file(archive: Path, whole: pl.DataFrame, opened) -> None:
    name = str(archive / "sh" / "20261221" / "600001.L2D")
    got = tickfile.polars.scan(archive).filter(c("file") == name).collect()
    assert_frame_equal(got, whole.filter(c("file").cast(pl.String) == name))
    assert opened == [name]


def test_damaged_files_skipped_or_raised(with_damaged: Path) -> None:
    assert tickfile.polars.scan(with_damaged).collect().height == 50
    with pytest.raises(tickfile.DamagedFileError):
        tickfile.polars.scan(with_damaged, damaged="raise").collect()


@pytest.mark.parametrize(
    "name",
    ["sj", "sh/20261221/600009.L2D", "**/*.L3D", "sh/2026122?/none*.L2D"],
    ids=["misspelt folder", "missing file", "glob", "glob in a folder"],
)
def test_what_is_not_there_fails_at_once(archive: Path, name: str) -> None:
    with pytest.raises(FileNotFoundError):
        tickfile.polars.scan(archive / name)


LAYOUT = "{exchange}/{date}/{symbol}.L2D"
NAMES = {"shanghai": "sh", "shenzhen": "sz"}


@pytest.fixture
def laid_out(tmp_path: Path, tickgen) -> Path:
    """Folders named as the default rule does not know them."""
    for name, day, seed in [
        ("shanghai/20261221/600000.L2D", "2026-12-21", 1),
        ("shanghai/20261222/600000.L2D", "2026-12-22", 2),
        ("shenzhen/20261222/000001.L2D", "2026-12-22", 3),
    ]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        tickgen(tmp_path / name, count=40, seed=seed, date=day)
    return tmp_path


@pytest.mark.parametrize(
    "predicate",
    [
        (c("exchange") == "sh") & (c("path_date") == D22),
        c("exchange") == "sz",
        c("exchange").is_null(),
        None,
    ],
    ids=["sh and a day", "sz", "no exchange", "everything"],
)
def test_a_layout_names_the_keys(laid_out: Path, opened, predicate: pl.Expr | None) -> None:
    lazy = tickfile.polars.scan(laid_out, layout=LAYOUT, exchanges=NAMES)
    whole = pl.DataFrame(tickfile.read_many(laid_out, layout=LAYOUT, exchanges=NAMES))
    assert set(whole["exchange"].cast(pl.String)) == {"sh", "sz"}
    opened.clear()
    if predicate is not None:
        lazy, whole = lazy.filter(predicate), whole.filter(predicate)
    got = lazy.collect().drop("date")
    assert_frame_equal(got, whole)
    assert len(opened) == whole["file"].n_unique()


def test_a_path_off_the_layout_fails_at_once(laid_out: Path, tickgen) -> None:
    stray = laid_out / "beijing" / "20261221" / "830799.L2D"
    stray.parent.mkdir(parents=True)
    tickgen(stray, count=5)
    with pytest.raises(tickfile.LayoutError) as raised:
        tickfile.polars.scan(laid_out, layout=LAYOUT, exchanges=NAMES)
    assert raised.value.filename == str(stray) and raised.value.layout == LAYOUT


# A head reads no file past the rows it still wants: a truncated file is
# known truncated from its size and count alone, and skipped, kept or
# raised as a whole read would have it.
@pytest.mark.parametrize(
    ("count", "damaged", "volumes"),
    [
        (11, "skip", [7, 7, 7]),  # counts more than it holds
        (11, "keep", [1, 2, 3, 4, 5]),
        (11, "raise", tickfile.DamagedFileError),
        (-5, "skip", [7, 7, 7]),  # a negative count, read as none: ok, no rows
        (10, "raise", [1, 2, 3, 4, 5]),
    ],
)
def test_a_head_of_a_damaged_file_is_judged_as_a_whole_read(
    tmp_path: Path, count: int, damaged: str, volumes
) -> None:
    folder = tmp_path / "sh"
    folder.mkdir()
    records = [record(9 + i, 1.25, i + 1) for i in range(10)]
    (folder / "600000.L2D").write_bytes(tick_file(records, count=count) + b"\0" * 7)
    (folder / "600001.L2D").write_bytes(tick_file([record(30, 2.5, 7)] * 3))
    lazy = tickfile.polars.scan(folder, damaged=damaged).head(5)
    if isinstance(volumes, type):
        with pytest.raises(volumes):
            lazy.collect()
        return
    frame = lazy.collect()
    assert frame["volume"].to_list() == volumes
    assert frame["ordinal"].to_list() == list(range(1, len(volumes) + 1))


def test_a_head_reads_only_the_head_of_a_big_file(tmp_path: Path) -> None:
    # Two hundred million counted records of zeros, in a sparse file: 5.6 GB of
    # columns, which the address space allowed cannot hold; its head can.
    (tmp_path / "sh").mkdir()
    big = sparse_tick_file(tmp_path / "sh" / "600000.L2D", 200_000_000)
    script = limited_script(
        "tickfile.polars",
        2048,
        f"""frame = tickfile.polars.scan({str(big)!r}, damaged="raise").head(5).collect()
print(frame["volume"].to_list(), frame["ordinal"].to_list())
""",
    )
    # polars' own pool of threads, one thread: each reserves address space.
    environment = {**os.environ, "POLARS_MAX_THREADS": "1"}
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=environment
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[0] == "[0, 0, 0, 0, 0] [1, 2, 3, 4, 5]"


# --- One file larger than a group, read in slices ------------------------

SMALLEST_SLICE = 32768  # records: one read of the walk


@pytest.fixture(scope="module")
def large(tmp_path_factory, tickgen) -> Path:
    """One file of four of the smallest slices, the last one short."""
    folder = tmp_path_factory.mktemp("large") / "sh" / "20261221"
    folder.mkdir(parents=True)
    return tickgen(folder / "600000.L2D", count=3 * SMALLEST_SLICE + 1000, seed=4)


def test_a_large_file_streams_in_slices_as_it_reads_whole(large: Path) -> None:
    records = decode(large.read_bytes())
    sums: dict[int, list[int]] = {}
    for ordinal, (stored, volume) in enumerate(zip(records["time"], records["volume"]), 1):
        minute = sums.setdefault(stored // 60, [0, 0, 0])
        minute[0] += volume
        minute[1] += 1
        minute[2] = ordinal
    query = (
        tickfile.polars.scan(large, batch_bytes=1)
        .group_by(minute=c("time") // 60)
        .agg(c("volume").sum(), c("ordinal").len().alias("rows"), c("ordinal").max())
        .sort("minute")
    )
    streamed = query.collect(engine="streaming")
    assert streamed.rows() == [(minute, *values) for minute, values in sorted(sums.items())]
    assert_frame_equal(streamed, query.collect())


@pytest.mark.parametrize(("rows", "reads"), [(5, 3), (SMALLEST_SLICE + 10, 4), (10**6, 4)])
def test_a_head_of_a_large_file_reads_its_first_slices(
    large: Path, opened: list[str], rows: int, reads: int
) -> None:
    # A slice or two read ahead of polars at most, past the one that ends it.
    frame = tickfile.polars.scan(large, batch_bytes=1).head(rows).collect()
    volumes = decode(large.read_bytes())["volume"][:rows]
    assert frame["volume"].to_list() == volumes
    assert frame["ordinal"].to_list() == list(range(1, len(volumes) + 1))
    assert len(opened) <= reads


def test_a_batch_that_is_no_size_is_refused(large: Path) -> None:
    with pytest.raises(ValueError, match="batch_bytes"):
        tickfile.polars.scan(large, batch_bytes=0)
