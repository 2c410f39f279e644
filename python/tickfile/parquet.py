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
import itertools
import os
import re
import threading
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from . import _delta, _manifest, _sources, _tickfile
from ._partitions import (
    PARTITION_KEYS,
    _Cutter,
    _partitioning,
    _pyarrow_installed,
    _record_batches,  # noqa: F401 (the Spark source sends the dataset's rows)
    arrow_schema,
)
from ._runs import (
    _commit,
    _final_name,
    _lock_run,
    _remove_run,
    _run_name,
    _signals_held,
    clean,
)
from ._sink import ROWS_PER_GROUP, _Sink, file_rows
from ._store import _destination
from ._tables import (
    CheckRow,
    CheckTable,
    DamagedFileError,
    LayoutError,
    PathLike,
    TickTable,
    _check_sources,
    _choice,
    _joined_checks,
    _read_sources,
    _rule,
    _texts,
    _threads,
    _warn_unknown_exchanges,
    exchange_of,
    read_many,
    symbol_of,
)
from ._zones import Zone, zone_of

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
    "use_dictionary": ["file", "exchange", "symbol", "path_date", "price", "volume"],
    "column_encoding": {
        "ordinal": "DELTA_BINARY_PACKED",
        "time": "DELTA_BINARY_PACKED",
        "timestamp": "DELTA_BINARY_PACKED",
    },
}

Progress = Callable[[Sequence[CheckRow], int], None]


def _groups(order: Sequence[int], sources: Sequence[_sources.Source]) -> Iterator[list[int]]:
    """Consecutive files (positions in ``sources``, in ``order``) of about
    _GROUP_BYTES together, one file at least."""
    group: list[int] = []
    size = 0
    for i in order:
        size += _sources.size_of(sources[i])
        group.append(i)
        if size >= _GROUP_BYTES:
            yield group
            group, size = [], 0
    if group:
        yield group


class DrawnRunId(str):
    """A run id drawn at random (a UUID's hex), as a caller that names its run
    before the run begins draws one: not looked for in the dataset, as a
    given one is."""

    def __new__(cls) -> DrawnRunId:
        return super().__new__(cls, uuid.uuid4().hex)


class RunChecks(CheckTable):
    """The checks of the files a run converted, in the order given, and what
    it left: ``unchanged`` (the paths the dataset held already, skipped),
    ``changed`` (held already but changed since, left as they were: ``mode=
    "replace"`` takes them), ``files_removed`` (the dataset's files the run
    replaced, with their rows of replaced or pruned sources, or all of them
    for ``overwrite``) and ``run_id``."""

    def __init__(
        self,
        checks: CheckTable,
        run_id: str,
        unchanged: list[Any],
        changed: list[Any],
        files_removed: int,
    ) -> None:
        super().__init__(
            checks._given, checks._names, checks._outcomes, checks._arrow, checks._zone
        )
        self.run_id = run_id
        self.unchanged = unchanged
        self.changed = changed
        self.files_removed = files_removed


class _Held:
    """What a dataset holds before a run: its manifest (None for a new one, or
    one written before manifests were kept) and its committed files."""

    def __init__(self, manifest: _manifest.Manifest | None, files: list[str]) -> None:
        self.manifest = manifest
        # The schema and partitioning of the files held, where any are (none
        # for a run that overwrites them).
        self.schema: str | None = None
        self.keys: list[str] | None = None
        self.files = files
        # Files no manifest describes: a run appending to them keeps none,
        # which would claim to know what the dataset holds.
        self.unknown = manifest is None and bool(files)

    def holding(self, texts: set[str]) -> list[str]:
        """The files holding rows of any of these sources (file texts)."""
        if not texts or self.manifest is None:
            return []
        return sorted(
            path for path, entry in self.manifest.files.items() if texts & set(entry.sources)
        )


def _relative(root: Any, path: str) -> str:
    """A path below the dataset's folder, relative to it, with '/' between folders."""
    return root.relative(path).replace(os.sep, "/")


def _schema_text(schema: pyarrow.Schema) -> str:
    return schema.to_string(show_field_metadata=False, show_schema_metadata=False)


def _held(root: Any, mode: str) -> _Held:
    """The dataset's manifest and files, read once, for a run in ``mode``;
    DatasetError for one whose files no manifest describes, but to append
    to or overwrite."""
    where = _shown_dest(root)
    manifest_path = root.join(root.path, _manifest.MANIFEST)
    manifest = None
    if root.is_dir(root.path) and root.exists(manifest_path):
        try:
            manifest = _manifest.loads(root.read_text(manifest_path), manifest_path)
        except _manifest.DatasetError as error:
            # A run that overwrites needs nothing of it: the way out.
            if mode != "overwrite":
                raise _manifest.DatasetError(
                    f"{error}: --mode overwrite writes the dataset anew"
                ) from None
    # Every committed file, whichever run wrote it: an overwrite leaves none,
    # and without a manifest they tell a dataset of older runs. With one, and
    # no overwrite, the manifest says what is held: no listing of the dataset.
    if manifest is not None and mode != "overwrite":
        files = sorted(manifest.files)
    else:
        files = sorted(
            _relative(root, root.join(folder, name))
            for folder, name in (root.files() if root.is_dir(root.path) else ())
            if name.startswith("part-") and name.endswith(".parquet")
        )
    if mode == "overwrite":
        return _Held(manifest, files)
    if manifest is None and files and mode != "append":
        raise _manifest.DatasetError(
            f"{where}: holds files of runs that kept no manifest, so which sources they"
            " hold cannot be told: --mode append adds to them as before, --mode overwrite"
            " writes the dataset anew"
        )
    held = _Held(manifest, files)
    if manifest is not None:
        held.schema, held.keys = manifest.schema, list(manifest.partitioning)
    elif files:
        import pyarrow.parquet as pq

        held.schema = _schema_text(
            pq.read_schema(root.join(root.path, files[0]), filesystem=root.filesystem)
        )
    return held


# The zone a dataset's timestamps are labeled with, in its schema's text.
_ZONE_LABEL = re.compile(r"^timestamp: timestamp\[us, tz=([^\]]+)\]", re.MULTILINE)


def _refuse_other_schema(
    root: Any, held: _Held, schema: str | None, zone: str, keys: Sequence[str]
) -> None:
    """DatasetError where the dataset holds files of another schema (of
    another zone's label, where ``schema`` is None) or partitioning than the
    run's (a run that overwrites holds none)."""
    if held.schema is None:
        return
    labeled = _ZONE_LABEL.search(held.schema)
    same_label = labeled is not None and labeled.group(1) == zone
    other = not same_label if schema is None else held.schema != schema
    if other or held.keys not in (None, list(keys)):
        raise _manifest.DatasetError(
            f"{_shown_dest(root)}: its files have other columns or partitions than this run's"
            " (a dataset keeps one schema): --mode overwrite writes it anew with this run's"
        )


def _shown_dest(root: Any) -> str:
    return root.path


def _kept_rows(
    root: Any, path: str, schema: pyarrow.Schema, dropped: set[str]
) -> list[tuple[tuple[str, ...], pyarrow.Table]]:
    """A file's rows but those of the sources dropped, as the piece of its
    partition folder."""
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    table = pq.read_table(root.join(root.path, path), filesystem=root.filesystem)
    table = table.filter(pc.invert(pc.is_in(table.column("file"), _texts(sorted(dropped)))))
    if table.num_rows == 0:
        return []
    folders = tuple(path.split("/")[:-1])
    return [(folders, table.select(schema.names).cast(schema))]


def _commit_run(
    root: Any, run_id: str, written: Sequence[str], removed: Sequence[str], manifest: str | None
) -> None:
    """Commits a run under its journal: its files take their names, the
    manifest its new text (staged first, where there is one), and the files it
    replaced go. Killed before the manifest stands, clean() takes the run's
    files back; after, it removes the files the manifest no longer lists."""
    if manifest is None:
        _commit(root, run_id, written)
        return
    target = root.join(root.path, _manifest.MANIFEST)
    staged = root.join(root.path, f"{_manifest.MANIFEST}.{run_id}.tmp")
    root.write_text(staged, manifest)

    def finish() -> None:
        for path in removed:
            with contextlib.suppress(FileNotFoundError):
                root.remove(root.join(root.path, path))

    _commit(root, run_id, written, lambda: root.replace(staged, target), finish)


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
    timezone: Any = None,
    utc_offset: float | None = None,
    run_id: str | None = None,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    layout: str | None = None,
    exchanges: Mapping[str, str] | None = None,
    mode: Literal["new", "replace", "append", "overwrite"] = "new",
    prune_missing: bool = False,
    wait: float | None = None,
    format: Literal["parquet", "delta"] = "parquet",
) -> RunChecks:
    """Writes tick files to a partitioned Parquet dataset under ``dest``.

    Columns (:func:`arrow_schema`): ``file`` (the path as
    :func:`tickfile.name_text` writes it), ``exchange`` and ``symbol``
    (:func:`tickfile.path_keys` by ``layout`` and ``exchanges``; a path that
    does not fit the layout raises :class:`~tickfile.LayoutError` before
    anything is written), all three dictionary-encoded; ``path_date``
    (the date the path names, or null), ``ordinal``, ``time``, ``timestamp``
    (the instant, ``timestamp[us, tz="Asia/Shanghai"]``: labeled with the
    zone of ``timezone`` or ``utc_offset``, as :func:`tickfile.read` takes
    them; a dataset keeps one, and a run given neither takes the dataset's),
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
    ``"lz4"``, ``"brotli"`` or None). A run of fewer records than that for
    each encoder (a day added to an archive) cuts its files to a share of
    the run for each, down to 131 072 rows, so that all of them encode at
    once.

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

    What a run takes is ``mode``'s, by the dataset's manifest (a hidden
    ``.tickfile-manifest.json`` of its schema, the sources converted with
    their sizes, modification times and digests, and its files, committed
    with each run): ``"new"`` converts the files the dataset does not hold
    and skips those it holds unchanged, leaving those changed since (the
    result's ``changed``); ``"replace"`` also writes a changed file's rows
    anew in place of its old ones (a file only touched, its digest the same,
    is not read again), and with ``prune_missing`` removes the rows of files
    gone; ``"append"`` converts every file given; ``"overwrite"`` makes the
    dataset exactly the files given. A dataset of another schema, or one
    written before manifests were kept under ``"new"`` or ``"replace"``,
    raises a ``ValueError`` (``DatasetError``) pointing to ``"append"`` or
    ``"overwrite"``. ``format="delta"`` writes a Delta Lake table instead
    (deltalake), each run one commit of its log.

    A run never replaces a file of another run's:
    file names are of the run's id, a fresh UUID for every call unless
    ``run_id`` gives one (``part-<run>-<n>-<i>.parquet``: ``n`` numbers the
    partitions the run wrote to, ``i`` a partition's files in the order of
    their rows), so names never meet those of another run. A ``run_id``
    given that names a file in the dataset already (committed or hidden) is
    refused with :class:`ValueError` before anything is written.

    ``dest`` is a folder or a URL (``s3://bucket/dataset``, any filesystem
    pyarrow or fsspec resolves: credentials from the environment). A run is
    atomic: its files are written under names every reader skips
    (``.part-<run>-<n>-<i>.parquet.tmp``: hidden, and no ``.parquet`` for
    globs) and take their final names only once all were written and closed.
    On any failure, and on an interrupt (``KeyboardInterrupt``, which the
    command raises for SIGTERM too), what the run wrote is removed and the
    error raised: the dataset is as before. A run killed outright leaves
    only such hidden files (and, if killed within the final renames, a
    journal naming the renamed ones): :func:`clean` removes them. A rename
    that fails undoes those made before it; where one cannot be undone, the
    rename's error is raised all the same, its ``tickfile_left`` telling how
    many of the run's files stayed visible (the journal stays, for
    :func:`clean`). Nothing is written through a symbolic link below
    ``dest`` (a partition folder that is one is refused, naming it);
    ``dest`` itself may be one, and is followed.

    One writer at a time: a run holds the dataset's lock (a hidden
    ``.tickfile.lock`` at its top) from before it reads the dataset to the
    end of its commit, and so does :func:`clean`. Another writer's run
    raises :class:`BlockingIOError` naming the holder at once, or after
    waiting up to ``wait`` seconds for it. Locally the lock is ``flock``'s,
    let go of however the holder ends; on S3 it is an object created only
    where none is, whose lease (60 s) its holder renews: one a killed run
    left is taken over once the lease ran out.

    ``damaged``: ``"skip"`` leaves damaged and unreadable files out,
    ``"keep"`` writes the whole records of damaged files; ``"raise"`` stops
    at the first file, in the order read, that is damaged or unreadable:
    every file before it is written, nothing of it or after it, and its
    :class:`~tickfile.DamagedFileError` or :class:`OSError` is raised once
    the dataset's files are closed.

    ``progress``, if given, is called after each group is handed to the
    writer with the group's check rows and the number of records taken from
    it (for a progress bar). Returns the checks of the files converted, with
    ``unchanged``, ``changed``, ``files_removed`` and ``run_id``
    (:class:`RunChecks`).
    """
    _pyarrow_installed()

    keys = _partitioning(partitioning)
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    _choice("mode", mode, _manifest.MODES)
    zone = zone_of(timezone, utc_offset)
    workers = _threads(threads)
    rule = _rule(layout, exchanges)
    given = _sources.sources_of(paths, filesystem=filesystem, pattern=pattern)
    names = [source.name for source in given]
    found_keys = rule.keys(names)
    for source, found in zip(given, found_keys):
        if found is None:
            raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
    symbols_given = [found[2] for found in found_keys]
    _warn_unknown_exchanges(names, [found[1] for found in found_keys], symbols_given, rule)
    # The path keys, some 300 bytes a file: not held through the run.
    del names, found_keys
    if _choice("format", format, ("parquet", "delta")) == "delta":
        delta_run = uuid.uuid4().hex if run_id is None else _run_name(run_id)
        # Under the dataset's lock, as a plain dataset's runs: Delta lets two
        # writers that append at once both commit, which would add a source twice.
        lock = _lock_run(_destination(dest), delta_run, wait, True)
        try:
            return _write_delta(
                given,
                symbols_given,
                os.fsdecode(os.fspath(dest)),
                keys=keys,
                mode=mode,
                prune_missing=prune_missing,
                damaged=damaged,
                threads=workers,
                zone=zone,
                rule=rule,
                progress=progress,
                run_id=delta_run,
            )
        except BaseException:
            lock.release(failed=True)
            raise
        finally:
            lock.release()
    root = _destination(dest)
    # A drawn id meets no other run's: only one given is looked for in DEST.
    fresh = run_id is None or isinstance(run_id, DrawnRunId)
    run_id = uuid.uuid4().hex if run_id is None else _run_name(str(run_id))
    cores = workers or _tickfile.available_cores()
    options = {"compression": compression, "write_statistics": True, **_ENCODINGS}
    encoders = 1 if workers == 1 else min(_ENCODERS, cores)
    # One writer at a time, from before the dataset is read to the commit.
    lock = _lock_run(root, run_id, wait, fresh)
    try:
        # Without the cycle collector's passes over the objects of every
        # source (none in a cycle): they were a tenth of a run that adds a day.
        with _sources._without_cycle_collection():
            # The sources' statuses decide what a run takes where the manifest is
            # asked; else they are for the manifest alone. Had on a thread of
            # their own, while the manifest is read, or the files.
            statuses_ahead = _StatusesAhead(given)
            held = _held(root, mode)
            labeled = None if held.schema is None else _ZONE_LABEL.search(held.schema)
            if timezone is None and utc_offset is None and labeled:
                # A dataset of runs labeled otherwise (an offset, as "+08:00")
                # goes on in its zone unless the run names one.
                zone = zone_of(labeled.group(1))
            # The zone and partitions first, without pyarrow: all a run that
            # has nothing to write can differ in; the columns once it has.
            _refuse_other_schema(root, held, None, zone.name, keys)
            decides = held.manifest is not None and mode in ("new", "replace")
            statuses = statuses_ahead.result() if decides else [None] * len(given)
            planned = _manifest.plan(held.manifest, given, statuses, mode, prune_missing)
            removed = held.files if planned.remove_all else held.holding(planned.dropped)
    except BaseException:
        lock.release(failed=True)
        raise
    if held.manifest is not None and not (
        planned.convert or removed or planned.forgotten or planned.touched
    ):
        # Nothing to write, remove or bring up to date: the dataset stays as
        # it is, with no run committed (the same command twice leaves it as
        # after once).
        lock.release()
        return RunChecks(
            _check_sources([], 1, zone),
            run_id,
            [given[i].given for i in planned.unchanged],
            [given[i].given for i in planned.changed],
            0,
        )
    sources = [given[i] for i in planned.convert]
    sizes = [source.size for source in sources]
    expected = None if None in sizes else sum(map(_tickfile.records_present, sizes))
    symbols = [symbols_given[i] for i in planned.convert]
    # Folder, then symbol: archives keep a folder per day, and few
    # partitions then fill at once.
    order = sorted(
        range(len(sources)), key=lambda i: (os.path.dirname(sources[i].name), symbols[i])
    )
    parts: list[CheckTable] = []
    failure: list[Exception] = []
    kept: list[int] = []  # positions in sources of the files whose rows were taken
    digests: dict[int, str | None] = {}
    readers = min(_READERS, cores)
    read_threads = 1 if workers == 1 else max(1, cores // readers)
    cutters = threading.local()  # a cutter a thread, for its scratch arrays
    # The first groups are read while pyarrow is imported: a tenth of a run
    # that adds a day. They are cut once it is.
    arrow_ready = threading.Event()

    def read(group: list[int]) -> tuple[TickTable, int | None, int, list[Any], list[int]]:
        """A group read (positions in sources), the first file not ok under
        damaged="raise", the rows taken and their pieces, and the positions
        of the files whose rows they are."""
        table = _read_sources(
            [sources[i] for i in group],
            read_threads,
            "keep" if damaged == "keep" else "skip",
            zone,
            rule,
            warn=False,  # the listing warned
            digest=True,  # for the manifest's checksums
        )
        rows = len(table)
        bad = None
        taken = [group[i] for i in table._kept]
        if damaged == "raise":
            bad = next((i for i, row in enumerate(table.checks) if row.status != "ok"), None)
            if bad is not None:
                # The ok files before it were all kept, in order.
                rows = int(np.searchsorted(table.file, bad))
                taken = group[:bad]
        # The bytes' digest, for telling a changed file from a touched one later.
        outcomes = table.checks._outcomes
        for j, i in enumerate(group):
            digests[i] = outcomes[j].digest or None
        arrow_ready.wait()
        if not hasattr(cutters, "cutter"):
            cutters.cutter = _Cutter(keys)
        return table, bad, rows, cutters.cutter.cut(table, rows), taken

    def groups() -> Iterator[Any]:
        """The groups read, in order, after a None once the first are on their way."""
        chosen = _groups(order, sources)
        if workers == 1:
            yield None  # nothing read ahead
            yield from map(read, chosen)
            return
        # Groups read and cut ahead on threads of their own (the reader and
        # Arrow let go of the GIL) while the last is handed over; taken in
        # order.
        with concurrent.futures.ThreadPoolExecutor(max_workers=readers) as pool:
            remaining = iter(chosen)
            try:
                ahead = collections.deque(
                    pool.submit(read, group) for group in itertools.islice(remaining, readers)
                )
                yield None  # the first groups on their way
                for group in remaining:
                    ahead.append(pool.submit(read, group))
                    yield ahead.popleft().result()
                while ahead:
                    yield ahead.popleft().result()
            finally:
                # The pool waits for its reads as it closes: none waits for
                # pyarrow in a run that ends before it is had.
                arrow_ready.set()

    feed = groups()
    try:
        next(feed)
        schema = arrow_schema(timezone=zone.name)
        if "date" in keys:
            schema = schema.remove(schema.get_field_index("date"))
        _refuse_other_schema(root, held, _schema_text(schema), zone.name, keys)
        # The options checked here: a compression pyarrow has not must not
        # leave the lock held.
        sink = _Sink(
            root, run_id, schema, options, encoders, _RUN_ROWS, file_rows(expected, encoders)
        )
    except BaseException:
        feed.close()  # its reads let go of as it closes
        lock.release(failed=True)
        raise
    arrow_ready.set()
    try:
        # What stays of the files that hold rows replaced or pruned, written
        # again in their partitions.
        if not planned.remove_all:
            for path in removed:
                pieces = _kept_rows(root, path, schema, planned.dropped)
                sink.add(pieces, sum(piece.num_rows for _, piece in pieces))
        records = 0
        for table, bad, rows, pieces, taken in feed:
            checks: Sequence[CheckRow] = table.checks
            if bad is not None:
                failure.append(_error_of(checks[bad]))
                checks = checks[:bad]
            else:
                parts.append(table.checks)
            kept.extend(taken)
            records += rows
            sink.add(pieces, len(table))
            del table, pieces
            if progress is not None:
                progress(list(checks), rows)
            if failure:
                break  # ends the writing cleanly; raised once the files are closed
        feed.close()
        if not decides:
            statuses = statuses_ahead.result()
        after = _manifest.updated(
            held.manifest,
            _schema_text(schema),
            keys,
            run_id,
            mode,
            sources,
            [statuses[i] for i in planned.convert],
            kept,
            digests,
            removed,
            planned.forgotten,
            records,
            [statuses[i] for i in planned.touched],
        )
        kept_unknown = held.unknown and mode == "append"
        # The sources' text while the last files are encoded: after them, it
        # was a tenth of a run that adds a day.
        sources_text = None if kept_unknown else after.sources_text()
        sink.close()
        after.add_files(
            run_id,
            {_relative(root, _final_name(path)): sink.holds[path] for path in sink.written},
        )
        lock.check()
        with _signals_held():
            _commit_run(
                root,
                run_id,
                sink.written,
                removed,
                None if sources_text is None else after.dumps(sources_text),
            )
    except BaseException:
        feed.close()
        sink.shutdown()
        with _signals_held():
            _remove_run(root, run_id, lock)
        raise
    finally:
        lock.release()
    if failure:
        raise failure[0]
    checks = _joined_checks(parts, _inverse(order), zone)
    return RunChecks(
        checks,
        run_id,
        [given[i].given for i in planned.unchanged],
        [given[i].given for i in planned.changed],
        len(removed),
    )


def _write_delta(
    given: Sequence[_sources.Source],
    symbols: Sequence[str],
    uri: str,
    *,
    keys: Sequence[str],
    mode: str,
    prune_missing: bool,
    damaged: str,
    threads: int,
    zone: Zone,
    rule: Any,
    progress: Progress | None,
    run_id: str,
) -> RunChecks:
    """:func:`write_parquet` to a Delta table: the run one commit of its log."""
    columns = _delta.schema(zone.name)
    schema_text = _schema_text(columns)
    held, foreign = _delta.held(uri, None)
    where = uri
    if mode in ("new", "replace") and foreign:
        raise _manifest.DatasetError(
            f"{where}: holds commits of other writers, so which sources it holds cannot be"
            " told: --mode append adds to it, --mode overwrite writes it anew"
        )
    if (
        held is not None
        and mode != "overwrite"
        and (held.schema != schema_text or list(held.partitioning) != list(keys))
    ):
        raise _manifest.DatasetError(
            f"{where}: its columns or partitions are not this run's (a table keeps one"
            " schema): --mode overwrite writes it anew with this run's"
        )
    statuses = _manifest.statuses_of(given)
    planned = _manifest.plan(held, given, statuses, mode, prune_missing)
    sources = [given[i] for i in planned.convert]
    order = sorted(
        range(len(sources)),
        key=lambda i: (os.path.dirname(sources[i].name), symbols[planned.convert[i]]),
    )
    converted = [statuses[i] for i in planned.convert]

    def record(taken: list[int], digests: dict[int, str | None]) -> dict[str, Any]:
        after = _manifest.updated(
            None, schema_text, keys, run_id, mode, sources, converted, taken, digests, (), (), 0
        )
        return {
            "id": run_id,
            "mode": mode,
            "schema": schema_text,
            "partitioning": list(keys),
            "added": [vars(entry) for entry in after.sources.values()],
            "forgotten": sorted(planned.forgotten),
        }

    checks = _delta.write(
        uri,
        None,
        sources,
        order,
        lambda chosen: _groups(chosen, sources),
        keys=keys,
        mode=mode,
        dropped=planned.dropped,
        record=record,
        read_threads=threads,
        damaged=damaged,
        zone=zone,
        rule=rule,
        progress=progress,
    )
    return RunChecks(
        checks,
        run_id,
        [given[i].given for i in planned.unchanged],
        [given[i].given for i in planned.changed],
        0,
    )


class _StatusesAhead:
    """The sources' statuses (:func:`_manifest.statuses_of`), had on a thread
    of their own: the status queries let go of the GIL."""

    def __init__(self, sources: Sequence[_sources.Source]) -> None:
        self._found: list[Any] = []
        self._failure: list[BaseException] = []
        self._thread = threading.Thread(target=self._run, args=(sources,), daemon=True)
        self._thread.start()

    def _run(self, sources: Sequence[_sources.Source]) -> None:
        try:
            self._found = _manifest.statuses_of(sources)
        except BaseException as error:  # raised on the calling thread
            self._failure.append(error)

    def result(self) -> list[Any]:
        self._thread.join()
        if self._failure:
            raise self._failure[0]
        return self._found


def _inverse(order: Sequence[int]) -> list[int]:
    inverse = [0] * len(order)
    for position, index in enumerate(order):
        inverse[index] = position
    return inverse
