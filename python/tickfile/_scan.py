"""Tick files as a stream of Arrow record batches, for any engine that reads
one (DuckDB, polars, pyarrow, DataFusion).

>>> import duckdb, tickfile
>>> ticks = tickfile.scan("archive/", columns=["symbol", "volume"])  # doctest: +SKIP
>>> duckdb.sql("select symbol, sum(volume) from ticks group by 1")    # doctest: +SKIP

The files are listed when :func:`scan` is called and read as the stream is
consumed: consecutive files in groups of about ``batch_bytes`` of file, and
a larger file in slices of about that many bytes of its records, each group
or slice read on every core while the consumer takes the one before, a few
ahead at most, so that memory holds a few groups whatever the size of the
archive or of its files.
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import logging
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Union

from . import _sources, _tickfile
from ._tables import (
    Exchanges,
    LayoutError,
    PathLike,
    TickTable,
    _choice,
    _raise_first,
    _read_sources,
    _require_pyarrow,
    _rule,
    _threads,
    _unreadable_error,
    _warn_unknown_exchanges,
)
from ._zones import Zone, zone_of

if TYPE_CHECKING:
    import pyarrow

__all__ = ["scan"]

logger = logging.getLogger("tickfile.scan")

#: Bytes of file read together for a group of the stream, at most (a larger
#: file is read in slices): some 3 million records.
BATCH_BYTES = 64 << 20

# A file larger than a slice is read in slices of this share of a group's
# bytes: a stream of one huge file then holds a tenth of reading it whole,
# where groups of many small files hold a few groups (slices of a group's
# size held a third of it; groups of a slice's size slowed small files by a
# quarter).
_SLICE_SHARE = 8


def slice_bytes(batch_bytes: int) -> int:
    """The bytes of records of a slice, for groups of ``batch_bytes``."""
    return max(1, batch_bytes // _SLICE_SHARE)


# Groups read ahead of the one the consumer holds.
_AHEAD = 2


@dataclasses.dataclass
class _SlicedFile:
    """A file read in slices, as listed (its size with it), and what its first
    slice found: its header's count, and whether it is left out."""

    source: _sources.Source
    started: bool = False
    record_count: int | None = None
    left_out: bool = False


class _Slice(NamedTuple):
    """Records [first, first + count) of a file read in slices."""

    file: _SlicedFile
    first: int
    count: int


#: What the stream reads at a time: consecutive whole files, or a slice of one.
Group = Union[Sequence[_sources.Source], _Slice]


def groups_of(
    sources: Sequence[_sources.Source], group_bytes: int, slice_bytes: int
) -> Iterator[Group]:
    """Consecutive files in groups of about ``group_bytes``, and each local
    file larger than ``slice_bytes`` alone, in slices of about that many
    bytes of its records, planned from its size as listed; planned as they
    are taken, so that a file is examined only as the stream reaches it."""
    # Each size had once: a file the listing gave none is asked for it once.
    sizes = [_sources.size_of(source) for source in sources]
    at = 0
    for group in _sources.by_bytes(sources, group_bytes, sizes=sizes):
        whole: list[_sources.Source] = []
        for source in group:
            size = sizes[at] if source.filesystem is None else 0
            at += 1
            slices = _tickfile.record_slices(size, slice_bytes) if size > slice_bytes else []
            if len(slices) < 2:
                whole.append(source)
                continue
            if whole:
                yield whole
                whole = []
            file = _SlicedFile(source._replace(size=size))
            for first, count in slices:
                yield _Slice(file, first, count)
        if whole:
            yield whole


def check_batch_bytes(batch_bytes: Any) -> None:
    if isinstance(batch_bytes, bool) or not isinstance(batch_bytes, int) or batch_bytes < 1:
        raise ValueError(f"batch_bytes must be a positive integer, not {batch_bytes!r}")


def tables_ahead(
    groups: Iterable[Group],
    read: Callable[[Group], TickTable],
    ahead: int = _AHEAD,
) -> Iterator[TickTable]:
    """Each group's table, in order, read on a thread of its own (each read
    on every core) up to ``ahead`` groups before the consumer asks for them;
    closing the iterator drops what was read ahead."""
    pending: collections.deque[concurrent.futures.Future[TickTable]] = collections.deque()
    remaining = iter(groups)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="tickfile-scan")
    try:
        for group in remaining:
            pending.append(pool.submit(read, group))
            if len(pending) > ahead:
                break
        while pending:
            table = pending.popleft().result()
            yield table
            del table  # not held while the next is awaited
            # The next group begun once the consumer asks for more: begun
            # before, it made one more ahead than ``ahead`` (and a head read
            # past the rows it wanted).
            following = next(remaining, None)
            if following is not None:
                pending.append(pool.submit(read, following))
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def read_group(
    damaged: str,
    threads: int,
    zone: Zone,
    rule: Any,
    log: logging.Logger,
    head: Callable[[], int | None] | None = None,
) -> Callable[[Sequence[_sources.Source]], TickTable]:
    """A read of one group as a stream takes it: damaged and unreadable
    files logged and left out (``"skip"``), kept (``"keep"``) or raised, the
    first of the group (``"raise"``). ``head``, where given, tells the rows
    still wanted when a group is read: no file is read past that many of
    its records.

    A file read in slices is judged so at its first slice, as a whole read
    of it would be judged (its status follows from its header and size); a
    later slice that finds it unreadable, or changed from the size listed or
    the count its first slice read, raises, whatever ``damaged`` is: the
    rows of its slices before are out already. The slices are read in order,
    one at a time."""
    kept = damaged if damaged != "raise" else "skip"

    def judged(given: Sequence[Any], table: TickTable) -> TickTable:
        if damaged == "raise":
            _raise_first(given, list(table.checks._outcomes))
        for row in table.checks:
            if row.status != "ok":
                log.warning("skipped, %s: %s", row.status, row.message)
        return table

    def read_slice(piece: _Slice) -> TickTable:
        file = piece.file
        count = piece.count if head is None else min(piece.count, head())
        if file.left_out or (file.started and count == 0):
            return _read_sources([], 1, kept, zone, rule)
        table = _read_sources(
            [file.source],
            threads,
            kept,
            zone,
            rule,
            warn=False,
            record_slice=(piece.first, count, file.record_count),
        )
        (outcome,) = table.checks._outcomes
        if file.started:
            if outcome.failure:
                raise _unreadable_error(file.source.given, outcome)
            return table
        file.started = True
        file.record_count = outcome.record_count
        file.left_out = bool(outcome.failure) or (outcome.status != "ok" and damaged == "skip")
        return judged([file.source.given], table)

    def read(group: Group) -> TickTable:
        if isinstance(group, _Slice):
            return read_slice(group)
        table = _read_sources(
            group,
            threads,
            kept,
            zone,
            rule,
            warn=False,
            row_limit=None if head is None else head(),
        )
        return judged([source.given for source in group], table)

    return read


#: The columns of the records themselves, each a numpy array of a table.
_RECORD_COLUMNS = frozenset({"ordinal", "time", "timestamp", "price", "volume"})


def arrow_columns(table: TickTable, names: Sequence[str], schema: pyarrow.Schema) -> pyarrow.Table:
    """The table's columns ``names`` (of ``schema``, the table's Arrow
    schema) as a pyarrow table sharing their memory. The records' columns
    come from the table's arrays, which hold their own memory alone, so that
    a batch of some of them keeps no other column alive (an Arrow import
    keeps all of one export); the path's keys from the Arrow export."""
    pa = _require_pyarrow()
    keys = [name for name in names if name not in _RECORD_COLUMNS]
    exported = table.to_arrow().select(keys) if keys else None
    arrays: list[Any] = []
    for name in names:
        if exported is not None and name in keys:
            arrays.append(exported.column(name))
            continue
        values = getattr(table, name)
        arrays.append(
            pa.Array.from_buffers(
                schema.field(name).type, len(values), [None, pa.py_buffer(values.view("u1"))]
            )
        )
    return pa.table(arrays, schema=pa.schema([schema.field(name) for name in names]))


def _batches(
    tables: Iterator[TickTable], columns: list[str] | None, schema: pyarrow.Schema
) -> Iterator[pyarrow.RecordBatch]:
    for table in tables:
        arrow = table.to_arrow() if columns is None else arrow_columns(table, columns, schema)
        del table  # the columns not asked for, freed
        yield from arrow.to_batches()


def scan(
    sources: PathLike | Iterable[PathLike],
    *,
    columns: Sequence[str] | None = None,
    batch_bytes: int = BATCH_BYTES,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    damaged: Literal["skip", "keep", "raise"] = "skip",
    timezone: Any = None,
    utc_offset: float | None = None,
    threads: int | None = None,
    layout: str | None = None,
    exchanges: Exchanges | None = None,
) -> pyarrow.RecordBatchReader:
    """Tick files as a ``pyarrow.RecordBatchReader``, read as it is consumed.

    ``sources``, ``filesystem``, ``pattern``, ``layout`` and ``exchanges``
    name the files and read their paths' keys, and ``timezone`` or
    ``utc_offset`` label their instants, as for
    :func:`tickfile.read_many`; a missing path, a glob that matches nothing
    or a path that does not fit the layout raises here, at once. The columns
    are read_many's Arrow columns, or those of ``columns`` alone, in that
    order (a name it does not have is a ``KeyError``).

    Files are read in groups of consecutive files of at most ``batch_bytes``
    bytes, and a local file larger than an eighth of that in slices of about
    an eighth of ``batch_bytes`` of its records (8 MiB by default; never
    fewer than 32768 records), in
    order, its rows, ``ordinal`` and keys those of a whole read; each group
    or slice is read on ``threads`` C++ threads (None: every core the
    process may use), a group or two ahead of the consumer, and gives one or
    more record batches. ``damaged`` is read_many's, but ``"skip"`` is the
    default: a damaged or unreadable file is left out and logged (the
    ``tickfile.scan`` logger), and with ``"raise"`` the stream fails at the
    group holding the first such file, the batches before it already handed
    over. A file read in slices is judged at its first: one found
    unreadable by a later slice, or changed since it was listed (another
    size, another count), fails the stream there (an ``OSError``), whatever
    ``damaged`` is, the batches before it valid.

    The reader is also an Arrow C stream (``__arrow_c_stream__``): DuckDB,
    polars (``pl.from_arrow``) and pyarrow consume it, once.
    """
    pa = _require_pyarrow()
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    check_batch_bytes(batch_bytes)
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    workers = _threads(threads)
    listed = _sources.sources_of(sources, filesystem=filesystem, pattern=pattern)
    full = schema = _read_sources([], 1, "skip", zone, rule).to_arrow().schema
    wanted = None if columns is None else list(columns)
    if wanted is not None:
        missing = [name for name in wanted if name not in schema.names]
        if missing:
            raise KeyError(f"no column {missing[0]!r}: the columns are {', '.join(schema.names)}")
        schema = pa.schema([schema.field(name) for name in wanted])
    keys = rule.keys([source.name for source in listed])
    for source, found in zip(listed, keys):
        if found is None:
            raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
    # Warned once, here, not by every group the stream reads.
    _warn_unknown_exchanges(
        [source.name for source in listed],
        [found[1] for found in keys],
        [found[2] for found in keys],
        rule,
    )
    groups = groups_of(listed, batch_bytes, slice_bytes(batch_bytes))
    tables = tables_ahead(groups, read_group(damaged, workers, zone, rule, logger))
    return pa.RecordBatchReader.from_batches(schema, _batches(tables, wanted, full))
