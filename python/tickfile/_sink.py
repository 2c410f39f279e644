"""The encoding sink: each partition's rows written as Parquet files of one
row group, on threads of their own, with the rows held bounded."""

from __future__ import annotations

import concurrent.futures
import itertools
from typing import TYPE_CHECKING, Any

import numpy as np

from ._partitions import _OPEN_FILES, _require_pyarrow
from ._runs import _TEMPORARY, _TEMPORARY_END
from ._store import _Store

if TYPE_CHECKING:
    import pyarrow

#: Rows in a full row group.
ROWS_PER_GROUP = 1 << 20
# Rows of a file at least, but for a partition's last: a smaller run's files
# are cut to give every encoder a share.
_LEAST_FILE_ROWS = 1 << 17


def file_rows(records: int | None, encoders: int) -> int:
    """The rows of a run's full files, for a run of about ``records`` rows
    (None: not known) on ``encoders`` threads: a row group's, or a share of
    the run for each encoder where that is less. A day added to an archive
    is a partition or two, which files of a row group's rows would leave to
    one or two encoders."""
    if records is None or encoders <= 1:
        return ROWS_PER_GROUP
    return min(ROWS_PER_GROUP, max(_LEAST_FILE_ROWS, -(-records // encoders)))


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
    as files of ``full_rows`` rows (a partition's last of fewer), on
    ``encoders`` threads (none for one: on the calling thread), with the rows
    held bounded by ``run_rows``."""

    def __init__(
        self,
        root: _Store,
        run_id: str,
        schema: pyarrow.Schema,
        options: dict[str, Any],
        encoders: int,
        run_rows: int,
        full_rows: int = ROWS_PER_GROUP,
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
        self._run_rows = run_rows
        self._full_rows = full_rows
        self._pool = (
            concurrent.futures.ThreadPoolExecutor(max_workers=encoders) if encoders > 1 else None
        )
        self._running: dict[concurrent.futures.Future[None], list[_Group]] = {}
        self._pending: dict[tuple[str, ...], _Partition] = {}
        self._numbers = itertools.count()
        self._groups = itertools.count()
        self._held = 0
        self.written: list[str] = []
        self.holds: dict[str, list[str]] = {}  # the file texts of each file's rows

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
            while part.rows >= self._full_rows:
                self._write(part, self._full_rows)
        self._reap(wait=False)
        while len(self._pending) > _OPEN_FILES:
            self._write_all(next(iter(self._pending)))
        while self._held > self._run_rows:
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
        # The encoders' memory from the C library's heap, not pyarrow's
        # default pool (mimalloc): what that kept of the files encoded before
        # was a tenth of a run's peak, at the same speed.
        pool = pa.system_memory_pool()
        # One dictionary a column for the file: the encoder writes the
        # indices as they are only while the dictionary stays the same.
        table = pa.concat_tables(tables, memory_pool=pool).unify_dictionaries(pool)
        with self._pq.ParquetWriter(
            path,
            self._schema,
            filesystem=self._root.filesystem,
            memory_pool=pool,
            **self._options,
        ) as out:
            out.write_table(table, row_group_size=ROWS_PER_GROUP)
        # The sources whose rows the file holds, for the dataset's manifest.
        # Counted with numpy, not pyarrow.compute: its import was a tenth of
        # a run that adds a day.
        held: set[str] = set()
        for chunk in table.column("file").chunks:
            texts = chunk.dictionary.to_pylist()
            if chunk.null_count:  # no file is without a name; read them one by one all the same
                held.update(text for text in chunk.to_pylist() if text is not None)
                continue
            indices = chunk.indices  # its buffer, not to_numpy(): that imports pandas
            width = indices.type.bit_width // 8
            found = np.frombuffer(
                indices.buffers()[1],
                dtype=f"<i{width}",
                count=len(indices),
                offset=indices.offset * width,
            )
            used = np.bincount(found, minlength=len(texts))
            held.update(texts[i] for i in np.flatnonzero(used))
        self.holds[path] = sorted(held)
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
