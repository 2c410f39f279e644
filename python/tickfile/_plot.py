"""``tickfile.chart``: one entry point for the chart of files read straight
from them (as tickcat draws them) and of any frame's trades."""

from __future__ import annotations

import errno as _errno
import os
from typing import Any

import numpy as np

from . import _chart, _sources, _tables, _tickfile
from ._zones import zone_of

_MICROSECONDS = 1_000_000
# The files a chart fetches and holds at once, where they are not local.
_FETCHED_AT_ONCE = 16


def _is_frame(source: Any) -> bool:
    """A data frame or table of any library, not a path or a list of them."""
    if isinstance(source, (str, bytes, os.PathLike, list, tuple)):
        return False
    if type(source).__name__ == "LazyFrame":
        return True
    return hasattr(source, "__arrow_c_stream__") or hasattr(source, "columns")


def _arrow_table(frame: Any, timestamp: str) -> Any:
    """The frame as a pyarrow Table; a pandas index named ``timestamp`` (a
    resampled frame's) becomes a column."""
    pyarrow = _tables._require_pyarrow()
    if type(frame).__name__ == "LazyFrame" and hasattr(frame, "collect"):
        frame = frame.collect()
    index = getattr(frame, "index", None)
    columns = getattr(frame, "columns", ())
    if index is not None and getattr(index, "name", None) == timestamp and timestamp not in columns:
        frame = frame.reset_index()
    if isinstance(frame, pyarrow.Table):
        return frame
    if hasattr(frame, "__arrow_c_stream__"):
        return pyarrow.RecordBatchReader.from_stream(frame).read_all()
    return pyarrow.table(frame)


def _column(table: Any, name: str, role: str) -> Any:
    if name not in table.column_names:
        raise ValueError(
            f"a chart of a frame needs a {role} column, {name!r}: the frame has"
            f" {', '.join(table.column_names) or 'no column'}"
        )
    column = table.column(name)
    if column.null_count:
        raise ValueError(f"{column.null_count} rows have no {name}: drop or fill them first")
    return column


def _distinct(table: Any, name: str) -> list[str]:
    """The values of a text column (plain or dictionary) of the frame, each
    once; none where it has no such column."""
    if name not in table.column_names:
        return []
    return sorted({v for v in table.column(name).unique().to_pylist() if v is not None})


def _stock(table: Any) -> str:
    """The stock the frame's ``exchange`` and ``symbol`` columns name, as a
    chart's title names it; ValueError for several."""
    exchanges, symbols = _distinct(table, "exchange"), _distinct(table, "symbol")
    for what, found in (("exchanges", exchanges), ("symbols", symbols)):
        if len(found) > 1:
            shown = ", ".join(found[:3]) + (f" and {len(found) - 3} more" if len(found) > 3 else "")
            raise ValueError(f"a chart draws one stock, not the {what} {shown}: select one first")
    return " ".join(exchanges + symbols) or "ticks"


def _frame_chart(
    frame: Any,
    width: int,
    height: int,
    gaps: str,
    zone: Any,
    columns: tuple[str, str, str],
    title: str | None,
) -> _chart.Chart:
    pyarrow = _tables._require_pyarrow()
    timestamp, price, volume = columns
    table = _arrow_table(frame, timestamp)
    instants = _column(table, timestamp, "timestamp")
    if not pyarrow.types.is_timestamp(instants.type):
        raise TypeError(f"{timestamp!r} must be a timestamp column, not {instants.type}")
    import pyarrow.compute as pc

    # Naive timestamps are taken as UTC instants, numpy's convention here;
    # each instant on the zone's wall clock, by its rules.
    zoned = instants.cast(pyarrow.timestamp("us", tz=zone.name))
    micros = pc.local_timestamp(zoned).cast(pyarrow.int64())
    seconds = np.floor_divide(micros.to_numpy(), _MICROSECONDS)
    if seconds.size and not (np.iinfo(np.int32).min <= seconds.min() <= seconds.max() < 2**31):
        raise ValueError(f"{timestamp!r} holds instants a tick file's clock cannot count")
    prices = _column(table, price, "price").cast(pyarrow.float32()).to_numpy()
    volumes = _column(table, volume, "volume").cast(pyarrow.int64()).to_numpy()
    svg = _tickfile.chart_columns(
        _stock(table) if title is None else title,
        np.ascontiguousarray(seconds, dtype=np.int32),
        np.ascontiguousarray(prices, dtype=np.float32),
        np.ascontiguousarray(volumes, dtype=np.int64),
        *_chart._size(width, height),
        _chart._gaps(gaps),
        zone.clock,
    )
    return _chart.Chart(svg)


def _unreadable(given: Any, code: int) -> OSError:
    if code == -1:
        if os.path.isdir(given) if isinstance(given, (str, bytes, os.PathLike)) else False:
            return IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR), given)
        return _tables.NotRegularFileError(f"{given}: not a regular file", given)
    return OSError(code, os.strerror(code), given)


def chart(
    source: Any,
    *,
    width: int = _chart.DEFAULT_WIDTH,
    height: int = _chart.DEFAULT_HEIGHT,
    gaps: _chart.Gaps = "collapse",
    timezone: Any = None,
    utc_offset: float | None = None,
    layout: str | None = None,
    exchanges: _tables.Exchanges | None = None,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    timestamp: str = "timestamp",
    price: str = "price",
    volume: str = "volume",
    title: str | None = None,
) -> _chart.Chart:
    """The chart of one stock's trades: prices a line, volumes bars, over
    the trading time (``gaps="keep"``: the wall clock), as ``tickcat
    --format=svg`` draws it.

    ``source`` is either files, named as :func:`read_many` takes them (a
    path, a folder, a glob, a URL, a list), drawn straight from the files
    by the chart's own reader as tickcat reads them, never held as a table
    (local files through one read buffer; remote ones fetched whole, 16 at a
    time):
    the same bytes as tickcat's for the same path strings, damaged files
    noted in red and drawn, unreadable ones noted and left out; or a frame
    of any library (pandas, polars, a pyarrow Table, anything with the
    Arrow stream interface; a polars LazyFrame is collected) with columns
    ``timestamp`` (zoned; a naive one is taken as UTC instants, as numpy's
    columns here hold them; in pandas also the index), ``price`` and
    ``volume``, named by those keywords (``price="close"`` for bars), and
    where present ``exchange`` and ``symbol``, which must name one stock
    and give the title (``title=`` to name it otherwise). A frame's times
    are drawn on the wall clock of ``timezone`` (or ``utc_offset``), as
    :func:`tickfile.read` takes them; a file's times are its own.

    A :class:`TickFile` or :class:`TickTable` is drawn by its own ``chart``.
    Files of several stocks, or a frame of several, raise ValueError naming
    them; a path that does not exist FileNotFoundError; where no file could
    be opened, the first one's OSError.
    """
    if isinstance(source, (_tables.TickFile, _tables.TickTable)):
        return source.chart(width=width, height=height, gaps=gaps)
    zone = zone_of(timezone, utc_offset)
    if _is_frame(source):
        return _frame_chart(source, width, height, gaps, zone, (timestamp, price, volume), title)
    rule = _tables._rule(layout, exchanges)
    sources = _sources.sources_of(source, filesystem=filesystem, pattern=pattern)
    if not sources:
        raise ValueError("a chart needs a file: none was given or found")
    drawing = _tickfile.ChartDrawing(
        [s.name for s in sources],
        *_chart._size(width, height),
        _chart._gaps(gaps),
        zone.clock,
        rule,
    )
    failures: list[int] = []
    # Files fetched from elsewhere are held a group at a time.
    for start in range(0, len(sources), _FETCHED_AT_ONCE):
        buffers, errors = _sources.fetch(sources[start : start + _FETCHED_AT_ONCE])
        failures += drawing.walk(buffers, errors)
    svg = drawing.svg()
    if svg is None:
        raise _unreadable(sources[0].given, failures[0])
    return _chart.Chart(svg)
