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
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import _sources, _tables, _tickfile
from ._zones import fixed_zone

#: The manifest's name at the dataset's top.
MANIFEST = ".tickfile-manifest.json"
_FORMAT = "tickfile-dataset"
_VERSION = 1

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


@dataclass
class Manifest:
    schema: str
    partitioning: list[str]
    sources: dict[str, SourceEntry] = field(default_factory=dict)
    files: dict[str, FileEntry] = field(default_factory=dict)
    runs: list[dict[str, Any]] = field(default_factory=list)

    def dumps(self) -> str:
        return json.dumps(
            {
                "format": _FORMAT,
                "version": _VERSION,
                "schema": self.schema,
                "partitioning": self.partitioning,
                # vars(), not asdict(): that copies every field deeply, a third of a run's time.
                "sources": [vars(entry) for entry in self.sources.values()],
                "files": {path: vars(entry) for path, entry in sorted(self.files.items())},
                "runs": self.runs,
            },
            ensure_ascii=False,
            separators=(",", ":"),
        )


def loads(text: str, where: str) -> Manifest:
    """A manifest from its text; DatasetError naming ``where`` if it is not one."""
    try:
        data = json.loads(text)
        if data.get("format") != _FORMAT or data.get("version") != _VERSION:
            raise ValueError("not a manifest of this version")
        return Manifest(
            schema=data["schema"],
            partitioning=list(data["partitioning"]),
            sources={s["resolved"]: SourceEntry(**s) for s in data["sources"]},
            files={path: FileEntry(**entry) for path, entry in data["files"].items()},
            runs=list(data["runs"]),
        )
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise DatasetError(f"{where}: not a dataset manifest that can be read ({error})") from None


@dataclass
class Status:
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
    # The status queries on C++ threads, all at once; a folder resolved once
    # for all its files: a realpath a file took more than half of a run over
    # an unchanged archive.
    local = [source.name for source in sources if source.filesystem is None]
    queried = iter(_tickfile.file_statuses(local, 0))
    folders: dict[bytes, bytes] = {}
    for i, source in enumerate(sources):
        if source.filesystem is None:
            size, _, _, error, modified = next(queried)
            if error:
                found.append(None)
                continue
            folder, name = os.path.split(source.name)
            real = folders.get(folder)
            if real is None:
                real = folders[folder] = os.path.realpath(folder or b".")
            resolved = os.fsdecode(os.path.join(real, name))
            found.append(Status(resolved, size, modified))
        else:
            found.append(None)
            remote.setdefault(id(source.filesystem), []).append(i)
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
    for i, status in enumerate(statuses):
        entry = None if status is None else manifest.sources.get(status.resolved)
        if entry is None or status is None:
            result.convert.append(i)
        elif (entry.size, entry.mtime_ns) == (status.size, status.mtime_ns):
            result.unchanged.append(i)
        elif mode == "new":
            result.changed.append(i)
        else:
            suspects.append((i, entry))
    # A changed size or time is confirmed by the bytes: a file touched, or
    # copied again, is not converted again.
    for (i, entry), digest in zip(suspects, checksums([sources[i] for i, _ in suspects])):
        if digest is not None and digest == entry.checksum:
            result.unchanged.append(i)
        else:
            result.convert.append(i)
            result.dropped.add(entry.file)
            result.forgotten.add(entry.resolved)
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
    written: dict[str, list[str]],
    removed: Iterable[str],
    forgotten: Iterable[str],
    records: int,
    unchanged: Sequence[Status | None] = (),
) -> Manifest:
    """The manifest after a run: the sources it converted (positions in
    ``sources``, whose ``statuses`` and ``digests`` they are) and the files it
    wrote (each with the file texts of its rows) added, the files it removed
    and the sources it replaced or pruned gone, the unchanged sources' times
    brought up to date."""
    if manifest is None or mode == "overwrite":
        result = Manifest(schema, list(partitioning))
    else:
        result = Manifest(
            manifest.schema,
            list(manifest.partitioning),
            dict(manifest.sources),
            dict(manifest.files),
            list(manifest.runs),
        )
    for resolved in forgotten:
        result.sources.pop(resolved, None)
    for path in removed:
        result.files.pop(path, None)
    for i in converted:
        status = statuses[i]
        if status is None:
            continue  # unreadable: nothing of it held
        source = sources[i]
        result.sources[status.resolved] = SourceEntry(
            status.resolved,
            os.fsdecode(os.fspath(source.given)),
            _tickfile.name_text(source.name),
            status.size,
            status.mtime_ns,
            digests.get(i),
            run_id,
        )
    for status in unchanged:
        entry = result.sources.get(status.resolved) if status is not None else None
        if entry is not None and status is not None:
            # A touched file whose bytes are the same: known unchanged from now on.
            entry.size, entry.mtime_ns = status.size, status.mtime_ns
    for path, texts in written.items():
        result.files[path] = FileEntry(run_id, sorted(texts))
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
