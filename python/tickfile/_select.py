"""Selections of a TickTable's rows: by position, by a mask, by the files'
keys and by a time range. A selection whose rows follow each other shares
the table's memory; any other takes its rows."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Union

import numpy as np

if TYPE_CHECKING:
    from ._tables import TickTable

Rows = Union[slice, np.ndarray]

_UTC = _dt.timezone.utc


def rows_of(count: int, key: Any) -> Rows:
    """The rows ``key`` selects of ``count``, numpy's way: a slice, a boolean
    mask of one value a row, or row numbers (negative from the end); a slice
    of step 1 where the rows follow each other."""
    if isinstance(key, slice):
        start, stop, step = key.indices(count)
        if step == 1:
            return slice(start, max(start, stop))
        return _contiguous(np.arange(start, stop, step, dtype=np.int64))
    if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
        raise TypeError(
            "a TickTable's rows are a table: select them with a slice (t[i : i + 1]),"
            " a mask or a list of row numbers, and a column by its name (t.price)"
        )
    array = np.asarray(key)
    if array.dtype == bool:
        if array.shape != (count,):
            raise IndexError(f"a mask selects of {count} rows, not of {array.shape}")
        return _contiguous(np.flatnonzero(array))
    if array.ndim != 1 or not (array.size == 0 or np.issubdtype(array.dtype, np.integer)):
        raise TypeError(
            f"a TickTable is selected by a slice, a boolean mask or row numbers, not {key!r}"
        )
    numbers = array.astype(np.int64)
    outside = (numbers < -count) | (numbers >= count)
    if outside.any():
        raise IndexError(f"row {int(numbers[outside][0])} is outside a table of {count} rows")
    return _contiguous(np.where(numbers < 0, numbers + count, numbers))


def _contiguous(rows: np.ndarray) -> Rows:
    """Row numbers as a slice where they follow each other."""
    if rows.size == 0:
        return slice(0, 0)
    first = int(rows[0])
    if int(rows[-1]) - first + 1 == rows.size and (
        rows.size == 1 or bool((np.diff(rows) == 1).all())
    ):
        return slice(first, first + rows.size)
    return rows


def _taken(column: np.ndarray, rows: Rows) -> np.ndarray:
    part = column[rows]
    part.flags.writeable = False
    return part


class _SelectedArrow:
    """The Arrow export of a selection: the table's, sliced (sharing its
    buffers) or taken; needs pyarrow."""

    def __init__(self, table: TickTable, rows: Rows) -> None:
        self._table = table
        self._rows = rows
        self._arrow: Any = None

    def _part(self) -> Any:
        if self._arrow is None:
            whole = self._table.to_arrow()
            if isinstance(self._rows, slice):
                self._arrow = whole.slice(self._rows.start, self._rows.stop - self._rows.start)
            else:
                import pyarrow

                self._arrow = whole.take(pyarrow.array(self._rows, type=pyarrow.int64()))
        return self._arrow

    def schema(self) -> object:
        return self._part().schema.__arrow_c_schema__()

    def stream(self) -> object:
        return self._part().__arrow_c_stream__()

    def ordinal(self) -> np.ndarray:
        return _taken(self._table.ordinal, self._rows)


def selected(table: TickTable, rows: Rows) -> TickTable:
    """A TickTable of the given rows: its files those whose rows it holds,
    its checks the table's (every path given)."""
    codes = table.file[rows]
    present = np.unique(codes)
    if not (present.size and int(present[-1]) + 1 == present.size):
        # Files 0 to n - 1 keep their codes, shared; any others are numbered anew.
        remap = np.zeros(len(table.files), dtype=np.int32)
        remap[present] = np.arange(present.size, dtype=np.int32)
        codes = remap[codes]
    part = object.__new__(type(table))
    part.__dict__.update(table.__dict__)
    kept = present.tolist()
    part.files = [table.files[i] for i in kept]
    part.exchanges = [table.exchanges[i] for i in kept]
    part.symbols = [table.symbols[i] for i in kept]
    part.path_dates = [table.path_dates[i] for i in kept]
    part._kept = [table._kept[i] for i in kept]
    part._dictionaries = {
        name: (texts, _taken(per_row, rows))
        for name, (texts, per_row) in table._dictionaries.items()
    }
    for name in ("time", "timestamp", "price", "volume"):
        setattr(part, name, _taken(getattr(table, name), rows))
    codes.flags.writeable = False
    part.file = codes
    part._ordinal = None
    part._arrow = _SelectedArrow(table, rows)
    return part


def _values(given: Any) -> list[Any]:
    if isinstance(given, (str, bytes)) or not isinstance(given, Iterable):
        return [given]
    return list(given)


def _instant(value: Any, name: str) -> np.datetime64:
    """An instant as numpy's naive UTC microseconds; a naive datetime is
    refused, since it names no instant."""
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[us]")
    if isinstance(value, str):
        value = _dt.datetime.fromisoformat(value)
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None or value.utcoffset() is None:
            raise ValueError(
                f"{name}={value!r} names no instant: give a datetime with its zone"
                " (tzinfo) or a numpy datetime64 in UTC"
            )
        utc = value.astimezone(_UTC).replace(tzinfo=None)
        return np.datetime64(utc, "us")
    raise TypeError(f"{name} must be a datetime with its zone or a numpy datetime64, not {value!r}")


def where(
    table: TickTable,
    *,
    file: Any = None,
    exchange: Any = None,
    symbol: Any = None,
    start: Any = None,
    end: Any = None,
) -> TickTable:
    """The rows of the files named (paths as given, one or a list), of the
    exchanges and symbols named (one or a list each), traded from ``start``
    on and before ``end``; each left None selects everything."""
    from ._chart import name_of

    wanted = np.ones(len(table.files), dtype=bool)
    if file is not None:
        names = {name_of(given) for given in _values(file)}
        wanted &= np.array([name_of(given) in names for given in table.files], dtype=bool)
    if exchange is not None:
        exchanges = set(_values(exchange))
        wanted &= np.array([e in exchanges for e in table.exchanges], dtype=bool)
    if symbol is not None:
        symbols = set(_values(symbol))
        wanted &= np.array([s in symbols for s in table.symbols], dtype=bool)
    mask = wanted[table.file] if len(table.files) else np.zeros(len(table), dtype=bool)
    if start is not None:
        mask &= table.timestamp >= _instant(start, "start")
    if end is not None:
        mask &= table.timestamp < _instant(end, "end")
    return selected(table, _contiguous(np.flatnonzero(mask)))
