"""Tick files as a stream of Arrow record batches, for any engine that reads
one (DuckDB, polars, pyarrow, DataFusion).

>>> import duckdb, tickfile
>>> ticks = tickfile.scan("archive/", columns=["symbol", "volume"])  # doctest: +SKIP
>>> duckdb.sql("select symbol, sum(volume) from ticks group by 1")    # doctest: +SKIP

The files are listed when :func:`scan` is called and read as the stream is
consumed: consecutive files in groups of about ``batch_bytes`` of file, each
group read on every core while the consumer takes the one before, a few
groups ahead at most, so that memory holds a few groups whatever the size of
the archive.
"""

from __future__ import annotations

import collections
import concurrent.futures
import logging
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Literal

from . import _sources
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
    _warn_unknown_exchanges,
)
from ._zones import Zone, zone_of

if TYPE_CHECKING:
    import pyarrow

__all__ = ["scan"]

logger = logging.getLogger("tickfile.scan")

#: Bytes of file read together for a group of the stream, at most (a larger
#: file is a group of its own): some 3 million records.
BATCH_BYTES = 64 << 20

# Groups read ahead of the one the consumer holds.
_AHEAD = 2


def tables_ahead(
    groups: Iterable[Sequence[_sources.Source]],
    read: Callable[[Sequence[_sources.Source]], TickTable],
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
            following = next(remaining, None)
            if following is not None:
                pending.append(pool.submit(read, following))
            yield table
            del table  # not held while the next is awaited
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
    its records."""

    def read(group: Sequence[_sources.Source]) -> TickTable:
        table = _read_sources(
            group,
            threads,
            damaged if damaged != "raise" else "skip",
            zone,
            rule,
            warn=False,
            row_limit=None if head is None else head(),
        )
        if damaged == "raise":
            _raise_first([source.given for source in group], list(table.checks._outcomes))
        for row in table.checks:
            if row.status != "ok":
                log.warning("skipped, %s: %s", row.status, row.message)
        return table

    return read


def _batches(
    tables: Iterator[TickTable], columns: list[str] | None
) -> Iterator[pyarrow.RecordBatch]:
    for table in tables:
        arrow = table.to_arrow()
        if columns is not None:
            arrow = arrow.select(columns)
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
    bytes (a larger file is a group of its own), each on ``threads`` C++
    threads (None: every core the process may use), a group or two ahead of
    the consumer; each group gives one or more record batches. ``damaged``
    is read_many's, but ``"skip"`` is the default: a damaged or unreadable
    file is left out and logged (the ``tickfile.scan`` logger), and with
    ``"raise"`` the stream fails at the group holding the first such file,
    the batches before it already handed over.

    The reader is also an Arrow C stream (``__arrow_c_stream__``): DuckDB,
    polars (``pl.from_arrow``) and pyarrow consume it, once.
    """
    pa = _require_pyarrow()
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    if isinstance(batch_bytes, bool) or not isinstance(batch_bytes, int) or batch_bytes < 1:
        raise ValueError(f"batch_bytes must be a positive integer, not {batch_bytes!r}")
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    workers = _threads(threads)
    listed = _sources.sources_of(sources, filesystem=filesystem, pattern=pattern)
    schema = _read_sources([], 1, "skip", zone, rule).to_arrow().schema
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
    groups = _sources.by_bytes(listed, batch_bytes)
    tables = tables_ahead(groups, read_group(damaged, workers, zone, rule, logger))
    return pa.RecordBatchReader.from_batches(schema, _batches(tables, wanted))
