"""A dataset's partitions: the rows' columns, cut into the pieces of each
partition folder, and the folders' names."""

from __future__ import annotations

import datetime
import importlib.util
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._tables import TickTable, _choice, _numbers
from ._zones import zone_of

if TYPE_CHECKING:
    import pyarrow

PARTITION_KEYS = ("date", "exchange", "symbol")

# Rows in one record batch of _record_batches.
_BATCH_ROWS = 1 << 17
# Partitions holding rows at once; past it, the one added to longest ago is
# written out.
_OPEN_FILES = 64

_SECONDS_PER_DAY = 86400
_EPOCH_DAY = datetime.date(1970, 1, 1)


_NO_PYARROW = "write_parquet() needs pyarrow: pip install 'tickfile[parquet]'"


def _require_pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet  # not the dataset module: it brings pandas, 50 MiB
    except ImportError as error:
        raise ImportError(_NO_PYARROW) from error
    return pyarrow


def _pyarrow_installed() -> None:
    """ImportError as from _require_pyarrow where pyarrow is not installed,
    without importing it: a run with nothing to write needs none of it, and
    its import was a third of such a run."""
    if importlib.util.find_spec("pyarrow") is None:
        raise ImportError(_NO_PYARROW)


def arrow_schema(
    *, dictionary: bool = True, timezone: Any = None, utc_offset: float | None = None
) -> pyarrow.Schema:
    """The columns of a dataset's rows, partition keys included.

    ``file`` (the path as :func:`tickfile.name_text` writes it),
    ``exchange`` (null where the path names none) and ``symbol``
    (:func:`tickfile.path_keys`), dictionary-encoded unless
    ``dictionary=False``; ``path_date``, the date the path names (null where
    none); ``ordinal``, ``time``, ``timestamp``, ``price``, ``volume`` as
    :func:`tickfile.read_many` gives them; and ``date``, the trading date:
    the date of the exchange's wall clock. ``timestamp`` is labeled with
    the zone of ``timezone`` or ``utc_offset``, as :func:`tickfile.read`
    takes them (default ``"Asia/Shanghai"``).
    """
    pa = _require_pyarrow()
    text = pa.dictionary(pa.int32(), pa.string()) if dictionary else pa.string()
    zone = zone_of(timezone, utc_offset).name
    return pa.schema(
        [
            pa.field("file", text, nullable=False),
            pa.field("exchange", text),
            pa.field("symbol", text, nullable=False),
            pa.field("path_date", pa.date32()),
            pa.field("ordinal", pa.int32(), nullable=False),
            pa.field("time", pa.int32(), nullable=False),
            pa.field("timestamp", pa.timestamp("us", tz=zone), nullable=False),
            pa.field("price", pa.float32(), nullable=False),
            pa.field("volume", pa.int64(), nullable=False),
            pa.field("date", pa.date32(), nullable=False),
        ]
    )


def _arrow_table(
    table: TickTable, rows: int | None = None, *, dictionary: bool = True, date: bool = True
) -> pyarrow.Table:
    """The first ``rows`` rows of a table (all when None) as a table of
    :func:`arrow_schema` (without ``date`` unless ``date``), sharing the
    reader's columns."""
    pa = _require_pyarrow()
    schema = arrow_schema(dictionary=dictionary, timezone=table.timezone)
    # Not pa.table(table): it asks pandas first, importing it (0.4 s, 50 MiB).
    stream = getattr(pa.RecordBatchReader, "from_stream", None)
    arrow = table.to_arrow() if stream is None else stream(table).read_all()
    if rows is not None:
        arrow = arrow.slice(0, rows)
    keys = [arrow.column(name) for name in ("file", "exchange", "symbol")]
    if not dictionary:
        keys = [key.cast(pa.string()) for key in keys]
    records = ("path_date", "ordinal", "time", "timestamp", "price", "volume")
    columns = [*keys, *(arrow.column(name) for name in records)]
    if date:
        # The stored time counts the wall clock: its day is the trading date.
        days = np.floor_divide(table.time[: arrow.num_rows], _SECONDS_PER_DAY)
        columns.append(_numbers(days.astype(np.int32), pa.date32()))
    else:
        schema = schema.remove(schema.get_field_index("date"))
    return pa.table(columns, schema=schema)


def _record_batches(
    table: TickTable, rows: int | None = None, *, dictionary: bool = True
) -> Iterator[pyarrow.RecordBatch]:
    """The first ``rows`` rows of a table (all when None) with ``date`` added,
    as record batches of :func:`arrow_schema`."""
    whole = _arrow_table(table, rows, dictionary=dictionary)
    if whole.num_rows == 0:
        return
    yield from whole.to_batches(max_chunksize=_BATCH_ROWS)


# A dataset's folders: date=YYYY-MM-DD (every engine that reads hive
# partitions takes it, and DuckDB, polars and Spark as a date), then the
# exchange and symbol as folders of their own, whose rows keep their columns:
# as hive keys, codes such as 000001 would read back as integers.


# Escaped as %XX in a folder's name: a slash, a backslash, the escape itself,
# "=" (a hive reader takes a=b for a key and its value, over the rows'
# columns), "#" and "?" (a URL's fragment and query), and control characters.
_ESCAPED = frozenset("/\\%=#?")


def _folder_name(text: str) -> str:
    """A text as one folder name that readers take for a name alone: no
    slash, no "=", no leading dot or underscore (hidden to them), never
    empty."""
    if not text:
        return "none"
    escaped = "".join(
        f"%{ord(c):02X}" if c in _ESCAPED or ord(c) < 0x20 or ord(c) == 0x7F else c for c in text
    )
    if escaped[0] in "._":
        escaped = f"%{ord(escaped[0]):02X}{escaped[1:]}"
    return escaped


def _day_folder(day: int) -> str:
    return f"date={_EPOCH_DAY + datetime.timedelta(days=day)}"


class _Cutter:
    """Cuts a group's rows into the slices of each partition. Its scratch
    arrays serve group after group: fresh memory costs a page fault a page,
    more than the work done in it."""

    def __init__(self, keys: Sequence[str]) -> None:
        self._keys = list(keys)
        self._scratch: dict[str, np.ndarray] = {}

    def _array(self, dtype: type, rows: int) -> np.ndarray:
        name = np.dtype(dtype).name
        kept = self._scratch.get(name)
        if kept is None or len(kept) < rows:
            kept = self._scratch[name] = np.empty(max(rows, rows * 5 // 4), dtype=dtype)
        return kept[:rows]

    def cut(self, table: TickTable, rows: int) -> list[tuple[tuple[str, ...], pyarrow.Table]]:
        """The first ``rows`` rows of a table as the slices of each partition
        (its folder names), in the order of the rows: slices, not copies,
        where a partition's rows follow each other (a file's records of a
        day do)."""
        keys = self._keys
        arrow = _arrow_table(table, rows, date="date" not in keys)
        if rows == 0:
            return []
        if not keys:
            return [((), arrow)]
        # One code a row: the keys' values in mixed radix.
        codes: np.ndarray | None = None
        radices: list[int] = []
        names: list[Callable[[int], str]] = []
        for key in keys:
            if key == "date":
                values = np.floor_divide(
                    table.time[:rows], _SECONDS_PER_DAY, out=self._array(np.int32, rows)
                )
                low = int(values.min())
                radices.append(int(values.max()) - low + 1)
                names.append(lambda code, low=low: _day_folder(low + code))
                if low:
                    values -= low
            else:
                column = arrow.column(key).combine_chunks()
                texts = column.dictionary.to_pylist()
                # A row of no exchange: the code past the texts, its folder "none".
                indices = column.indices.fill_null(len(texts))
                values = indices.to_numpy(zero_copy_only=False)
                radices.append(len(texts) + 1)
                names.append(
                    lambda code, texts=texts: _folder_name(texts[code] if code < len(texts) else "")
                )
            if len(keys) == 1:
                codes = values
            elif codes is None:
                codes = self._array(np.int64, rows)
                codes[:] = values
            else:
                codes *= radices[-1]
                codes += values
        assert codes is not None
        changed = np.not_equal(codes[1:], codes[:-1], out=self._array(np.bool_, rows - 1))
        starts = np.flatnonzero(changed) + 1
        if len(starts) > max(_OPEN_FILES, rows >> 10):
            # A partition's rows scattered (times back and forth across
            # midnight): gathered by a stable sort, one copy of the group.
            order = np.argsort(codes, kind="stable")
            arrow, codes = arrow.take(order), codes[order]
            starts = np.flatnonzero(codes[1:] != codes[:-1]) + 1
        bounds = [0, *starts.tolist(), rows]
        pieces = []
        folders: dict[int, tuple[str, ...]] = {}
        for start, end in zip(bounds, bounds[1:]):
            code = int(codes[start])
            folder = folders.get(code)
            if folder is None:
                parts = []
                rest = code
                for radix, name in zip(reversed(radices), reversed(names)):
                    rest, value = divmod(rest, radix)
                    parts.append(name(value))
                folder = folders[code] = tuple(reversed(parts))
            pieces.append((folder, arrow.slice(start, end - start)))
        return pieces


def _partitioning(partitioning: Sequence[str]) -> list[str]:
    if isinstance(partitioning, str):
        raise TypeError(f"partitioning must be a sequence of names, not {partitioning!r}")
    keys = list(partitioning)
    for key in keys:
        _choice("partition key", key, PARTITION_KEYS)
    if len(set(keys)) != len(keys):
        raise ValueError(f"partitioning names a key twice: {keys!r}")
    return keys
