"""A row's stock and day from its path: layouts of one's own, exchanges no path
names, and the files a folder or a name gives."""

from __future__ import annotations

import datetime as dt
import os
import warnings
from pathlib import Path

import pytest
from conftest import record, tick_file

import tickfile

DAY = 1797845403  # 2026-12-21 09:30:03 on the exchange's clock


def one_record(path: Path, volume: int = 1) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(tick_file([record(DAY, 1.0, volume)]))
    return path


# (layout, exchanges, path under the archive, exchange, symbol, date), by hand.
LAYOUTS = [
    (
        "{exchange}/{date}/{symbol}.L2D",
        None,
        "sh/20261221/600000.L2D",
        "sh",
        "600000",
        "2026-12-21",
    ),
    ("{exchange}/{symbol}/{date}", None, "SZ/000001/2026-12-22.L2D", "sz", "000001", "2026-12-22"),
    ("*/{exchange}{symbol}.L2D", None, "x/SH600001.L2D", "sh", "600001", None),
    ("{symbol}_{date}.L2D", None, "AB12_20261223.L2D", None, "AB12", "2026-12-23"),
    ("{exchange}/*/{symbol}.L2D", {"港股": "hk"}, "港股/any/00700.L2D", "hk", "00700", None),
]


@pytest.mark.parametrize(("layout", "exchanges", "name", "exchange", "symbol", "date"), LAYOUTS)
def test_a_layout_names_the_keys(
    tmp_path: Path, layout, exchanges, name, exchange, symbol, date
) -> None:
    path = one_record(tmp_path / name)
    table = tickfile.read_many([path], layout=layout, exchanges=exchanges)
    day = None if date is None else dt.date.fromisoformat(date)
    assert (table.exchanges, table.symbols, table.path_dates) == ([exchange], [symbol], [day])
    one = tickfile.read(path, layout=layout, exchanges=exchanges)
    assert (one.exchange, one.symbol, one.path_date) == (exchange, symbol, day)


def test_a_file_that_does_not_fit_is_refused_naming_it(tmp_path: Path) -> None:
    fits = one_record(tmp_path / "sh" / "20261221" / "600000.L2D")
    misfit = one_record(tmp_path / "sh" / "600001.L2D")
    layout = "{exchange}/{date}/{symbol}.L2D"
    message = f"{misfit}: does not fit the layout {layout}"
    for call in (tickfile.read_many, tickfile.read):
        with pytest.raises(tickfile.LayoutError) as raised:
            call(misfit if call is tickfile.read else [fits, misfit], layout=layout)
        assert str(raised.value) == message
        assert raised.value.filename == misfit
    # A folder is refused for the file in it that does not fit, named as
    # listed; a folder's own name need not fit, only its files'.
    with pytest.raises(tickfile.LayoutError) as raised:
        tickfile.read_many([fits, tmp_path], layout=layout)
    assert (str(raised.value), raised.value.filename) == (message, str(misfit))
    day = tickfile.read_many([fits.parent, fits], layout=layout)
    assert (day.files, day.symbols) == ([str(fits), fits], ["600000", "600000"])
    with pytest.raises(tickfile.LayoutError):
        tickfile.write_parquet([fits, misfit], tmp_path / "out", layout=layout)
    assert not (tmp_path / "out").exists()
    checks = tickfile.check([fits, misfit], layout=layout)
    assert [(row.status, row.message) for row in checks] == [("ok", ""), ("unreadable", message)]


@pytest.mark.parametrize(
    ("layout", "reason"),
    [
        ("{exchange}/{date}", "must name the {symbol}"),
        ("{symbol}/{symbol}.L2D", "{symbol} is named twice"),
        ("{stock}.L2D", "no field {stock}"),
        ("{symbol.L2D", "without its '}'"),
        ("a//{symbol}", "must not be empty"),
    ],
)
def test_a_bad_layout_is_a_value_error(tmp_path: Path, layout, reason) -> None:
    with pytest.raises(ValueError, match=reason):
        tickfile.read_many([one_record(tmp_path / "600000.L2D")], layout=layout)


def test_one_symbol_of_no_known_exchange_in_two_folders(tmp_path: Path) -> None:
    # Shanghai's 000001 and Shenzhen's, in folders that name no exchange.
    paths = [one_record(tmp_path / f / "000001.L2D") for f in ("vendor_a", "vendor_b")]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = tickfile.read_many(paths)
    assert [w.category for w in caught] == [tickfile.UnknownExchangeWarning]
    assert "000001" in str(caught[0].message) and caught[0].filename == __file__
    assert table.exchanges == [None, None]
    with pytest.raises(ValueError, match=r"000001 of no known exchange comes from .*layout="):
        table.chart()
    # A week of one stock in date folders is one stock: no warning.
    week = [one_record(tmp_path / f"2026122{d}" / "600000.L2D") for d in (1, 2)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tickfile.read_many(week)
    named = tickfile.read_many(paths, exchanges={"vendor_a": "sh", "vendor_b": "sz"})
    assert named.exchanges == ["sh", "sz"]


def test_missing_paths_raise_and_empty_folders_give_nothing(tmp_path: Path) -> None:
    (tmp_path / "empty").mkdir()
    assert len(tickfile.read_many(tmp_path / "empty", damaged="skip")) == 0
    for missing in (tmp_path / "ticks", tmp_path / "600000.L2D"):
        with pytest.raises(FileNotFoundError) as raised:
            tickfile.read_many([missing], damaged="skip")
        assert raised.value.filename == str(missing)
    # A check reports it rather than raising.
    assert [row.status for row in tickfile.check([tmp_path / "600000.L2D"])] == ["unreadable"]


def test_a_folder_takes_the_extension_in_any_case_and_a_file_once(tmp_path: Path) -> None:
    upper = one_record(tmp_path / "600000.L2D", volume=1)
    lower = one_record(tmp_path / "600001.l2d", volume=2)
    one_record(tmp_path / "600002.txt")
    # One file under two names: the first in sorted order names it, though
    # the walk meets the other first (a folder's files before its folders).
    link = tmp_path / "0" / "600009.L2D"
    link.parent.mkdir()
    os.link(upper, link)
    table = tickfile.read_many(tmp_path)
    assert table.files == [str(lower), str(link)]
    assert table.symbols == ["600001", "600009"]
    # A glob written by the user matches as written.
    assert tickfile.read_many(str(tmp_path / "*.L2D")).files == [str(upper)]


def test_ordinal_numbers_each_files_records(tmp_path: Path) -> None:
    first = tmp_path / "600000.L2D"
    first.write_bytes(tick_file([record(DAY, 1.0, v) for v in range(3)]))
    second = tmp_path / "600001.L2D"
    second.write_bytes(tick_file([record(DAY, 2.0, v) for v in range(2)]))
    table = tickfile.read_many([first, second])
    assert table.ordinal.tolist() == [1, 2, 3, 1, 2]
    assert table.to_arrow().column("ordinal").to_pylist() == [1, 2, 3, 1, 2]


# A folder's name -> the date it names, by hand: a date of digits, or with one
# separator twice; any other mix names none.
FOLDER_DATES = [
    ("20261221", dt.date(2026, 12, 21)),
    ("2026-12-21", dt.date(2026, 12, 21)),
    ("2026_12_21", dt.date(2026, 12, 21)),
    ("date=2026-12-22", dt.date(2026, 12, 22)),
    ("2026-1221", None),
    ("202612-21", None),
    ("2026-12_21", None),
    ("2026_12-21", None),
    ("2026122", None),
    ("202612211", None),
    ("20261321", None),
    ("2026-02-29", None),
    ("2028-02-29", dt.date(2028, 2, 29)),
]


@pytest.fixture
def dated_folders(tmp_path: Path) -> dict[str, Path]:
    """A file in each of FOLDER_DATES's folders."""
    return {
        folder: one_record(tmp_path / "sh" / folder / "600000.L2D") for folder, _ in FOLDER_DATES
    }


def test_every_reader_takes_a_folders_date_by_the_one_rule(dated_folders) -> None:
    import polars as pl

    import tickfile.polars

    expected = {str(dated_folders[folder]): day for folder, day in FOLDER_DATES}
    paths = list(dated_folders.values())
    assert {str(p): tickfile.path_keys(p).path_date for p in paths} == expected
    table = tickfile.read_many(paths)
    assert dict(zip(map(str, table.files), table.path_dates)) == expected
    scanned = tickfile.polars.scan(paths).select(pl.col("file").cast(pl.String), "path_date")
    assert dict(scanned.collect().rows()) == expected
    # A filter on the date prunes by the same rule: the files it names, none else.
    for day in {day for _, day in FOLDER_DATES}:
        kept = pl.col("path_date").is_null() if day is None else pl.col("path_date") == day
        found = scanned.filter(kept).collect()["file"].to_list()
        assert sorted(found) == sorted(f for f, d in expected.items() if d == day), day
