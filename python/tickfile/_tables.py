"""The package's tables: one file, many files, and the checks of many files."""

from __future__ import annotations

import contextlib
import datetime as _dt
import errno as _errno
import functools
import operator
import os
import sys
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Union

import numpy as np

from . import _chart, _notebook, _select, _sources, _tickfile
from ._zones import EXCHANGE_TIMEZONE as EXCHANGE_TIMEZONE
from ._zones import Zone, zone_of
from ._zones import _utc_offset as _utc_offset
from ._zones import _zone_name as _zone_name

if TYPE_CHECKING:
    import pandas
    import pyarrow

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Status = Literal["ok", "truncated", "too-short", "unreadable"]

_UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_UTC)

#: The offset east of UTC, in hours, of the clock a tick file's times count:
#: the exchanges' wall clock (Shanghai, Shenzhen and Beijing keep UTC+8), for
#: callers of ``utc_offset``; the zone is :data:`EXCHANGE_TIMEZONE`.
EXCHANGE_UTC_OFFSET = 8


class DamagedFileError(ValueError):
    """A tick file is shorter than its header, or than the records it counts.

    ``path`` is the path as given, ``status`` ``"truncated"`` or
    ``"too-short"``, and the message is the one ``tickcat`` prints.
    """

    def __init__(self, message: str, path: Any, status: str) -> None:
        super().__init__(message)
        self.path = path
        self.status = status

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt from all three, as a process pool's worker sends it back.
        return type(self), (str(self), self.path, self.status)


class NotRegularFileError(OSError):
    """The path names a FIFO, device or socket, which is refused unread.

    ``filename`` is the path as given, ``strerror`` and the message the ones
    ``tickcat`` prints; there is no ``errno`` for it.
    """

    def __init__(self, message: str, filename: Any = None) -> None:
        super().__init__(message)
        self.strerror = message
        self.filename = filename

    def __str__(self) -> str:
        return self.strerror

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.strerror, self.filename)


def name_text(path: PathLike) -> str:
    """A path as the tables name it: UTF-8 text that tells any two paths apart.

    Each component (between slashes) that is UTF-8 is itself; one that is
    not but is valid GBK (as Chinese Windows writes names) is its GBK
    characters; any other keeps its UTF-8 characters and writes each other
    byte as ``\\xNN`` and a backslash as ``\\\\``. tickcat's CSV and check
    name files the same way.
    """
    return _tickfile.name_text(_sources._raw(path))


class LayoutError(ValueError):
    """A file's path does not fit the layout given.

    ``filename`` is the path as given, ``layout`` the layout; the message is
    the one ``tickcat --layout`` prints.
    """

    def __init__(self, message: str, filename: Any, layout: str) -> None:
        super().__init__(message)
        self.filename = filename
        self.layout = layout

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (str(self), self.filename, self.layout)


class UnknownExchangeWarning(UserWarning):
    """One symbol of no known exchange comes from several folders: it may be
    two securities (Shanghai's and Shenzhen's codes overlap). ``layout=`` or
    ``exchanges=`` names the exchange."""


#: What a layout names of a path: its exchange, symbol and date.
LAYOUT_FIELDS = ("{exchange}", "{symbol}", "{date}")

Exchanges = Mapping[str, str]


@functools.lru_cache(maxsize=64)
def _cached_rule(layout: str, exchanges: tuple[tuple[str, str], ...]) -> Any:
    names = []
    for name, code in exchanges:
        # Names in UTF-8 and, for folders written by Chinese Windows, in GBK.
        forms = [name.encode("utf-8")]
        with contextlib.suppress(UnicodeEncodeError):
            forms.append(name.encode("gbk"))
        names.extend((form, code) for form in dict.fromkeys(forms))
    return _tickfile.PathRule(layout, names)


def _rule(layout: str | None = None, exchanges: Exchanges | None = None) -> Any:
    """The rule that reads a path's keys: the default one, or ``layout``'s,
    with ``exchanges`` (name: code) before the built-in names. ValueError for
    a layout it cannot take or names that are not text."""
    if layout is not None and not isinstance(layout, str):
        raise TypeError(f"layout must be a str, not {layout!r}")
    if layout == "":
        raise ValueError("layout must not be empty: None for the default rule")
    pairs: tuple[tuple[str, str], ...] = ()
    if exchanges is not None:
        if not isinstance(exchanges, Mapping):
            raise TypeError(f"exchanges must be a mapping of names to codes, not {exchanges!r}")
        for name, code in exchanges.items():
            if not isinstance(name, str) or not isinstance(code, str) or not name or not code:
                raise ValueError(
                    "exchanges must map names to codes, both non-empty text,"
                    f" not {name!r}: {code!r}"
                )
        pairs = tuple(exchanges.items())
    try:
        return _cached_rule(layout or "", pairs)
    except ValueError as error:
        raise ValueError(f"layout {layout!r}: {error}") from None


class PathKeys(NamedTuple):
    """What a file's path says: ``exchange`` (None where it names none),
    ``symbol`` and ``path_date`` (the date it names, or None)."""

    exchange: str | None
    symbol: str
    path_date: _dt.date | None


@functools.lru_cache(maxsize=4096)
def _date_of_days(days: int | None) -> _dt.date | None:
    # Cached: the files of an archive name few days, each many times.
    return None if days is None else _dt.date(1970, 1, 1) + _dt.timedelta(days=days)


def path_keys(
    path: PathLike, *, layout: str | None = None, exchanges: Exchanges | None = None
) -> PathKeys:
    """The exchange, symbol and date a path names, as the tables take them.

    By default the rule reads the layouts in common use. The exchange comes
    from the file name first (a prefix or suffix around the code, in any
    case: ``SH600000``, ``sz000001``, ``600000.SH``, ``600000_sh``), else
    from the nearest folder that names one (``sh``, ``sz``, ``bj``, ``SSE``,
    ``SZSE``, ``BSE`` in any case; ``上海``, ``深圳``, ``北京`` in UTF-8 or
    GBK); None where none does. The symbol is the code of the file name
    (six digits, the exchange's affix taken off); where the name is a date,
    the nearest folder that is a code (``sh/600000/20261221.L2D``); a name
    joined to a date (``600000_20261221``, ``浦发银行_20261221``) loses the
    date; any other name is the symbol whole, less its last extension. The
    date is the name's, else the nearest folder's that is one: ``20261221``,
    ``2026-12-21``, ``2026_12_21`` or ``date=2026-12-21``.

    ``layout`` names the path's last components instead:
    ``"{exchange}/{date}/{symbol}.L2D"``, ``*`` for any text,
    ``{exchange}{symbol}`` within one name, other text matched as written
    (ASCII letters in any case); a last component without a dot is matched
    against the name less its extension. ``exchanges`` adds names of
    exchanges, ``{"上海": "sh"}``. A path that does not fit the layout raises
    :class:`LayoutError`.
    """
    rule = _rule(layout, exchanges)
    raw = _sources._raw(path)
    found = rule.keys([raw])[0]
    if found is None:
        raise LayoutError(rule.mismatch(raw), path, rule.layout)
    _, exchange, symbol, days = found
    return PathKeys(exchange, symbol, _date_of_days(days))


def symbol_of(path: PathLike, **rule: Any) -> str:
    """The stock a file holds, as :func:`path_keys` reads it (``600634.L2D``
    and ``SH600634.L2D`` are ``600634``), as :func:`name_text` writes it."""
    return path_keys(path, **rule).symbol


def exchange_of(path: PathLike, **rule: Any) -> str | None:
    """The exchange of a file, as :func:`path_keys` reads it: ``"sh"``,
    ``"sz"``, ``"bj"`` (or a code of ``exchanges``); None where the path names
    none.

    Shanghai's and Shenzhen's codes overlap: ``sh/20261201/000001.L2D`` and
    ``sz/20261201/000001.L2D`` are two securities.
    """
    return path_keys(path, **rule).exchange


def _one_source(path: Any, filesystem: Any) -> tuple[Any, bytes, np.ndarray | None]:
    """One file for :func:`read`: what it is named by, its name's bytes, and
    its bytes where they are not read through a local path."""
    if isinstance(path, (str, bytes, os.PathLike)):
        text = os.fsdecode(os.fspath(path))
        if filesystem is None and not _sources._is_url(text):
            return path, _sources._raw(path), None
        sources = _sources.sources_of([path], filesystem=filesystem)
        if len(sources) != 1 or _sources._has_magic(text):
            raise ValueError(f"read() takes one file, not {path!r}: read_many() takes many")
        buffers, errors = _sources.fetch(sources)
        if errors[0]:
            kind = _OPEN_ERRORS.get(errors[0], OSError)
            raise kind(errors[0], os.strerror(errors[0]), path)
        return path, sources[0].name, buffers[0]
    name = getattr(path, "name", None)
    shown = _sources._raw(name) if isinstance(name, (str, bytes, os.PathLike)) else b"<memory>"
    if hasattr(path, "read"):
        data = path.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"read() needs a binary file object, not {path!r}")
        return path, shown, np.frombuffer(data, dtype=np.uint8)
    try:
        view = memoryview(path)
    except TypeError:
        raise TypeError(
            f"read() takes a path, a URL, a binary file object or a buffer, not {path!r}"
        ) from None
    if not view.c_contiguous:
        raise ValueError("read() needs a contiguous buffer")
    return path, shown, np.frombuffer(view.cast("B"), dtype=np.uint8)


_OPEN_ERRORS: dict[int, type[OSError]] = {
    _errno.ENOENT: FileNotFoundError,
    _errno.EACCES: PermissionError,
    _errno.EISDIR: IsADirectoryError,
}


def _text(message: bytes) -> str:
    return message.decode("utf-8", "replace")


# How reading one file ended, and its check's values, by name.
_Outcome = _tickfile.Outcome


def _unreadable_error(given: Any, outcome: _Outcome) -> Exception:
    """The standard exception for a file that could not be read."""
    message = _text(outcome.message)
    if outcome.failure == "memory":
        return MemoryError(message)
    if outcome.failure == "not-regular":
        if os.path.isdir(given):
            return IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR), given)
        return NotRegularFileError(message, given)
    code = outcome.error or _errno.EIO
    if outcome.failure == "read":
        return OSError(code, message, given)
    return OSError(code, os.strerror(code), given)


def _timestamp_of(time: int | None, zone: Zone) -> _dt.datetime | None:
    """The instant of a stored time, on the zone's clock."""
    if time is None:
        return None
    offset = zone.clock.wall_offset(time)
    return (_EPOCH + _dt.timedelta(seconds=time - offset)).astimezone(zone.tzinfo)


def _require_pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError as error:
        raise ImportError("to_arrow() needs pyarrow: pip install 'tickfile[arrow]'") from error
    return pyarrow


def _require_pandas() -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError("to_pandas() needs pandas: pip install pandas") from error
    return pandas


class _ArrowExport:
    """The Arrow PyCapsule interface over a table held by the extension."""

    _arrow: Any

    def __arrow_c_schema__(self) -> object:
        """The table's schema as an ``arrow_schema`` PyCapsule."""
        return self._arrow.schema()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A fresh ``arrow_array_stream`` PyCapsule over the table's rows.

        The columns are shared, not copied. A requested schema is not
        acted on: the columns have one set of types.
        """
        return self._arrow.stream()

    def to_arrow(self) -> pyarrow.Table:
        """The table as a ``pyarrow.Table`` sharing the columns (needs pyarrow)."""
        # Through the stream: pyarrow.table() of an object imports pandas.
        return _require_pyarrow().RecordBatchReader.from_stream(self).read_all()


class _RecordColumns(_ArrowExport):
    """The record columns shared by :class:`TickFile` and :class:`TickTable`."""

    time: np.ndarray
    timestamp: np.ndarray
    price: np.ndarray
    volume: np.ndarray
    utc_offset: float | None
    timezone: str

    def _set_columns(self, columns: dict[str, np.ndarray], zone: Zone) -> None:
        # Read-only: frames and Arrow arrays built from them share the memory.
        for column in columns.values():
            column.flags.writeable = False
        self._ordinal: np.ndarray | None = None
        self.time = columns["time"]
        self.timestamp = columns["timestamp"].view("datetime64[us]")
        self.price = columns["price"]
        self.volume = columns["volume"]
        self._zone = zone
        self.timezone = zone.name
        offset = zone.fixed
        self.utc_offset = (
            None if offset is None else offset / 3600 if offset % 3600 else offset // 3600
        )

    def __len__(self) -> int:
        return len(self.time)

    @property
    def ordinal(self) -> np.ndarray:
        """int32: each record's number in its file, from 1, as tickcat's CSV
        numbers it. Made when first asked for (here or by an Arrow consumer),
        once, in the memory the Arrow table shares."""
        if self._ordinal is None:
            ordinal = self._arrow.ordinal()
            ordinal.flags.writeable = False
            self._ordinal = ordinal
        return self._ordinal

    def _pandas_columns(self, pandas: Any) -> dict[str, Any]:
        instant = pandas.Series(self.timestamp, copy=False).dt.tz_localize("UTC")
        return {
            "ordinal": self.ordinal,
            "time": self.time,
            "timestamp": instant.dt.tz_convert(self._zone.tzinfo),
            "price": self.price,
            "volume": self.volume,
        }


class TickFile(_RecordColumns):
    """One tick file's records as columns, with what its header says.

    Columns (read-only numpy arrays, one element per whole record read,
    sharing the reader's memory with every frame and Arrow array made of
    them; ``.copy()`` one to change it):

    - ``ordinal``: int32, the record's number in the file, from 1 (as
      tickcat's CSV numbers it): trades of one second have no order but it;
    - ``time``: int32, as stored: the exchange's wall clock (UTC+8) counted
      in seconds as if it were UTC;
    - ``timestamp``: ``datetime64[us]``, the trade's instant in UTC (numpy's
      naive UTC): ``time`` read by the zone's rules (``timezone``). In Arrow
      ``timestamp[us, tz="Asia/Shanghai"]``, in pandas
      ``datetime64[us, Asia/Shanghai]``, in polars
      ``Datetime("us", "Asia/Shanghai")``, labeled with the zone's name, so it
      shows the exchange's clock and converts to any zone correctly;
    - ``price``: float32, bit for bit as stored (NaN and infinities kept);
    - ``volume``: int64, the stored int32 widened, so that sums are exact.

    ``timezone`` is the name of the clock's zone (``"Asia/Shanghai"``, or an
    offset as ``"+08:00"``); ``utc_offset`` its offset in hours where it has
    one offset for all time, else None.
    ``exchange``, ``symbol`` and ``path_date`` are what the path names
    (:func:`path_keys`).

    ``status`` is ``"ok"``, ``"truncated"`` (fewer records than the header
    counts) or ``"too-short"`` (shorter than the 684-byte header, so no
    counts: ``tick_total`` and ``record_count`` are None). ``size`` is the
    file's size in bytes, ``message`` the reason it is damaged ("" when ok).
    ``records_past_count`` is the whole records after those the header counts:
    not read (the count is the file's own word), and no damage: a writer
    appends records before it counts them.
    """

    def __init__(
        self,
        path: Any,
        outcome: _Outcome,
        columns: dict[str, np.ndarray],
        arrow: Any,
        zone: Zone,
        rule: Any,
        keys: tuple[Any, ...],
    ) -> None:
        self.path = path
        self._rule = rule
        _, self.exchange, self.symbol, days = keys
        self.path_date = _date_of_days(days)
        self.status: Status = outcome.status  # type: ignore[assignment]
        self.size: int = outcome.size or 0
        self.tick_total: int | None = outcome.tick_total
        self.record_count: int | None = outcome.record_count
        self.records_past_count: int = outcome.records_past_count or 0
        self.message: str = _text(outcome.message)
        self._set_columns(columns, zone)
        self._arrow = arrow

    def __repr__(self) -> str:
        return (
            f"TickFile({self.path!r}, status={self.status!r}, size={self.size}, "
            f"tick_total={self.tick_total}, record_count={self.record_count}, "
            f"records={len(self)})"
        )

    def _repr_html_(self) -> str:
        return _notebook.file_html(self)

    def to_pandas(self) -> pandas.DataFrame:
        """The columns as a DataFrame: ``timestamp`` as ``datetime64[us, Asia/Shanghai]``
        (the file's zone)."""
        pandas = _require_pandas()
        return pandas.DataFrame(self._pandas_columns(pandas), copy=False)

    def chart(
        self,
        *,
        width: int = _chart.DEFAULT_WIDTH,
        height: int = _chart.DEFAULT_HEIGHT,
        gaps: _chart.Gaps = "collapse",
    ) -> _chart.Chart:
        """The file's chart: the SVG ``tickcat --format=svg`` draws of it.

        Prices are a line, volumes bars summed over fixed intervals of the
        clock, over the trading time with the breaks collapsed into thin bands
        (``gaps="keep"``: the wall clock, breaks as long as they last). The
        title names the stock (:func:`exchange_of`, :func:`symbol_of` of
        ``path``) and the dates, on the zone's clock. The same bytes as
        tickcat's for the same path string, size, gaps and zone,
        drawn by the same code from these columns; a damaged file kept
        (``damaged="keep"``) is noted in it as tickcat notes it. Returns a
        :class:`Chart`; ``width`` and ``height`` are pixels, each 200 to
        10000 (ValueError otherwise).
        """
        return _chart.draw(
            [_chart.name_of(self.path)],
            [(self.status, self.size, self.record_count or 0)],
            (self.time, self.price, self.volume, None),
            width,
            height,
            gaps,
            self._zone.clock,
            self._rule,
        )


class CheckRow(NamedTuple):
    """One file's check, with the columns of ``tickcat --check``.

    ``status`` is ``"ok"``, ``"truncated"``, ``"too-short"`` or
    ``"unreadable"``; the counts are None where the file has no header (or
    could not be read), ``first_timestamp`` and ``last_timestamp`` (the
    instants of the first and last records, in the clock's zone) where it
    has no records. ``records_present`` is the whole records of those counted (at
    most the count); ``trailing_bytes`` the bytes after the counted records,
    and ``records_past_count`` the whole records among them: records a
    writer has appended and not yet counted (it counts them after), or left
    uncounted when it stopped. They are never read as records, and the file
    stays ``"ok"``. ``message`` says what is wrong, "" when nothing is.
    """

    file: Any
    status: Status
    size: int | None
    tick_total: int | None
    record_count: int | None
    records_present: int | None
    first_timestamp: _dt.datetime | None
    last_timestamp: _dt.datetime | None
    time_backwards: int | None
    non_finite_prices: int | None
    trailing_bytes: int | None
    records_past_count: int | None
    message: str


_CHECK_COLUMNS = CheckRow._fields[:-1]


def _exit_status(statuses: Iterable[str]) -> int:
    """tickcat's exit status for files of these statuses."""
    seen = set(statuses)
    if "unreadable" in seen:
        return 1
    return 2 if seen - {"ok"} else 0


class CheckTable(_ArrowExport):
    """The checks of many files, one :class:`CheckRow` per path, in order given.

    It never raises for a bad file: an unreadable one has the status
    ``"unreadable"`` and its message. Rows are taken by index, by slice or in
    a loop; it is no ``Sequence`` subclass, since data frame libraries would
    build a frame from its rows rather than take its Arrow columns.
    """

    def __init__(
        self,
        given: Sequence[Any],
        names: list[str],
        outcomes: list[tuple[Any, ...]],
        arrow: Any,
        zone: Zone | None = None,
    ) -> None:
        self._given = given
        self._names = names
        self._outcomes = outcomes
        self._built: list[CheckRow] | None = None
        self._arrow = arrow
        self._zone = zone_of() if zone is None else zone

    @property
    def _rows(self) -> list[CheckRow]:
        # Rows are made when first asked for: a table of many small files
        # should not wait for thousands of them it may never look at.
        if self._built is None:
            self._built = _check_rows(self._given, self._outcomes, self._zone)
        return self._built

    def __len__(self) -> int:
        return len(self._outcomes)

    def __getitem__(self, index: Any) -> Any:
        return self._rows[index]

    def __iter__(self) -> Iterator[CheckRow]:
        return iter(self._rows)

    def __repr__(self) -> str:
        counts: dict[str, int] = {}
        for row in self._rows:
            counts[row.status] = counts.get(row.status, 0) + 1
        summary = ", ".join(f"{status}={n}" for status, n in sorted(counts.items()))
        return f"CheckTable({len(self)} files: {summary})"

    def _repr_html_(self) -> str:
        return _notebook.checks_html(self)

    @property
    def exit_status(self) -> int:
        """tickcat's exit status for these files: 1 if any is unreadable, else
        2 if any is damaged, else 0."""
        return _exit_status(outcome.status for outcome in self._outcomes)

    def to_pandas(self) -> pandas.DataFrame:
        """The checks as a DataFrame, with nullable integer columns."""
        pandas = _require_pandas()
        data: dict[str, Any] = {
            "file": self._names,
            "status": pandas.array([row.status for row in self._rows], dtype="string"),
        }
        for name in _CHECK_COLUMNS[2:]:
            values = [getattr(row, name) for row in self._rows]
            if name.endswith("_timestamp"):
                instants = pandas.to_datetime(values, utc=True).as_unit("us")
                data[name] = instants.tz_convert(self._zone.tzinfo)
            else:
                dtype = "Int32" if name in ("tick_total", "record_count") else "Int64"
                data[name] = pandas.array(values, dtype=dtype)
        return pandas.DataFrame(data)


class _PyArrowTable:
    """A pyarrow table with the interface of the extension's tables."""

    def __init__(self, table: pyarrow.Table) -> None:
        self._table = table

    def schema(self) -> object:
        return self._table.schema.__arrow_c_schema__()

    def stream(self) -> object:
        return self._table.__arrow_c_stream__()


def _numbers(values: np.ndarray, type: Any) -> Any:
    """A numpy array of fixed-width numbers as an Arrow array of ``type``
    sharing its memory. Not pa.array(): that asks pandas first, importing it
    (0.3 s of a run)."""
    import pyarrow as pa

    values = np.ascontiguousarray(values)
    return pa.Array.from_buffers(type, len(values), [None, pa.py_buffer(values)])


def _texts(values: Sequence[str]) -> Any:
    """Python strings as an Arrow string array, without pa.array() (see
    :func:`_numbers`)."""
    import pyarrow as pa

    data = [value.encode() for value in values]
    offsets = np.zeros(len(data) + 1, np.int32)
    np.cumsum([len(item) for item in data], out=offsets[1:])
    return pa.Array.from_buffers(
        pa.string(), len(data), [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(data))]
    )


def _joined_checks(parts: Sequence[CheckTable], order: Sequence[int], zone: Zone) -> CheckTable:
    """The checks of several calls as one table, in the paths' original order.

    ``order[i]`` is the position, in the parts one after the other, of the
    row that comes i-th. Needs pyarrow.
    """
    pyarrow = _require_pyarrow()
    given = [path for part in parts for path in part._given]
    names = [name for part in parts for name in part._names]
    outcomes = [outcome for part in parts for outcome in part._outcomes]
    empty = _check_sources([], 1, zone).to_arrow()
    joined = pyarrow.concat_tables([empty, *(part.to_arrow() for part in parts)])
    if list(order) != list(range(len(order))):
        # take() imports pyarrow.compute: only where the rows move.
        joined = joined.take(_numbers(np.asarray(order, np.int64), pyarrow.int64()))
    return CheckTable(
        [given[i] for i in order],
        [names[i] for i in order],
        [outcomes[i] for i in order],
        _PyArrowTable(joined),
        zone,
    )


def _check_rows(
    given: Sequence[Any], outcomes: Iterable[tuple[Any, ...]], zone: Zone
) -> list[CheckRow]:
    rows = []
    for path, raw in zip(given, outcomes):
        outcome = raw
        rows.append(
            CheckRow(
                path,
                outcome.status,  # type: ignore[arg-type]
                outcome.size,
                outcome.tick_total,
                outcome.record_count,
                outcome.records_present,
                _timestamp_of(outcome.first_time, zone),
                _timestamp_of(outcome.last_time, zone),
                outcome.time_backwards,
                outcome.non_finite_prices,
                outcome.trailing_bytes,
                outcome.records_past_count,
                _text(outcome.message),
            )
        )
    return rows


def _warn_unknown_exchanges(
    names: Sequence[bytes], exchanges: Sequence[str | None], symbols: Sequence[str], rule: Any
) -> None:
    """Warns, once, of symbols of no known exchange from several folders
    (dates aside): they may be several securities."""
    folders: dict[str, set[str]] = {}
    # A name's stock folders are those of all but its last part: asked once
    # for names alike up to their last separator (either, on any system).
    of_folder: dict[bytes, str] = {}
    for name, exchange, symbol in zip(names, exchanges, symbols):
        if exchange is None:
            folder = name[: max(name.rfind(b"/"), name.rfind(b"\\")) + 1]
            found = of_folder.get(folder)
            if found is None:
                found = of_folder[folder] = rule.stock_folders(name)
            folders.setdefault(symbol, set()).add(found)
    mixed = sorted(symbol for symbol, found in folders.items() if len(found) > 1)
    if mixed:
        shown = ", ".join(
            f"{symbol} ({' and '.join(sorted(f or '.' for f in folders[symbol]))})"
            for symbol in mixed[:3]
        )
        more = f" and {len(mixed) - 3} more" if len(mixed) > 3 else ""
        _warn_caller(
            f"symbols of no known exchange from several folders, which may be several"
            f" securities: {shown}{more}; name the exchange with layout= or exchanges=",
            UnknownExchangeWarning,
        )


def _warn_caller(message: str, category: type[Warning]) -> None:
    """A warning shown at the caller's line, the first outside the package."""
    package = os.path.dirname(__file__)
    frame = sys._getframe(1)
    level = 2
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == package:
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(message, category, stacklevel=level)


class TickTable(_RecordColumns):
    """The records of many files in one set of columns, in the order given.

    The columns are :class:`TickFile`'s plus ``file``: int32, the index in
    ``files`` (the paths whose records are in the table) of each record's
    file; ``ordinal`` numbers the records of each file from 1.
    ``exchanges``, ``symbols`` and ``path_dates`` are those files' keys
    (:func:`path_keys`: an exchange or None, a symbol, a date or None), one
    for one with ``files``: ``table.symbols[i]`` for the rows where
    ``table.file == i``. In pandas and Arrow, ``file``, ``exchange`` and
    ``symbol`` are categorical / dictionary columns (int32 indices in Arrow)
    of the names as :func:`name_text` writes them, ``exchange`` null where
    the path names none, and ``path_date`` a date column, null where the
    path names none. ``checks`` is the :class:`CheckTable` of every path
    given, kept or not.

    Where one symbol of no known exchange comes from files in different
    folders (dates aside), it may be two securities: the table warns once
    with :class:`UnknownExchangeWarning`.
    """

    def __init__(
        self,
        files: list[Any],
        dictionaries: Callable[[], dict[str, tuple[list[str], np.ndarray]]],
        columns: dict[str, np.ndarray],
        arrow: Any,
        checks: CheckTable,
        zone: Zone,
        keys: tuple[list[str | None], list[str], list[_dt.date | None]],
        kept: Sequence[int],
        rule: Any,
        warn: bool = True,
    ) -> None:
        self.files = files
        self._kept = kept  # where each file's check is in checks
        self._rule = rule
        self.exchanges, self.symbols, self.path_dates = keys
        # The Arrow dictionaries and their indices, for pandas: made when
        # first asked for, as the indices are a pass over every row.
        self._make_dictionaries = dictionaries
        self._made_dictionaries: dict[str, tuple[list[str], np.ndarray]] | None = None
        self._set_columns(columns, zone)
        self.file: np.ndarray = columns["file"]
        self._arrow = arrow
        self.checks = checks
        if warn:
            self._warn_unknown_exchanges()

    @property
    def _dictionaries(self) -> dict[str, tuple[list[str], np.ndarray]]:
        if self._made_dictionaries is None:
            made = self._make_dictionaries()
            for _, codes in made.values():
                codes.flags.writeable = False
            self._made_dictionaries = made
        return self._made_dictionaries

    @_dictionaries.setter
    def _dictionaries(self, dictionaries: dict[str, tuple[list[str], np.ndarray]]) -> None:
        self._made_dictionaries = dictionaries

    def _warn_unknown_exchanges(self) -> None:
        if None not in self.exchanges:
            return  # every exchange known: nothing to look at
        # Only the files of no known exchange are looked at: their names alone.
        names = [
            _chart.name_of(given) if exchange is None else b""
            for given, exchange in zip(self.files, self.exchanges)
        ]
        _warn_unknown_exchanges(names, self.exchanges, self.symbols, self._rule)

    def __repr__(self) -> str:
        return f"TickTable({len(self.files)} files, {len(self)} records)"

    def _repr_html_(self) -> str:
        return _notebook.table_html(self)

    def __getitem__(self, rows: Any) -> TickTable:
        """The rows selected as numpy selects them: a slice, a boolean mask
        (a numpy array, or a pandas or polars Series, of one value a row) or
        row numbers. Rows that follow each other (a slice of step 1, a mask
        of one run) share the table's memory; others are taken. The
        selection's files are those whose rows it holds; its ``checks`` are
        the table's, every path given."""
        return _select.selected(self, _select.rows_of(len(self), rows))

    def head(self, n: int = 5) -> TickTable:
        """The first ``n`` rows (all but the last ``-n`` for a negative ``n``)."""
        return self[:n]

    def tail(self, n: int = 5) -> TickTable:
        """The last ``n`` rows (all but the first ``-n`` for a negative ``n``)."""
        return self[len(self) - n :] if n >= 0 else self[-n:]

    def filter(
        self,
        *,
        file: Any = None,
        exchange: str | Iterable[str] | None = None,
        symbol: str | Iterable[str] | None = None,
        start: Any = None,
        end: Any = None,
    ) -> TickTable:
        """The rows of the files named (a path as given in ``files``, or a
        list), of the exchanges and symbols named (one or a list each), whose
        ``timestamp`` is from ``start`` on and before ``end``: instants, as
        datetimes with their zone (``datetime(2026, 12, 21, 13,
        tzinfo=ZoneInfo("Asia/Shanghai"))``, a zoned pandas Timestamp, an ISO
        text with its offset) or numpy datetime64 in UTC, as the column holds
        them; a naive datetime names no instant and is refused
        (ValueError). Each left None selects every row; the rows of one file,
        or of one time range within it, share the table's memory."""
        return _select.where(
            self, file=file, exchange=exchange, symbol=symbol, start=start, end=end
        )

    def to_pandas(self) -> pandas.DataFrame:
        """The columns as a DataFrame: ``file``, ``exchange`` and ``symbol``
        categorical, ``path_date`` dates (``date32[pyarrow]``, null where the
        path names none), ``timestamp`` in the files' zone."""
        pandas = _require_pandas()
        keys = {}
        for name in ("file", "exchange", "symbol"):
            # Each name once, as in Arrow: a path given twice is one category.
            texts, codes = self._dictionaries[name]
            keys[name] = pandas.Categorical.from_codes(codes, categories=pandas.Index(texts))
        try:
            import pyarrow
        except ImportError:  # pandas without pyarrow: dates as datetime64, NaT for none
            per_file = np.array(
                [np.datetime64(d, "D") if d else np.datetime64("NaT") for d in self.path_dates],
                dtype="datetime64[D]",
            )
            keys["path_date"] = per_file[self.file].astype("datetime64[s]")
        else:
            path_date = self.to_arrow().column("path_date")
            keys["path_date"] = pandas.array(path_date, dtype=pandas.ArrowDtype(pyarrow.date32()))
        return pandas.DataFrame({**keys, **self._pandas_columns(pandas)}, copy=False)

    def chart(
        self,
        *,
        width: int = _chart.DEFAULT_WIDTH,
        height: int = _chart.DEFAULT_HEIGHT,
        gaps: _chart.Gaps = "collapse",
    ) -> _chart.Chart:
        """One chart of the table's records, as :meth:`TickFile.chart` draws a
        file's and ``tickcat --format=svg`` several files': over their joint
        trading time (a week of daily files: five days, four nights). The
        files must be of one stock (exchange and symbol): ValueError naming
        the stocks otherwise, for one symbol of no known exchange from
        several folders (which may be two securities: name the exchange with
        ``layout=``), or for a table of no file. Damaged files kept are
        noted, each by name; the clock is the table's zone's.
        """
        if not self.files:
            raise ValueError("a chart needs a file: the table holds none")
        kept = [self.checks._outcomes[i] for i in self._kept]
        return _chart.draw(
            [_chart.name_of(given) for given in self.files],
            [(o.status, o.size or 0, o.record_count or 0) for o in kept],
            (self.time, self.price, self.volume, self.file),
            width,
            height,
            gaps,
            self._zone.clock,
            self._rule,
        )


def _threads(threads: int | None) -> int:
    if threads is None:
        return 0
    try:
        count = None if isinstance(threads, bool) else operator.index(threads)
    except TypeError:
        count = None
    if count is None or count < 1:
        raise ValueError(f"threads must be a positive integer or None, not {threads!r}")
    # No call uses more threads than it has files; the binding takes an unsigned.
    return min(count, 0xFFFFFFFF)


def _choice(name: str, value: str, allowed: tuple[str, ...]) -> str:
    if value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}, not {value!r}")
    return value


def read(
    path: PathLike | Any,
    *,
    damaged: Literal["raise", "keep"] = "raise",
    timezone: str | _dt.tzinfo | None = None,
    utc_offset: float | None = None,
    filesystem: Any = None,
    layout: str | None = None,
    exchanges: Exchanges | None = None,
    start: int = 1,
) -> TickFile:
    """Reads one tick file into columns.

    Returns a :class:`TickFile` with ``time`` (int32 seconds, as stored),
    ``timestamp`` (``datetime64[us]``, the trade's instant), ``price``
    (float32, bit for bit) and ``volume`` (int64), one element per whole
    record, and ``status``, ``size``, ``tick_total`` and ``record_count``.

    A file's ``time`` counts the exchange's wall clock in seconds as if it
    were UTC; ``timestamp`` is that clock read as what it is, by the rules of
    ``timezone``: an IANA zone name (default ``"Asia/Shanghai"``, the
    exchanges'; ``"America/New_York"`` for files of New York's clock, daylight
    saving included) or a fixed offset as ``"+08:00"`` (``"+00:00"`` for times
    that are real UTC instants). A wall time the clock showed twice (set back)
    is the earlier instant; one it skipped (set forward) is moved on by the
    gap, as ``zoneinfo`` reads it with ``fold=0``. ``utc_offset`` (hours, whole
    minutes) is the fixed offset of older callers, instead of ``timezone``.

    A damaged file (``status`` ``"truncated"``: fewer records than the header
    counts; ``"too-short"``: shorter than the 684-byte header) raises
    :class:`DamagedFileError`, unless ``damaged="keep"``, which returns the
    whole records present. A file that cannot be opened raises the usual
    :class:`OSError` subclass (``FileNotFoundError``, ``PermissionError``,
    ``IsADirectoryError``) with ``filename`` set; a FIFO or device is refused
    at once with :class:`NotRegularFileError`.

    ``path`` may also be a URL (``s3://bucket/sh/600634.L2D``, anything
    pyarrow's or fsspec's filesystems resolve, credentials and endpoints from
    the usual places: the environment, ``AWS_ENDPOINT_URL``), a path in
    ``filesystem`` (a ``pyarrow.fs.FileSystem`` or an fsspec filesystem), a
    binary file object (an open file, ``io.BytesIO``, an fsspec file), whose
    bytes from where it stands are read, or a buffer (``bytearray``,
    ``memoryview``, ``mmap``, a numpy uint8 array), read in place; ``bytes``
    is a path, as in :mod:`os`. These are walked in memory through the same
    checks, statuses and messages, named by the object's ``name`` where it
    has one, else ``<memory>``.

    ``layout`` and ``exchanges`` are :func:`path_keys`'s, for the file's
    ``exchange``, ``symbol`` and ``path_date`` and its chart's title; a path
    that does not fit the layout raises :class:`LayoutError`, unread.

    A local file is read once, through one bounded buffer, straight into the
    columns: memory is the columns (28 bytes a record) and 640 KiB; a remote
    one is fetched whole first.

    ``start`` is the ordinal (from 1) of the first record to read: the ones
    before it are passed over unread, so a poll of a growing file reads only
    what is new (``start=len(earlier) + 1``). Records are read up to the
    count, never past it; a ``start`` past the records gives none.

    The header is read once and the size taken after it, so a file a writer
    appends to (records first, then the count) is read as it was at that
    look, never as damaged for growing.
    """
    _choice("damaged", damaged, ("raise", "keep"))
    if isinstance(start, bool) or not isinstance(start, int) or start < 1:
        raise ValueError(f"start must be an ordinal from 1, not {start!r}")
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    given, raw, buffer = _one_source(path, filesystem)
    keys = rule.keys([raw])[0]
    if keys is None:
        raise LayoutError(rule.mismatch(raw), given, rule.layout)
    result, columns, arrow = _tickfile.read_file(raw, buffer, zone.clock, start - 1)
    outcome = result
    if outcome.failure:
        raise _unreadable_error(given, outcome)
    if outcome.status != "ok" and damaged == "raise":
        raise DamagedFileError(_text(outcome.message), given, outcome.status)
    return TickFile(given, outcome, columns, arrow, zone, rule, keys)


def _raise_first(given: Sequence[Any], outcomes: list[Any]) -> None:
    for path, raw in zip(given, outcomes):
        outcome = raw
        if outcome.failure:
            raise _unreadable_error(path, outcome)
        if outcome.status != "ok":
            raise DamagedFileError(_text(outcome.message), path, outcome.status)


def read_many(
    paths: PathLike | Iterable[PathLike],
    *,
    threads: int | None = None,
    damaged: Literal["raise", "skip", "keep"] = "raise",
    timezone: str | _dt.tzinfo | None = None,
    utc_offset: float | None = None,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    layout: str | None = None,
    exchanges: Exchanges | None = None,
) -> TickTable:
    """Reads many tick files in parallel into one :class:`TickTable`.

    The files are read on ``threads`` C++ threads (None: one for each core
    the process may run on, its CPU affinity lowered to its control group's
    CPU quota) with the GIL released, and their records follow each other in
    the order given; the listing's status queries run on every such core.
    ``damaged="raise"`` raises for the first damaged or unreadable file, in
    that order (:class:`DamagedFileError` or an :class:`OSError`); ``"skip"``
    leaves damaged and unreadable files out;
    ``"keep"`` keeps the whole records of damaged files (unreadable ones have
    none). Either way ``table.checks`` holds the check of every path given.
    ``timezone`` and ``utc_offset`` are :func:`read`'s.

    ``paths`` names the files: a path, a folder (every file under it whose
    name matches ``pattern``, ``*.L2D`` in any case by default, sorted;
    folders reached through links entered once, never a file twice), a glob
    (``**`` spans folders; names that begin with a dot matched only by a
    pattern that does, locally and remotely; matched as written), a URL of
    any of these, or a list of them; with ``filesystem`` (a
    ``pyarrow.fs.FileSystem`` or an fsspec filesystem), paths in it. A glob
    that matches nothing, or a path that does not exist, is a
    ``FileNotFoundError`` naming it; a folder holding no tick file gives a
    table of none. Remote files are fetched whole, 16 at once, and their
    bytes held until the table is built.

    Each file's ``exchange``, ``symbol`` and ``path_date`` come from its path,
    by ``layout`` and ``exchanges`` as :func:`path_keys` reads them; a path
    that does not fit the layout raises :class:`LayoutError`, nothing read.
    """
    _choice("damaged", damaged, ("raise", "skip", "keep"))
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    # Without the cycle collector's passes over the objects of every file
    # (none in a cycle): a sixth of a read of 100 000 small files went to them.
    with _sources._without_cycle_collection():
        givens = _sources._one_or_many(paths)
        if filesystem is None:
            # Local paths, as most often: read without a listing of them.
            local = _tickfile.read_local(
                givens,
                _threads(threads),
                damaged == "keep",
                zone.clock,
                rule,
                os.name == "posix" and pattern == _sources.PATTERN,
            )
            if local is not None:
                given, read = local
                if read[0] >= 0:
                    raise LayoutError(rule.mismatch(read[1]), given, rule.layout)
                return _table_of(read, given, damaged, zone, rule)
        sources = _sources.sources_of(givens, filesystem=filesystem, pattern=pattern)
        return _read_sources(sources, _threads(threads), damaged, zone, rule)


def _read_sources(
    sources: Sequence[_sources.Source],
    threads: int,
    damaged: str,
    zone: Zone,
    rule: Any = None,
    warn: bool = True,
    row_limit: int | None = None,
    record_slice: tuple[int, int, int | None] | None = None,
    digest: bool = False,
) -> TickTable:
    """:func:`read_many` of files already listed, their keys by ``rule`` (the
    default one when None); ``warn=False`` for a part of a read that warned of
    unknown exchanges already (:func:`_warn_unknown_exchanges`); with
    ``row_limit``, at most that many of each file's first records (a head);
    with ``record_slice`` (first, count, header count or None), those records
    of the one local file given, as the binding's ``read_files`` reads them;
    with ``digest``, each check's outcome carries the digest of the file's
    bytes (a writer's manifest keeps it), which a plain read does not make."""
    rule = _rule() if rule is None else rule
    # The sources' fields a column each, taken in C rather than a loop a field.
    given, names, filesystems, _, listed, _ = (
        map(list, zip(*sources)) if sources else ([], [], [], [], [], [])
    )
    local = filesystems.count(None) == len(filesystems)
    # Local files have nothing to fetch: no pass over the sources for it.
    buffers, errors = (
        ([None] * len(sources), [0] * len(sources)) if local else _sources.fetch(sources)
    )
    if local and None not in listed:
        sizes = listed  # local files, every size listed: as most often
    else:
        sizes = [
            -1 if size is None or filesystem is not None else size
            for size, filesystem in zip(listed, filesystems)
        ]
    read = _tickfile.read_files(
        names,
        buffers,
        errors,
        threads,
        damaged == "keep",
        zone.clock,
        rule,
        # Sizes the listing found plan the local files' rows without a first look.
        sizes,
        -1 if row_limit is None else row_limit,
        record_slice,
        digest,
    )
    if read[0] >= 0:
        source = sources[read[0]]
        raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
    return _table_of(read, given, damaged, zone, rule, warn)


def _table_of(
    read: tuple[Any, ...],
    given: list[Any],
    damaged: str,
    zone: Zone,
    rule: Any,
    warn: bool = True,
) -> TickTable:
    """The table of the binding's read of the files ``given`` names."""
    _, outcomes, columns, arrow, kept, checks_arrow, dictionaries, names, *keys = read
    exchanges, symbols, dates, first_bad = keys
    if damaged == "raise" and first_bad >= 0:
        _raise_first([given[first_bad]], [outcomes[first_bad]])
    return TickTable(
        # Every file kept, as most often: the list as given, not indexed file by file.
        given[:] if len(kept) == len(given) else [given[i] for i in kept],
        dictionaries,
        columns,
        arrow,
        CheckTable(given, names, outcomes, checks_arrow, zone),
        zone,
        (exchanges, symbols, dates),
        kept,
        rule,
        warn,
    )


def check(
    paths: PathLike | Iterable[PathLike],
    *,
    threads: int | None = None,
    timezone: str | _dt.tzinfo | None = None,
    utc_offset: float | None = None,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    layout: str | None = None,
    exchanges: Exchanges | None = None,
) -> CheckTable:
    """Checks many tick files in parallel, as ``tickcat --check`` does.

    Returns a :class:`CheckTable`, one :class:`CheckRow` per path in the
    order given, with the same counters and statuses as tickcat's rows;
    ``"unreadable"`` for a file that cannot be opened or read, or whose path
    does not fit ``layout`` (the message says so). It never raises for a bad
    file. ``timezone`` and ``utc_offset`` are :func:`read`'s, for the
    timestamps; ``paths``,
    ``filesystem``, ``pattern``, ``layout`` and ``exchanges`` are
    :func:`read_many`'s.
    """
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    sources = _sources.sources_of(paths, filesystem=filesystem, pattern=pattern, missing="keep")
    return _check_sources(sources, _threads(threads), zone, rule)


def _check_sources(
    sources: Sequence[_sources.Source], threads: int, zone: Zone, rule: Any = None
) -> CheckTable:
    """:func:`check` of files already listed."""
    rule = _rule() if rule is None else rule
    given = [source.given for source in sources]
    buffers, errors = _sources.fetch(sources)
    clock = zone.clock if sources else zone.label_clock()
    outcomes, arrow, names = _tickfile.check_files(
        [source.name for source in sources], buffers, errors, threads, clock, rule
    )
    return CheckTable(given, names, outcomes, arrow, zone)
