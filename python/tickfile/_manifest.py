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
_VERSION = 2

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


@dataclass
class FileEntry:
    """A Parquet file of the dataset: its run, and the sources (their rows'
    file texts) whose rows it holds."""

    run: str
    sources: list[str]


# A source's fields, in the order of the manifest's columns.
_SOURCE_FIELDS = ("resolved", "given", "file", "size", "mtime_ns", "checksum", "run")


class Manifest:
    """A dataset's schema and partitioning, the sources it holds (by their
    resolved paths), its files and its runs.

    The sources are kept as the manifest's columns, one list a field, and
    made entries only when a run changes them: a run over an unchanged
    archive of thousands of files looks up each one's size and time alone.
    """

    def __init__(
        self,
        schema: str,
        partitioning: list[str],
        sources: dict[str, SourceEntry] | None = None,
        files: dict[str, FileEntry] | None = None,
        runs: list[dict[str, Any]] | None = None,
        *,
        columns: dict[str, list[Any]] | None = None,
    ) -> None:
        self.schema = schema
        self.partitioning = partitioning
        self.files = {} if files is None else files
        self.runs = [] if runs is None else runs
        self._entries = sources if sources is not None or columns is not None else {}
        self._columns = columns
        self._rows: dict[str, int] | None = None

    @property
    def sources(self) -> dict[str, SourceEntry]:
        if self._entries is None:
            assert self._columns is not None
            self._entries = {
                entry.resolved: entry
                for entry in map(SourceEntry, *(self._columns[name] for name in _SOURCE_FIELDS))
            }
        return self._entries

    def held(self, resolved: Sequence[str | None]) -> list[tuple[int, int, str | None, str] | None]:
        """Each source's size, modification time, digest and file text, where
        the dataset holds it (None for a resolved path of None)."""
        if self._entries is not None:
            entries = self._entries
            found = []
            for path in resolved:
                entry = None if path is None else entries.get(path)
                found.append(
                    None
                    if entry is None
                    else (entry.size, entry.mtime_ns, entry.checksum, entry.file)
                )
            return found
        assert self._columns is not None
        columns = self._columns
        if self._rows is None:
            self._rows = dict(zip(columns["resolved"], range(len(columns["resolved"]))))
        rows = self._rows
        size, mtime, checksum, file = (
            columns[name] for name in ("size", "mtime_ns", "checksum", "file")
        )
        found = []
        for path in resolved:
            row = None if path is None else rows.get(path)
            found.append(None if row is None else (size[row], mtime[row], checksum[row], file[row]))
        return found

    def columns(self) -> dict[str, list[Any]]:
        """The sources as a list a field (the manifest's own, not a copy)."""
        if self._entries is not None:
            entries = list(self._entries.values())
            return {name: [getattr(e, name) for e in entries] for name in _SOURCE_FIELDS}
        assert self._columns is not None
        return self._columns

    def add_files(self, run: str, written: dict[str, list[str]]) -> None:
        """A run's files, each with the file texts of the sources whose rows it holds."""
        for path, texts in written.items():
            self.files[path] = FileEntry(run, sorted(texts))

    def sources_text(self) -> str:
        """The sources' part of :meth:`dumps`: most of it, to be had apart
        (while a run's last files are encoded)."""
        # A list a field: a third of the text, and a quarter of the reading.
        return _json(self.columns())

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
        files = _json({path: vars(entry) for path, entry in sorted(self.files.items())})
        found = self.sources_text() if sources is None else sources
        return f'{head[:-1]},"sources":{found},"files":{files},"runs":{_json(self.runs)}}}'


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def loads(text: str, where: str) -> Manifest:
    """A manifest from its text; DatasetError naming ``where`` if it is not one."""
    try:
        data = json.loads(text)
        version = data.get("version")
        if data.get("format") != _FORMAT or version not in (1, _VERSION):
            raise ValueError("not a manifest of this version")
        found = data["sources"]
        if version == 1:  # a source an object
            found = {name: [source[name] for source in found] for name in _SOURCE_FIELDS}
        columns = {name: list(found[name]) for name in _SOURCE_FIELDS}
        if len({len(values) for values in columns.values()}) > 1:
            raise ValueError("source fields of different lengths")
        return Manifest(
            schema=data["schema"],
            partitioning=list(data["partitioning"]),
            files={path: FileEntry(**entry) for path, entry in data["files"].items()},
            runs=list(data["runs"]),
            columns=columns,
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
    known = manifest.held([None if status is None else status.resolved for status in statuses])
    for i, (status, held) in enumerate(zip(statuses, known)):
        if held is None or status is None:
            result.convert.append(i)
        elif (held[0], held[1]) == (status.size, status.mtime_ns):
            result.unchanged.append(i)
        elif mode == "new":
            result.changed.append(i)
        else:
            suspects.append((i, status.resolved, held))
    # A changed size or time is confirmed by the bytes: a file touched, or
    # copied again, is not converted again.
    found = checksums([sources[i] for i, _, _ in suspects])
    for (i, resolved, (_, _, checksum, file)), digest in zip(suspects, found):
        if digest is not None and digest == checksum:
            result.unchanged.append(i)
            result.touched.append(i)
        else:
            result.convert.append(i)
            result.dropped.add(file)
            result.forgotten.add(resolved)
    if prune_missing and mode == "replace":
        given = {status.resolved for status in statuses if status is not None}
        for resolved, entry in manifest.sources.items():
            if resolved not in given and not _exists(resolved):
                result.dropped.add(entry.file)
                result.forgotten.add(resolved)
    result.convert.sort()
    result.unchanged.sort()
    return result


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
    if manifest is None or mode == "overwrite":
        result = Manifest(schema, list(partitioning))
        columns: dict[str, list[Any]] = {name: [] for name in _SOURCE_FIELDS}
    else:
        result = Manifest(
            manifest.schema,
            list(manifest.partitioning),
            files=dict(manifest.files),
            runs=list(manifest.runs),
        )
        columns = {name: list(values) for name, values in manifest.columns().items()}
    for path in removed:
        result.files.pop(path, None)
    # The converted sources' entries, a list a field as the manifest keeps
    # them: a run of thousands made an object of each.
    taken = [i for i in converted if statuses[i] is not None]  # unreadable: nothing held
    added = [statuses[i].resolved for i in taken]  # type: ignore[union-attr]
    gone = set(forgotten).union(added)
    if gone & set(columns["resolved"]):
        rows = [row for row, path in enumerate(columns["resolved"]) if path not in gone]
        columns = {name: [values[row] for row in rows] for name, values in columns.items()}
    columns["resolved"] += added
    columns["given"] += [os.fsdecode(os.fspath(sources[i].given)) for i in taken]
    columns["file"] += [_tickfile.name_text(sources[i].name) for i in taken]
    columns["size"] += [statuses[i].size for i in taken]  # type: ignore[union-attr]
    columns["mtime_ns"] += [statuses[i].mtime_ns for i in taken]  # type: ignore[union-attr]
    columns["checksum"] += [digests.get(i) for i in taken]
    columns["run"] += [run_id] * len(taken)
    if unchanged:
        # Touched files whose bytes are the same: known unchanged from now on.
        rows_of = {path: row for row, path in enumerate(columns["resolved"])}
        for status in unchanged:
            row = None if status is None else rows_of.get(status.resolved)
            if row is not None and status is not None:
                columns["size"][row], columns["mtime_ns"][row] = status.size, status.mtime_ns
    result._entries, result._columns = None, columns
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
