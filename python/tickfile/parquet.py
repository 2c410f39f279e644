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
import contextlib
import datetime
import errno
import itertools
import os
import posixpath
import threading
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from . import _sources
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
    _zone_name,
    exchange_of,
    read_many,
    symbol_of,
)

if TYPE_CHECKING:
    import pyarrow

__all__ = [
    "PARTITION_KEYS",
    "ROWS_PER_GROUP",
    "arrow_schema",
    "clean",
    "exchange_of",
    "symbol_of",
    "write_parquet",
]

#: The columns a dataset may be partitioned by.
PARTITION_KEYS = ("date", "exchange", "symbol")

#: Rows in a full row group.
ROWS_PER_GROUP = 1 << 20

# A group holds files of about this many bytes (some 200 000 records):
# several files for every thread, and little memory.
_GROUP_BYTES = 4 << 20
# Rows in one record batch of _record_batches.
_BATCH_ROWS = 1 << 17
# Partitions holding rows at once; past it, the one added to longest ago is
# written out.
_OPEN_FILES = 64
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

_SECONDS_PER_DAY = 86400
_EPOCH_DAY = datetime.date(1970, 1, 1)

Progress = Callable[[Sequence[CheckRow], int], None]


def _require_pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet  # not the dataset module: it brings pandas, 50 MiB
    except ImportError as error:
        raise ImportError(
            "write_parquet() needs pyarrow: pip install 'tickfile[parquet]'"
        ) from error
    return pyarrow


def arrow_schema(
    *, dictionary: bool = True, utc_offset: float = EXCHANGE_UTC_OFFSET
) -> pyarrow.Schema:
    """The columns of a dataset's rows, partition keys included.

    ``file`` (the path as :func:`tickfile.name_text` writes it),
    ``exchange`` (null where the path names none) and ``symbol``
    (:func:`tickfile.path_keys`), dictionary-encoded unless
    ``dictionary=False``; ``path_date``, the date the path names (null where
    none); ``ordinal``, ``time``, ``timestamp``, ``price``, ``volume`` as
    :func:`tickfile.read_many` gives them; and ``date``, the trading date:
    the date of the exchange's wall clock.
    """
    pa = _require_pyarrow()
    text = pa.dictionary(pa.int32(), pa.string()) if dictionary else pa.string()
    zone = _zone_name(_utc_offset(utc_offset))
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
    schema = arrow_schema(dictionary=dictionary, utc_offset=table.utc_offset)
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
        columns.append(pa.array(days).view(pa.date32()))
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


def _folder_name(text: str) -> str:
    """A text as one folder name that readers do not skip: no slash, no
    leading dot or underscore (hidden to them), never empty."""
    if not text:
        return "none"
    escaped = "".join(
        f"%{ord(c):02X}" if c in "/\\%" or ord(c) < 0x20 or ord(c) == 0x7F else c for c in text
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


class _Group:
    """A group's rows in memory, shared by its pieces: counted until the
    last piece is written."""

    __slots__ = ("number", "rows", "users")

    def __init__(self, number: int, rows: int) -> None:
        self.number = number
        self.rows = rows
        self.users = 0


class _Partition:
    """A partition's folder and the pieces it holds, in order."""

    __slots__ = ("files", "folder", "number", "pieces", "rows")

    def __init__(self, folder: str, number: int) -> None:
        self.folder = folder
        self.number = number
        self.files = 0
        self.pieces: list[tuple[pyarrow.Table, _Group]] = []
        self.rows = 0


class _Sink:
    """Takes each group's pieces, in order, and writes each partition's rows
    as files of a row group, on ``encoders`` threads (none for one: on the
    calling thread), with memory bounded by _RUN_ROWS."""

    def __init__(
        self,
        root: _Store,
        run_id: str,
        schema: pyarrow.Schema,
        options: dict[str, Any],
        encoders: int,
    ) -> None:
        pa = _require_pyarrow()
        import pyarrow.parquet as pq

        # The options checked before anything is read: a writer of no file.
        pq.ParquetWriter(pa.BufferOutputStream(), schema, **options).close()
        self._pq = pq
        self._root = root
        self._run_id = run_id
        self._schema = schema
        self._options = options
        self._encoders = encoders
        self._pool = (
            concurrent.futures.ThreadPoolExecutor(max_workers=encoders) if encoders > 1 else None
        )
        self._running: dict[concurrent.futures.Future[None], list[_Group]] = {}
        self._pending: dict[tuple[str, ...], _Partition] = {}
        self._numbers = itertools.count()
        self._groups = itertools.count()
        self._held = 0
        self.written: list[str] = []

    def add(self, pieces: list[tuple[tuple[str, ...], pyarrow.Table]], size: int) -> None:
        """Takes a group's pieces; ``size`` is the rows its memory holds."""
        if not pieces:
            return
        group = _Group(next(self._groups), size)
        self._held += size
        for folders, piece in pieces:
            part = self._pending.pop(folders, None)
            if part is None:
                folder = self._root.join(self._root.path, *folders)
                self._root.makedirs(folder)
                part = _Partition(folder, next(self._numbers))
            self._pending[folders] = part  # last added to, last
            part.pieces.append((piece, group))
            part.rows += piece.num_rows
            group.users += 1
            while part.rows >= ROWS_PER_GROUP:
                self._write(part, ROWS_PER_GROUP)
        self._reap(wait=False)
        while len(self._pending) > _OPEN_FILES:
            self._write_all(next(iter(self._pending)))
        while self._held > _RUN_ROWS:
            # The oldest group held goes first: where a partition holds it,
            # that partition's rows are written; where files being encoded
            # do, the reading waits for one.
            held = [(p.pieces[0][1].number, k) for k, p in self._pending.items() if p.pieces]
            oldest = min(held, default=None)
            running = min((groups[0].number for groups in self._running.values()), default=None)
            if oldest is not None and (running is None or oldest[0] <= running):
                self._write_all(oldest[1])
            elif running is not None:
                self._reap(wait=True)
            else:
                break

    def close(self) -> None:
        """Writes what the partitions hold, and waits for every file."""
        while self._pending:
            self._write_all(next(iter(self._pending)))
        while self._running:
            self._reap(wait=True)
        self.shutdown()

    def shutdown(self) -> None:
        """Waits for the files being encoded (after a failure: no more are
        begun)."""
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)

    def _write_all(self, folders: tuple[str, ...]) -> None:
        part = self._pending.pop(folders)
        if part.rows:
            self._write(part, part.rows)

    def _write(self, part: _Partition, rows: int) -> None:
        """Writes a partition's first ``rows`` rows as a file."""
        taken: list[tuple[pyarrow.Table, _Group]] = []
        count = 0
        while count < rows:
            piece, group = part.pieces[0]
            if count + piece.num_rows <= rows:
                taken.append(part.pieces.pop(0))
                count += piece.num_rows
            else:
                cut = rows - count
                taken.append((piece.slice(0, cut), group))
                part.pieces[0] = (piece.slice(cut), group)
                group.users += 1
                count = rows
        part.rows -= rows
        name = f"{_TEMPORARY}{self._run_id}-{part.number}-{part.files}{_TEMPORARY_END}"
        part.files += 1
        path = self._root.join(part.folder, name)
        tables = [piece for piece, _ in taken]
        groups = [group for _, group in taken]
        if self._pool is None:
            self._encode(path, tables)
            self._release(groups)
            return
        while len(self._running) >= self._encoders:
            self._reap(wait=True)
        self._running[self._pool.submit(self._encode, path, tables)] = groups

    def _encode(self, path: str, tables: list[pyarrow.Table]) -> None:
        pa = _require_pyarrow()
        # One dictionary a column for the file: the encoder writes the
        # indices as they are only while the dictionary stays the same.
        table = pa.concat_tables(tables).unify_dictionaries()
        with self._pq.ParquetWriter(
            path, self._schema, filesystem=self._root.filesystem, **self._options
        ) as out:
            out.write_table(table, row_group_size=ROWS_PER_GROUP)
        self.written.append(path)

    def _reap(self, wait: bool) -> None:
        if not self._running:
            return
        done, _ = concurrent.futures.wait(
            self._running,
            timeout=None if wait else 0,
            return_when=concurrent.futures.FIRST_COMPLETED,
        )
        for call in done:
            groups = self._running.pop(call)
            call.result()
            self._release(groups)

    def _release(self, groups: list[_Group]) -> None:
        for group in groups:
            group.users -= 1
            if group.users == 0:
                self._held -= group.rows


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
    sink = _Sink(root, run_id, schema, options, encoders)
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


# A run's files before they are committed: hidden from every reader, and no
# match for a glob of *.parquet.
_TEMPORARY = ".part-"
_TEMPORARY_END = ".parquet.tmp"
# Names the files a run is renaming, so that one killed within its renames
# can be undone.
_JOURNAL = ".tickfile-run-"
_JOURNAL_END = ".commit"


def _run_name(run_id: str) -> str:
    if not run_id or not all(c.isascii() and (c.isalnum() or c in "-_") for c in run_id):
        raise ValueError(f"run_id must be letters, digits, '-' and '_', not {run_id!r}")
    return run_id


class _Store:
    """The dataset's folder, local (through os, renames atomic) or in a
    filesystem of its own (a URL's: object stores move a file by copying)."""

    def __init__(self, path: str, filesystem: Any = None) -> None:
        self.path = path
        self.filesystem = filesystem

    def join(self, *parts: str) -> str:
        return (os.path if self.filesystem is None else posixpath).join(*parts)

    def relative(self, path: str) -> str:
        return (os.path if self.filesystem is None else posixpath).relpath(path, self.path)

    def _info(self, path: str) -> Any:
        return self.filesystem.get_file_info(path)

    def exists(self, path: str) -> bool:
        if self.filesystem is None:
            return os.path.exists(path)
        return self._info(path).type.name != "NotFound"

    def is_dir(self, path: str) -> bool:
        if self.filesystem is None:
            return os.path.isdir(path)
        return self._info(path).type.name == "Directory"

    def makedirs(self, path: str) -> None:
        if self.filesystem is None:
            os.makedirs(path, exist_ok=True)
        else:
            self.filesystem.create_dir(path, recursive=True)

    def replace(self, source: str, target: str) -> None:
        if self.filesystem is None:
            os.replace(source, target)
        else:
            self.filesystem.move(source, target)

    def remove(self, path: str) -> None:
        if self.filesystem is None:
            os.remove(path)
        else:
            self.filesystem.delete_file(path)

    def write_text(self, path: str, text: str) -> None:
        if self.filesystem is None:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
                out.flush()
                os.fsync(out.fileno())
        else:
            with self.filesystem.open_output_stream(path) as out:
                out.write(text.encode("utf-8"))

    def read_text(self, path: str) -> str:
        if self.filesystem is None:
            with open(path, encoding="utf-8") as journal:
                return journal.read()
        with self.filesystem.open_input_stream(path) as journal:
            return journal.readall().decode("utf-8")

    def files(self) -> Iterator[tuple[str, str]]:
        """(folder, name) of every file below the folder."""
        if self.filesystem is None:
            for folder, _, names in os.walk(self.path):
                for name in names:
                    yield folder, name
            return
        import pyarrow.fs as pafs

        selector = pafs.FileSelector(self.path, recursive=True, allow_not_found=True)
        for info in self.filesystem.get_file_info(selector):
            if info.type == pafs.FileType.File:
                yield posixpath.dirname(info.path), info.base_name

    def remove_empty(self) -> int:
        """Removes the empty folders below the folder (the writer makes a
        run's partition folders before their files); returns how many. An
        object store keeps no folders of its own."""
        if self.filesystem is not None:
            return 0
        removed = 0
        for folder, _, names in os.walk(self.path, topdown=False):
            if folder != self.path and not names:
                try:
                    os.rmdir(folder)
                    removed += 1
                except OSError:
                    pass  # not empty: a folder below it stayed
        return removed


def _destination(dest: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> _Store:
    """The dataset's folder, local or at a URL; a plain file there is refused
    at once."""
    root = os.fsdecode(os.fspath(dest))
    store = _Store(root)
    if _sources._is_url(root):
        filesystem, path, _ = _sources.resolve_url(root)
        store = _Store(path, filesystem)
    if store.exists(store.path) and not store.is_dir(store.path):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), dest)
    return store


def _final_name(path: str) -> str:
    """A hidden file's committed name, in the same folder."""
    name = posixpath.basename(path)
    return path[: len(path) - len(name)] + name[1 : -len(".tmp")]


def _commit(root: _Store, run_id: str, written: Sequence[str]) -> None:
    """Gives a run's files their final names, under a journal of them."""
    if not written:
        return
    journal = root.join(root.path, f"{_JOURNAL}{run_id}{_JOURNAL_END}")
    root.write_text(journal, "".join(f"{root.relative(_final_name(p))}\n" for p in written))
    for path in written:
        root.replace(path, _final_name(path))
    root.remove(journal)


def _remove_run(root: _Store, run_id: str, created: bool) -> None:
    """Removes what a failed run wrote: its hidden files and the empty
    folders (the dataset's own, where the run made it)."""
    prefix = f"{_TEMPORARY}{run_id}-"
    for folder, name in list(root.files()):
        if name.startswith(prefix) and name.endswith(_TEMPORARY_END):
            with contextlib.suppress(FileNotFoundError):
                root.remove(root.join(folder, name))
    root.remove_empty()
    if created and root.filesystem is None:
        with contextlib.suppress(OSError):
            os.rmdir(root.path)


def clean(dest: str | os.PathLike[str]) -> tuple[int, int]:
    """Removes what killed runs left in a dataset (a folder or a URL): their
    hidden files, the files of a run killed within its final renames (named
    by its journal), and the empty folders. Run it when no run is writing
    there.

    Returns the files and the folders removed.
    """
    root = _destination(dest)
    files = 0
    if not root.is_dir(root.path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), dest)
    for folder, name in list(root.files()):
        path = root.join(folder, name)
        at_top = os.path.normpath(folder) == os.path.normpath(root.path)
        if at_top and name.startswith(_JOURNAL) and name.endswith(_JOURNAL_END):
            for line in root.read_text(path).splitlines():
                renamed = root.join(root.path, line)
                if line and root.exists(renamed):
                    root.remove(renamed)
                    files += 1
        elif not (name.startswith(_TEMPORARY) and name.endswith(_TEMPORARY_END)):
            continue
        root.remove(path)
        files += 1
    return files, root.remove_empty()


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """SIGINT and SIGTERM ignored for a moment (the main thread only), so
    that a commit or a clean-up is not cut short."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    kept = {sig: signal.signal(sig, signal.SIG_IGN) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for sig, handler in kept.items():
            signal.signal(sig, handler)


def _inverse(order: Sequence[int]) -> list[int]:
    inverse = [0] * len(order)
    for position, index in enumerate(order):
        inverse[index] = position
    return inverse
