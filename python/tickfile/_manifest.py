"""What a dataset holds: its manifest, and which sources a run takes.

The manifest is a hidden file at the dataset's top (readers skip names that
start with a dot), committed with each run's files. It records the
dataset's schema and partitioning, each source converted (its path as
given and resolved, its size, modification time and the digest of its bytes, the text its
rows carry in ``file``, its run) and each Parquet file (its run, and the
sources whose rows it holds), so that a run converts only what is new, or
replaces a source's rows, or the whole dataset.
"""

from __future__ import annotations

import array
import base64
import datetime
import json
import os
import sys
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from . import _sources, _tables, _tickfile
from ._zones import fixed_zone

#: The manifest's name at the dataset's top.
MANIFEST = ".tickfile-manifest.json"
_FORMAT = "tickfile-dataset"
_VERSION = 3

#: What a run does with the sources it is given and the dataset's rows.
MODES = ("new", "replace", "append", "overwrite")


class DatasetError(ValueError):
    """A dataset cannot take a run as asked: written before manifests were
    kept, of another schema, or a manifest that cannot be read."""


@dataclass
class SourceEntry:
    """A source the dataset holds the rows of."""

    resolved: str
    given: str
    file: str  # the text its rows carry in the file column
    size: int
    mtime_ns: int
    checksum: str | None
    run: str


# A source's fields, in the order of the manifest's columns.
_SOURCE_FIELDS = ("resolved", "given", "file", "size", "mtime_ns", "checksum", "run")

# A text column's values are kept as one text, joined by this: a list of a
# million paths took seconds to read and to write as JSON's strings, one text
# a tenth of it. A column whose values hold it is kept as a list.
_JOIN = "\n"

# The source fields kept as texts, and as numbers.
_TEXT_FIELDS = ("resolved", "given", "file", "checksum")
_NUMBER_FIELDS = ("size", "mtime_ns")


def _packed(values: list[Any]) -> str | None:
    """The values as one text, where none holds the joint (None for a
    missing checksum, as the empty text)."""
    text = _JOIN.join(["" if value is None else value for value in values])
    return text if text.count(_JOIN) == max(len(values) - 1, 0) else None


def _numbers_packed(values: list[int]) -> str | list[int]:
    """Numbers as the base64 text of their little-endian 64-bit integers:
    as JSON's numbers they were a third of the manifest's writing. A list
    where one does not fit."""
    try:
        found = array.array("q", values)
    except OverflowError:
        return values
    if sys.byteorder != "little":
        found.byteswap()
    return base64.b64encode(found.tobytes()).decode("ascii")


def _numbers_unpacked(text: str, count: int) -> list[int]:
    found = array.array("q")
    found.frombytes(base64.b64decode(text, validate=True))
    if len(found) != count:
        raise ValueError("numbers of sources of another count")
    if sys.byteorder != "little":
        found.byteswap()
    return found.tolist()


def _unpacked(text: str, count: int) -> list[str]:
    return text.split(_JOIN) if count else []


def _given_kept(given: Sequence[str], files: Sequence[str]) -> list[str]:
    """The paths as given, as the manifest keeps them: the empty text for
    one that is its file text (a path listed in a folder), a third of the
    manifest's bytes."""
    return ["" if path == file else path for path, file in zip(given, files)]


def _runs_of(values: Sequence[str]) -> list[list[Any]]:
    """A column of run ids as its runs of one id: [id, count] each."""
    found: list[list[Any]] = []
    for run in values:
        if found and found[-1][0] == run:
            found[-1][1] += 1
        else:
            found.append([run, 1])
    return found


class FileEntry:
    """A Parquet file of the dataset: its run, and the sources (their rows'
    file texts) whose rows it holds."""

    __slots__ = ("_sources", "run")

    def __init__(self, run: str, sources: list[str] | str) -> None:
        self.run = run
        self._sources = sources  # a list, or one text of them all

    @property
    def sources(self) -> list[str]:
        if isinstance(self._sources, str):
            self._sources = self._sources.split(_JOIN) if self._sources else []
        return self._sources

    def record(self) -> dict[str, Any]:
        """The entry as the manifest keeps it."""
        packed = _packed(self._sources) if isinstance(self._sources, list) else None
        # A list where a text holds the joint.
        return {"run": self.run, "sources": self._sources if packed is None else packed}


class Manifest:
    """A dataset's schema and partitioning, the sources it holds (by their
    resolved paths), its files and its runs.

    The sources are kept as the manifest's columns, a column a field: a text
    column as one text until a run asks for its values, the runs as runs of
    one id. Entries are made only where asked for: a run over an unchanged
    archive of thousands of files looks up each one's size and time alone,
    and a run that adds a day adds to the texts it read.
    """

    def __init__(
        self,
        schema: str,
        partitioning: list[str],
        sources: dict[str, SourceEntry] | None = None,
        files: dict[str, FileEntry] | None = None,
        runs: list[dict[str, Any]] | None = None,
        *,
        columns: dict[str, Any] | None = None,
        count: int = 0,
    ) -> None:
        self.schema = schema
        self.partitioning = partitioning
        self.files = {} if files is None else files
        self.runs = [] if runs is None else runs
        self._entries = sources if sources is not None or columns is not None else {}
        # Each text field a list or one text; "run" as its runs of one id.
        self._columns = columns
        self._values: dict[str, list[Any]] = {}  # those of the texts and runs, once asked
        self._count = count
        self._rows: dict[str, int] | None = None

    def __len__(self) -> int:
        return len(self._entries) if self._entries is not None else self._count

    @property
    def sources(self) -> dict[str, SourceEntry]:
        if self._entries is None:
            self._entries = {
                entry.resolved: entry
                for entry in map(SourceEntry, *(self.column(name) for name in _SOURCE_FIELDS))
            }
            self._columns, self._values, self._rows = None, {}, None
        return self._entries

    def column(self, name: str) -> list[Any]:
        """A source field's values, in the manifest's order (its own list)."""
        if self._entries is not None:
            return [getattr(entry, name) for entry in self._entries.values()]
        assert self._columns is not None
        found = self._values.get(name)
        if found is not None:
            return found
        values = self._columns[name]
        if name == "run":
            found = [run for run, count in values for _ in range(count)]
        elif name == "given":
            kept = _unpacked(values, self._count) if isinstance(values, str) else values
            found = [path or file for path, file in zip(kept, self.column("file"))]
        elif isinstance(values, str):
            found = _unpacked(values, self._count)
            if name == "checksum":
                found = [value or None for value in found]
        else:
            return values
        self._values[name] = found
        return found

    def _packed_columns(self) -> dict[str, Any]:
        """The columns as the manifest keeps them (lists or texts, the runs
        as runs), shared, not copied."""
        if self._entries is not None:
            columns: dict[str, Any] = {name: self.column(name) for name in _SOURCE_FIELDS}
            columns["given"] = _given_kept(columns["given"], columns["file"])
            columns["run"] = _runs_of(columns["run"])
            return columns
        assert self._columns is not None
        return dict(self._columns)

    def rows(self, resolved: Sequence[str | None]) -> list[int | None]:
        """The row of each source the dataset holds (None where it holds
        none, or for a resolved path of None), as :meth:`column` orders them."""
        if self._rows is None:
            paths = self.column("resolved")
            self._rows = dict(zip(paths, range(len(paths))))
        get = self._rows.get
        return [None if path is None else get(path) for path in resolved]

    def add_files(self, run: str, written: dict[str, list[str]]) -> None:
        """A run's files, each with the file texts of the sources whose rows it holds."""
        for path, texts in written.items():
            self.files[path] = FileEntry(run, sorted(texts))

    def sources_text(self) -> str:
        """The sources' part of :meth:`dumps`: most of it, to be had apart
        (while a run's last files are encoded)."""
        columns = self._packed_columns()
        for name in _TEXT_FIELDS:
            if isinstance(columns[name], list):
                packed = _packed(columns[name])
                if packed is not None:
                    columns[name] = packed
        for name in _NUMBER_FIELDS:
            columns[name] = _numbers_packed(columns[name])
        return _json({"count": len(self), **columns})

    def dumps(self, sources: str | None = None) -> str:
        """The manifest's text; ``sources`` its sources' text, if had already."""
        head = _json(
            {
                "format": _FORMAT,
                "version": _VERSION,
                "schema": self.schema,
                "partitioning": self.partitioning,
            }
        )
        files = _json({path: entry.record() for path, entry in sorted(self.files.items())})
        found = self.sources_text() if sources is None else sources
        return f'{head[:-1]},"sources":{found},"files":{files},"runs":{_json(self.runs)}}}'


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def loads(text: str, where: str) -> Manifest:
    """A manifest from its text; DatasetError naming ``where`` if it is not one."""
    try:
        data = json.loads(text)
        version = data.get("version")
        if data.get("format") != _FORMAT or version not in (1, 2, _VERSION):
            raise ValueError("not a manifest of this version")
        found = data["sources"]
        if version == 1:  # a source an object
            found = {name: [source[name] for source in found] for name in _SOURCE_FIELDS}
        if version < 3:  # a list a field
            count = len(found["resolved"])
            columns = {name: list(found[name]) for name in _SOURCE_FIELDS}
            columns["given"] = _given_kept(columns["given"], columns["file"])
            columns["run"] = _runs_of(columns["run"])
        else:
            count = found["count"]
            columns = {name: found[name] for name in _SOURCE_FIELDS}
            if sum(n for _, n in columns["run"]) != count:
                raise ValueError("runs of sources of another count")
        for name in _SOURCE_FIELDS:
            values = columns[name]
            if name == "run":
                continue
            if name in _NUMBER_FIELDS and isinstance(values, str):
                columns[name] = _numbers_unpacked(values, count)
            elif isinstance(values, str):
                if values.count(_JOIN) != max(count - 1, 0):
                    raise ValueError(f"a text of {name} of another count")
            elif not isinstance(values, list) or len(values) != count:
                raise ValueError("source fields of different lengths")
        files = {}
        for path, entry in data["files"].items():
            if not isinstance(entry["sources"], (str, list)):
                raise ValueError("a file's sources neither a list nor a text")
            files[path] = FileEntry(entry["run"], entry["sources"])
        return Manifest(
            schema=data["schema"],
            partitioning=list(data["partitioning"]),
            files=files,
            runs=list(data["runs"]),
            columns=columns,
            count=count,
        )
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise DatasetError(f"{where}: not a dataset manifest that can be read ({error})") from None


class Status(NamedTuple):
    """A source's identity and state, as the listing and a status query give
    them: where it resolves to, its size and modification time."""

    resolved: str
    size: int
    mtime_ns: int


def statuses_of(sources: Sequence[_sources.Source]) -> list[Status | None]:
    """Each source's status; None for one that cannot be had (it is read,
    and reported, as any file that cannot be)."""
    found: list[Status | None] = []
    remote: dict[int, list[int]] = {}
    # The listing's, where it had them (its size and time at once); else
    # the status queries on C++ threads, all at once.
    local = [
        source.name
        for source in sources
        if source.filesystem is None and (source.size is None or source.mtime_ns is None)
    ]
    queried = iter(_tickfile.file_statuses(local, 0) if local else ())
    folders: dict[bytes, bytes] = {}
    encoding = sys.getfilesystemencoding()
    # tuple.__new__: a NamedTuple's own constructor costs as much as the query.
    new, append = tuple.__new__, found.append
    for source in sources:
        if source.filesystem is not None:
            remote.setdefault(id(source.filesystem), []).append(len(found))
            append(None)
            continue
        if source.size is not None and source.mtime_ns is not None:
            size, error, modified = source.size, 0, source.mtime_ns
        else:
            size, _, _, error, modified = next(queried)
        if error:
            append(None)
            continue
        # rpartition and a join of bytes, not os.path's: a tenth of a run
        # over an unchanged archive went to them.
        folder, _, name = source.name.rpartition(b"/")
        if not folder and source.name.startswith(b"/"):
            folder = b"/"
        # A folder resolved once for all its files: a realpath a file took
        # more than half of a run over an unchanged archive.
        real = folders.get(folder)
        if real is None:
            real = os.path.realpath(folder)
            real = folders[folder] = real if real.endswith(b"/") else real + b"/"
        append(new(Status, ((real + name).decode(encoding, "surrogateescape"), size, modified)))
    for indices in remote.values():
        filesystem = sources[indices[0]].filesystem
        infos = filesystem.get_file_info([sources[i].path for i in indices])
        for i, info in zip(indices, infos):
            if info.type.name == "File":
                mtime = info.mtime_ns if info.mtime_ns is not None else 0
                found[i] = Status(os.fsdecode(sources[i].name), info.size or 0, mtime)
    return found


def checksums(sources: Sequence[_sources.Source]) -> list[str | None]:
    """The digests of the sources' bytes (the header and the records a read
    takes, as a conversion records them), walked by the reader's checks;
    None for one that cannot be read."""
    if not sources:
        return []
    buffers, errors = _sources.fetch(sources)
    outcomes, _, _ = _tickfile.check_files(
        [source.name for source in sources],
        buffers,
        errors,
        0,
        fixed_zone(0).clock,
        _tables._rule(),
    )
    return [outcome.digest or None for outcome in outcomes]


@dataclass
class Plan:
    """What a run does: the sources it converts (indices into those given),
    those it skips as unchanged, those it leaves because they changed (for
    ``replace``), and the rows it removes: of the sources (their rows' file
    texts) it replaces or prunes, from the files that hold them, and every
    file where it overwrites."""

    convert: list[int]
    unchanged: list[int] = field(default_factory=list)
    changed: list[int] = field(default_factory=list)
    dropped: set[str] = field(default_factory=set)  # file texts whose rows go
    forgotten: set[str] = field(default_factory=set)  # resolved sources the manifest loses
    touched: list[int] = field(default_factory=list)  # unchanged, of another size or time
    remove_all: bool = False


def plan(
    manifest: Manifest | None,
    sources: Sequence[_sources.Source],
    statuses: Sequence[Status | None],
    mode: str,
    prune_missing: bool,
) -> Plan:
    """Which sources a run converts and which rows it removes, by ``mode``."""
    if mode == "overwrite":
        return Plan(list(range(len(sources))), remove_all=True)
    if mode == "append" or manifest is None:
        return Plan(list(range(len(sources))))
    result = Plan([])
    suspects = []
    rows = manifest.rows([None if status is None else status.resolved for status in statuses])
    size, mtime = manifest.column("size"), manifest.column("mtime_ns")
    for i, (status, row) in enumerate(zip(statuses, rows)):
        if row is None or status is None:
            result.convert.append(i)
        elif size[row] == status.size and mtime[row] == status.mtime_ns:
            result.unchanged.append(i)
        elif mode == "new":
            result.changed.append(i)
        else:
            suspects.append((i, status.resolved, row))
    # A changed size or time is confirmed by the bytes: a file touched, or
    # copied again, is not converted again.
    if suspects:
        checksum, file = manifest.column("checksum"), manifest.column("file")
    found = checksums([sources[i] for i, _, _ in suspects])
    for (i, resolved, row), digest in zip(suspects, found):
        if digest is not None and digest == checksum[row]:
            result.unchanged.append(i)
            result.touched.append(i)
        else:
            result.convert.append(i)
            result.dropped.add(file[row])
            result.forgotten.add(resolved)
    if prune_missing and mode == "replace":
        given = {status.resolved for status in statuses if status is not None}
        for resolved, file in zip(manifest.column("resolved"), manifest.column("file")):
            if resolved not in given and not _exists(resolved):
                result.dropped.add(file)
                result.forgotten.add(resolved)
    result.convert.sort()
    result.unchanged.sort()
    return result


def _extended(name: str, values: Any, more: list[Any], count: int) -> Any:
    """A column (a list, one text, or the runs) of ``count`` values, with more."""
    if not more:
        return values
    if name == "run":
        if values and values[-1][0] == more[0][0]:
            return [*values[:-1], [more[0][0], values[-1][1] + more[0][1]]]
        return values + more
    if isinstance(values, str):
        packed = _packed(more)
        if packed is not None:
            return f"{values}{_JOIN}{packed}" if count else packed
        values = _unpacked(values, count)
        if name == "checksum":
            values = [value or None for value in values]
    return values + more


def _exists(resolved: str) -> bool:
    if _sources._is_url(resolved):
        try:
            filesystem, path, _ = _sources.resolve_url(resolved)
            return filesystem.get_file_info(path).type.name != "NotFound"
        except (OSError, ValueError):
            return True  # not known to be gone: its rows stay
    return os.path.lexists(resolved)


def updated(
    manifest: Manifest | None,
    schema: str,
    partitioning: Sequence[str],
    run_id: str,
    mode: str,
    sources: Sequence[_sources.Source],
    statuses: Sequence[Status | None],
    converted: Sequence[int],
    digests: dict[int, str | None],
    removed: Iterable[str],
    forgotten: Iterable[str],
    records: int,
    unchanged: Sequence[Status | None] = (),
) -> Manifest:
    """The manifest after a run, but for the files it wrote (added with
    :meth:`Manifest.add_files`): the sources it converted (positions in
    ``sources``, whose ``statuses`` and ``digests`` they are) added, the files
    it removed and the sources it replaced or pruned gone, the unchanged
    sources' times brought up to date."""
    taken = [i for i in converted if statuses[i] is not None]  # unreadable: nothing held
    added: dict[str, list[Any]] = {
        "resolved": [statuses[i].resolved for i in taken],  # type: ignore[union-attr]
        "file": [_tickfile.name_text(sources[i].name) for i in taken],
        "size": [statuses[i].size for i in taken],  # type: ignore[union-attr]
        "mtime_ns": [statuses[i].mtime_ns for i in taken],  # type: ignore[union-attr]
        "checksum": [digests.get(i) for i in taken],
        "run": [[run_id, len(taken)]] if taken else [],
    }
    given = [os.fsdecode(os.fspath(sources[i].given)) for i in taken]
    added["given"] = _given_kept(given, added["file"])
    if manifest is None or mode == "overwrite":
        result = Manifest(schema, list(partitioning), columns=added, count=len(taken))
    else:
        result = Manifest(
            manifest.schema,
            list(manifest.partitioning),
            files=dict(manifest.files),
            runs=list(manifest.runs),
        )
        for path in removed:
            result.files.pop(path, None)
        gone = set(forgotten)
        gone.update(
            path
            for path, row in zip(added["resolved"], manifest.rows(added["resolved"]))
            if row is not None
        )
        count = len(manifest)
        if gone:
            # Rows go: the columns as lists, but the rows of the sources gone.
            kept = [row for row, path in enumerate(manifest.column("resolved")) if path not in gone]
            columns = {}
            for name in _SOURCE_FIELDS:
                values = manifest.column(name)
                columns[name] = [values[row] for row in kept]
            columns["given"] = _given_kept(columns["given"], columns["file"])
            columns["run"] = _runs_of(columns["run"])
            count = len(kept)
        else:
            columns = {
                name: list(values) if name in _NUMBER_FIELDS else values
                for name, values in manifest._packed_columns().items()
            }
        for name in _SOURCE_FIELDS:
            columns[name] = _extended(name, columns[name], added[name], count)
        result._entries, result._columns, result._count = None, columns, count + len(taken)
        if unchanged:
            # Touched files whose bytes are the same: known unchanged from now on.
            rows = result.rows(
                [None if status is None else status.resolved for status in unchanged]
            )
            size, mtime = columns["size"], columns["mtime_ns"]
            for status, row in zip(unchanged, rows):
                if row is not None and status is not None:
                    size[row], mtime[row] = status.size, status.mtime_ns
    result.runs.append(
        {
            "id": run_id,
            "mode": mode,
            "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "sources": len(converted),
            "records": records,
        }
    )
    return result
