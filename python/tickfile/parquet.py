"""Tick files to a hive-partitioned Parquet dataset, through pyarrow's Parquet writer.

>>> import tickfile
>>> checks = tickfile.write_parquet(paths, "archive.parquet")  # doctest: +SKIP
>>> [row.file for row in checks if row.status != "ok"]          # doctest: +SKIP

The files are read in groups by :func:`tickfile.read_many`; each group's rows
are cut, without a copy, into the pieces of each partition, and a partition's
pieces are written as a file of one row group once they make one, on threads
of their own, while the next groups are read. Memory holds the rows not yet
written, within a bound, not the archive.
"""

from __future__ import annotations

import collections
import concurrent.futures
import os
import threading
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Literal

import numpy as np

from . import _sources
from ._partitions import (
    PARTITION_KEYS,
    _Cutter,
    _partitioning,
    _record_batches,  # noqa: F401 (the Spark source sends the dataset's rows)
    _require_pyarrow,
    arrow_schema,
)
from ._runs import _commit, _remove_run, _run_name, _signals_held, clean
from ._sink import ROWS_PER_GROUP, _Sink
from ._store import _destination
from ._tables import (
    EXCHANGE_UTC_OFFSET,
    CheckRow,
    CheckTable,
    DamagedFileError,
    LayoutError,
    PathLike,
    TickTable,
    _choice,
    _joined_checks,
    _read_sources,
    _rule,
    _threads,
    _utc_offset,
    exchange_of,
    read_many,
    symbol_of,
)

__all__ = [
    "PARTITION_KEYS",
    "ROWS_PER_GROUP",
    "arrow_schema",
    "clean",
    "exchange_of",
    "symbol_of",
    "write_parquet",
]

# A group holds files of about this many bytes (some 200 000 records):
# several files for every thread, and little memory.
_GROUP_BYTES = 4 << 20
# Rows read and not yet written, at most (some 36 bytes a row, shared by
# the partitions a group's rows go to): room for the files being encoded and
# a few partitions filling. Past it, the partition holding the oldest group
# is written out early, or the reading waits for an encoder.
_RUN_ROWS = 10 * ROWS_PER_GROUP
# Groups read at once, on cores / _READERS threads each: a read does a part
# of its work on its calling thread alone.
_READERS = 3
# Files encoded at once, each on a thread of its own (a row group is encoded
# on one thread); eight kept all cores busy, more held memory for little.
_ENCODERS = 8
# Times in order compress to a fraction as deltas; the other columns hold
# few distinct values.
_ENCODINGS: dict[str, Any] = {
    "use_dictionary": ["file", "exchange", "symbol", "price", "volume"],
    "column_encoding": {"time": "DELTA_BINARY_PACKED", "timestamp": "DELTA_BINARY_PACKED"},
}

Progress = Callable[[Sequence[CheckRow], int], None]


def _groups(sources: Sequence[_sources.Source]) -> Iterator[list[_sources.Source]]:
    """Consecutive files of about _GROUP_BYTES together, one file at least."""
    group: list[_sources.Source] = []
    size = 0
    for source in sources:
        size += _sources.size_of(source)
        group.append(source)
        if size >= _GROUP_BYTES:
            yield group
            group, size = [], 0
    if group:
        yield group


def _error_of(row: CheckRow) -> Exception:
    """The exception read_many raises for a file that is not ok."""
    if row.status != "unreadable":
        return DamagedFileError(row.message, row.file, row.status)
    try:
        read_many([row.file], threads=1, damaged="raise")  # for its OSError, errno and all
    except (OSError, MemoryError) as error:
        return error
    return OSError(row.message)  # it has become readable since


def write_parquet(
    paths: PathLike | Iterable[PathLike],
    dest: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    *,
    partitioning: Sequence[str] = ("date",),
    threads: int | None = None,
    damaged: Literal["skip", "keep", "raise"] = "skip",
    compression: str | None = "zstd",
    progress: Progress | None = None,
    utc_offset: float = EXCHANGE_UTC_OFFSET,
    run_id: str | None = None,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    layout: str | None = None,
    exchanges: Mapping[str, str] | None = None,
) -> CheckTable:
    """Writes tick files to a partitioned Parquet dataset under ``dest``.

    Columns (:func:`arrow_schema`): ``file`` (the path as
    :func:`tickfile.name_text` writes it), ``exchange`` and ``symbol``
    (:func:`tickfile.path_keys` by ``layout`` and ``exchanges``; a path that
    does not fit the layout raises :class:`~tickfile.LayoutError` before
    anything is written), all three dictionary-encoded; ``path_date``
    (the date the path names, or null), ``ordinal``, ``time``, ``timestamp``
    (the instant, ``timestamp[us, tz="+08:00"]`` for ``utc_offset=8``),
    ``price`` and ``volume`` (int64) as :func:`tickfile.read_many` gives
    them; and ``date``, the trading date (the date of the exchange's wall
    clock).

    The keys in ``partitioning`` (``"date"``, ``"exchange"``, ``"symbol"``,
    in the order given) become folders, each a level:
    ``date=2026-12-21/sh/600634/``. The date's folder is a hive key, so the
    engines that read hive partitions (pyarrow, pandas, polars, DuckDB,
    Spark, Dask) give the column back from it, and DuckDB, polars and Spark
    as a date; the exchange's and symbol's folders carry the name alone
    (``none`` for no exchange) while the rows keep the columns, so that
    codes such as ``000001`` read back as text, with no schema to give.
    Spark lists the files under such folders only below a hive key: with
    no ``date`` in ``partitioning``, read it with the option
    ``recursiveFileLookup``. A file whose records span days lands in each
    day's partition.

    Files are taken by folder, then symbol (in the order given within a
    symbol), so that within a Parquet file rows are sorted by symbol, then
    by ``timestamp`` where each file's records are in order. A Parquet file holds
    one row group of up to :data:`ROWS_PER_GROUP` rows, with statistics,
    compressed with ``compression`` (``"zstd"``, ``"snappy"``, ``"gzip"``,
    ``"lz4"``, ``"brotli"`` or None).

    Files are read as :func:`tickfile.read_many` reads them, in groups of
    some 4 MiB, three groups at once on ``threads`` threads in all (None:
    the machine's cores) ahead of the one being handed over; each Parquet
    file is encoded by pyarrow's Parquet writer on a thread of its own, up
    to eight (``threads`` if fewer) at once while the next groups are read.
    ``threads=1`` reads and encodes on the calling thread alone. A group's
    rows are shared, not copied, by the partitions they go to; the rows read
    and not yet written are bounded (some ten row groups' worth, 36 bytes a
    row: where more would be held, a partition is written out early or the
    reading waits), so memory is bounded whatever the archive.

    Writing into an existing dataset adds to it and never replaces a file:
    file names are of the run's id, a fresh UUID for every call unless
    ``run_id`` gives one (``part-<run>-<n>-<i>.parquet``: ``n`` numbers the
    partitions the run wrote to, ``i`` a partition's files in the order of
    their rows), so names never meet those of another run.

    ``dest`` is a folder or a URL (``s3://bucket/dataset``, any filesystem
    pyarrow or fsspec resolves: credentials from the environment). A run is
    atomic: its files are written under names every reader skips
    (``.part-<run>-<n>-<i>.parquet.tmp``: hidden, and no ``.parquet`` for
    globs) and take their final names only once all were written and closed.
    On any failure, and on an interrupt (``KeyboardInterrupt``, which the
    command raises for SIGTERM too), what the run wrote is removed and the
    error raised: the dataset is as before. A run killed outright leaves
    only such hidden files (and, if killed within the final renames, a
    journal naming the renamed ones): :func:`clean` removes them.

    ``damaged``: ``"skip"`` leaves damaged and unreadable files out,
    ``"keep"`` writes the whole records of damaged files; ``"raise"`` stops
    at the first file, in the order read, that is damaged or unreadable:
    every file before it is written, nothing of it or after it, and its
    :class:`~tickfile.DamagedFileError` or :class:`OSError` is raised once
    the dataset's files are closed. Returns the :class:`~tickfile.CheckTable`
    of every path given, in the order given.

    ``progress``, if given, is called after each group is handed to the
    writer with the group's check rows and the number of records taken from
    it (for a progress bar).
    """
    _require_pyarrow()

    keys = _partitioning(partitioning)
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    _utc_offset(utc_offset)
    workers = _threads(threads)
    rule = _rule(layout, exchanges)
    sources = _sources.sources_of(paths, filesystem=filesystem, pattern=pattern)
    symbols = []
    for source, found in zip(sources, rule.keys([source.name for source in sources])):
        if found is None:
            raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
        symbols.append(found[2])
    root = _destination(dest)
    run_id = uuid.uuid4().hex if run_id is None else _run_name(run_id)
    # Folder, then symbol: archives keep a folder per day, and few
    # partitions then fill at once.
    order = sorted(
        range(len(sources)), key=lambda i: (os.path.dirname(sources[i].name), symbols[i])
    )
    parts: list[CheckTable] = []
    failure: list[Exception] = []
    cores = workers or os.cpu_count() or 1
    readers = min(_READERS, cores)
    read_threads = 1 if workers == 1 else max(1, cores // readers)
    cutters = threading.local()  # a cutter a thread, for its scratch arrays

    def read(group: list[_sources.Source]) -> tuple[TickTable, int | None, int, list[Any]]:
        """A group read, the first file not ok under damaged="raise", the
        rows taken and their pieces."""
        table = _read_sources(
            group,
            read_threads,
            "keep" if damaged == "keep" else "skip",
            _utc_offset(utc_offset),
            rule,
        )
        rows = len(table)
        bad = None
        if damaged == "raise":
            bad = next((i for i, row in enumerate(table.checks) if row.status != "ok"), None)
            if bad is not None:
                # The ok files before it were all kept, in order.
                rows = int(np.searchsorted(table.file, bad))
        if not hasattr(cutters, "cutter"):
            cutters.cutter = _Cutter(keys)
        return table, bad, rows, cutters.cutter.cut(table, rows)

    def groups() -> Iterator[tuple[TickTable, int | None, int, list[Any]]]:
        chosen = _groups([sources[i] for i in order])
        if workers == 1:
            yield from map(read, chosen)
            return
        # Groups read and cut ahead on threads of their own (the reader and
        # Arrow let go of the GIL) while the last is handed over; taken in
        # order.
        with concurrent.futures.ThreadPoolExecutor(max_workers=readers) as pool:
            ahead: collections.deque[concurrent.futures.Future[Any]] = collections.deque()
            for group in chosen:
                ahead.append(pool.submit(read, group))
                if len(ahead) > readers:
                    yield ahead.popleft().result()
            while ahead:
                yield ahead.popleft().result()

    schema = arrow_schema(utc_offset=utc_offset)
    if "date" in keys:
        schema = schema.remove(schema.get_field_index("date"))
    options = {"compression": compression, "write_statistics": True, **_ENCODINGS}
    encoders = 1 if workers == 1 else min(_ENCODERS, cores)
    sink = _Sink(root, run_id, schema, options, encoders, _RUN_ROWS)
    created = not root.is_dir(root.path)
    root.makedirs(root.path)
    feed = groups()
    try:
        for table, bad, rows, pieces in feed:
            checks: Sequence[CheckRow] = table.checks
            if bad is not None:
                failure.append(_error_of(checks[bad]))
                checks = checks[:bad]
            else:
                parts.append(table.checks)
            sink.add(pieces, len(table))
            del table, pieces
            if progress is not None:
                progress(list(checks), rows)
            if failure:
                break  # ends the writing cleanly; raised once the files are closed
        feed.close()
        sink.close()
        with _signals_held():
            _commit(root, run_id, sink.written)
    except BaseException:
        feed.close()
        sink.shutdown()
        with _signals_held():
            _remove_run(root, run_id, created)
        raise
    if failure:
        raise failure[0]
    return _joined_checks(parts, _inverse(order), _utc_offset(utc_offset))


def _inverse(order: Sequence[int]) -> list[int]:
    inverse = [0] * len(order)
    for position, index in enumerate(order):
        inverse[index] = position
    return inverse
