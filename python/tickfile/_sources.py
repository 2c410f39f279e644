"""Naming files, the one way every entry point takes them: a path, a folder,
a glob with ``**``, or a list of these, local or a URL (anything pyarrow's or
fsspec's filesystems resolve), or paths within a ``filesystem``.

Local files are read by the C++ reader through their paths; remote ones are
fetched whole (they are megabytes), several at once, and walked in memory by
the same reader.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno as _errno
import fnmatch
import gc
import glob
import operator
import os
import re
import sys
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Union
from urllib.parse import urlsplit

import numpy as np

from . import _tickfile

if TYPE_CHECKING:
    import pyarrow.fs

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The files a folder gives unless ``pattern`` says otherwise: the extension
#: in any case, as Windows shares mix them (``*.L2D``, ``*.l2d``).
PATTERN = "*.L2D"

# Remote files fetched at once.
_FETCHES = 16

_SEPARATORS = os.sep + (os.altsep or "")


class Source(NamedTuple):
    """One file to read.

    ``given`` is what the tables name it by (the path as given where it was
    named, else the path or URL listed as text), ``name`` its bytes for
    names and messages, and, for a file in a filesystem of its own,
    ``filesystem`` (a ``pyarrow.fs.FileSystem``) and ``path`` within it.
    ``size``, and for a local file ``mtime_ns`` (its modification time),
    are known where the listing gave them.
    """

    given: Any
    name: bytes
    filesystem: Any = None
    path: str | None = None
    size: int | None = None
    mtime_ns: int | None = None


def _raw(path: PathLike) -> bytes:
    name = os.fspath(path)
    raw = name if isinstance(name, bytes) else os.fsencode(name)
    if b"\0" in raw:
        # The system would read the path only up to the NUL: another file.
        raise ValueError(f"embedded null character in path {path!r}")
    return raw


def _one_or_many(paths: PathLike | Iterable[PathLike]) -> list[Any]:
    """A str, bytes or path-like object alone is one path, as pandas and
    polars take one."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [paths]
    return list(paths)


def _has_magic(text: str) -> bool:
    return glob.has_magic(text)


# --- Local files ------------------------------------------------------------


def _identity(path: str) -> tuple[int, int] | None:
    """What tells a file or folder apart whatever its name: (device, inode)."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def _walk(top: str) -> Iterator[str]:
    """Every file under a folder, each folder's files (sorted) before its
    subfolders; links to folders are followed, each folder entered once."""
    entered: set[tuple[int, int]] = set()
    for folder, folders, names in os.walk(top, followlinks=True):
        key = _identity(folder)
        if key in entered:  # met before: under another name, or a link loop
            folders.clear()
            continue
        if key is not None:
            entered.add(key)
        folders.sort()
        yield from (os.path.join(folder, name) for name in sorted(names))


def _folder(top: str, pattern: str) -> list[Source]:
    """The files under a folder whose names match ``pattern``, as :func:`_walk`
    orders them, each once, with their sizes. The folders are listed here; the
    files' status queries, most of the time, go to C++ threads at the end."""
    matches = _name_matcher(pattern, bytes_=True)
    entered: set[tuple[int, int]] = set()
    files: list[bytes] = []
    by_name = operator.attrgetter("name")

    def visit(folder: bytes) -> None:
        try:
            status = os.stat(folder)
            with os.scandir(folder) as listed:
                entries = sorted(listed, key=by_name)
        except OSError:
            return  # a folder that cannot be listed gives nothing
        key = (status.st_dev, status.st_ino)
        if key in entered:  # met before: under another name, or a link loop
            return
        entered.add(key)
        folders = []
        for entry in entries:
            try:
                if entry.is_dir():
                    folders.append(entry.path)
                    continue
            except OSError:
                continue
            if matches(entry.name):
                files.append(entry.path)
        for child in folders:
            visit(child)

    if os.name == "posix" and pattern == PATTERN:
        # The walk, the names, the status queries and each file once, all in
        # C++: no interpreter object but the files found.
        with _without_cycle_collection():
            return _tickfile.tick_sources_under(os.fsencode(top), Source)
    found: list[Source] = []
    # os.fsdecode's own work, without its checks of the type (a third of the time here).
    encoding, errors = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
    new = tuple.__new__
    with _without_cycle_collection():
        if os.name == "posix":
            # The same walk in C++: one pass of system calls, no entry objects.
            files = [
                path for path in _tickfile.files_under(os.fsencode(top)) if matches(_base(path))
            ]
        else:
            visit(os.fsencode(top))
        statuses = _tickfile.file_statuses(files, 0)
        # A file reached by several names is taken once, under the name
        # first in sorted order, where the walk meets that name.
        first: dict[tuple[int, int], bytes] = {}
        for path, (_, device, inode, error, _) in zip(files, statuses):
            if not error and inode:
                known = first.get((device, inode))
                if known is None or path < known:
                    first[(device, inode)] = path
        for path, (size, device, inode, error, modified) in zip(files, statuses):
            if error:
                continue  # gone since it was listed, or a link to nothing
            if inode and first[(device, inode)] != path:
                continue
            # tuple.__new__: a NamedTuple's own constructor costs as much as the query.
            text = path.decode(encoding, errors)
            found.append(new(Source, (text, path, None, None, size, modified)))
    return found


def _base(path: bytes) -> bytes:
    return path[path.rfind(b"/") + 1 :]


def _name_matcher(pattern: str, *, bytes_: bool = False) -> Any:
    """A match of file names against a folder's ``pattern``: the default one
    in any case, any other as written."""
    flags = re.IGNORECASE if pattern == PATTERN else 0
    expression = fnmatch.translate(pattern)
    if bytes_:
        return re.compile(expression.encode("utf-8", "surrogateescape"), flags).match
    return re.compile(expression, flags).match


@contextlib.contextmanager
def _without_cycle_collection() -> Iterator[None]:
    """The cycle collector paused: a listing makes many small objects at once,
    none in a cycle, and the collector's passes over them took a third of its
    time."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()


def _entries(folder: str) -> list[tuple[str, bool]]:
    """A folder's (name, is a folder) in name order; none if it cannot be listed."""
    try:
        with os.scandir(folder or os.curdir) as found:
            return sorted((entry.name, entry.is_dir()) for entry in found)
    except OSError:
        return []


def _hidden(name: str) -> bool:
    return name.startswith(".")


def _recursive_glob(pattern: str) -> list[str]:
    """The matches of a glob with ``**`` folders, as ``glob.glob(recursive=True)``
    has them (hidden names left to patterns that start with a dot), but each
    folder entered once for each ``**``: the stdlib's follows a link loop
    until the system refuses the path."""
    drive, rest = os.path.splitdrive(pattern)
    base = drive + rest[:1] if rest[:1] and rest[0] in _SEPARATORS else drive
    parts = [part for part in re.split(f"[{re.escape(_SEPARATORS)}]", rest) if part]
    folders_only = rest[-1:] in tuple(_SEPARATORS)
    found: list[str] = []
    entered: set[tuple[tuple[int, int], int]] = set()

    def match(path: str, i: int) -> None:
        if i == len(parts):
            if path:  # not the working folder of a relative ``**``
                found.append(path)
            return
        part, last = parts[i], i + 1 == len(parts)
        if part == "**":
            key = _identity(path or os.curdir)
            if key is None or (key, i) in entered:
                return
            entered.add((key, i))
            match(path, i + 1)  # no folder at all
            for name, is_folder in _entries(path):
                if _hidden(name):
                    continue
                if is_folder:
                    match(os.path.join(path, name), i)
                elif last:
                    found.append(os.path.join(path, name))
        elif _has_magic(part):
            names = [
                name
                for name, is_folder in _entries(path)
                if (last or is_folder) and (not _hidden(name) or _hidden(part))
            ]
            for name in fnmatch.filter(names, part):
                match(os.path.join(path, name), i + 1)
        else:
            child = os.path.join(path, part)
            if os.path.lexists(child) if last else os.path.isdir(child):
                match(child, i + 1)

    match(base, 0)
    if folders_only:
        return [path for path in found if os.path.isdir(path)]
    return found


def _globbed(pattern: str) -> list[str]:
    """A glob's matches, files and folders, sorted."""
    if "**" in re.split(f"[{re.escape(_SEPARATORS)}]", pattern):
        return sorted(_recursive_glob(pattern))
    return sorted(glob.glob(pattern))  # bounded by the pattern's depth


def _unique(sources: Iterable[Source]) -> list[Source]:
    """Each file once, under the first name it comes by; a local file's size
    taken from the status that tells it apart (the statuses queried on C++
    threads, all at once)."""
    given = list(sources)
    local = [source.name for source in given if source.filesystem is None]
    statuses = iter(_tickfile.file_statuses(local, 0))
    seen: set[Any] = set()
    kept = []
    new = tuple.__new__
    for source in given:
        if source.filesystem is not None:
            key: Any = (id(source.filesystem), source.path)
        else:
            size, device, inode, error, modified = next(statuses)
            if error or not inode:
                # A missing file has no identity: its name stands in, so that
                # it stays and is reported.
                key = os.path.abspath(source.name)
            else:
                key = device, inode
                given_name, name, filesystem, path = source[:4]
                source = new(Source, (given_name, name, filesystem, path, size, modified))
        if key not in seen:
            seen.add(key)
            kept.append(source)
    return kept


def _local(given: Any, pattern: str, unmatched: list[str]) -> list[Source]:
    raw = _raw(given)
    text = os.fsdecode(raw)
    # A name that is there is that file, brackets and all; else a glob.
    if _has_magic(text) and not os.path.lexists(text):
        matches = [path for path in _globbed(text) if not os.path.isdir(path)]
        if not matches:
            unmatched.append(text)
        return [Source(path, os.fsencode(path)) for path in matches]
    if os.path.isdir(text):
        return _folder(text, pattern)
    if not os.path.lexists(text):
        unmatched.append(text)
    return [Source(given, raw)]


# --- Filesystems of their own -----------------------------------------------


def _pyarrow_fs() -> Any:
    try:
        import pyarrow.fs
    except ImportError as error:
        raise ImportError(
            "files in a filesystem or at a URL need pyarrow: pip install 'tickfile[arrow]'"
        ) from error
    return pyarrow.fs


def filesystem_of(filesystem: Any) -> pyarrow.fs.FileSystem:
    """A ``pyarrow.fs.FileSystem`` for one, or for an fsspec filesystem."""
    fs = _pyarrow_fs()
    if isinstance(filesystem, fs.FileSystem):
        return filesystem
    try:
        import fsspec
    except ImportError:
        fsspec = None
    if fsspec is not None and isinstance(filesystem, fsspec.AbstractFileSystem):
        return fs.PyFileSystem(fs.FSSpecHandler(filesystem))
    raise TypeError(
        f"filesystem must be a pyarrow.fs.FileSystem or an fsspec filesystem, not {filesystem!r}"
    )


def _is_url(text: str) -> bool:
    # The listing's rule, the one the C++ listing of local files applies.
    return "://" in text and _tickfile.is_url(text.encode("utf-8", "surrogateescape"))


def resolve_url(url: str) -> tuple[Any, str, str]:
    """A URL's filesystem, its path there, and the URL before that path (for
    naming what a listing finds there). A glob's filesystem is its folder's
    before the first wildcard (a ``?`` would read as a query)."""
    magic = re.search(r"[*?\[]", url)
    if magic is not None:
        folder = url[: url.rfind("/", 0, magic.start()) + 1]
        filesystem, path, prefix = resolve_url(folder)
        return filesystem, path.rstrip("/") + "/" + url[len(folder) :], prefix
    import pyarrow

    fs = _pyarrow_fs()
    try:
        filesystem, path = fs.FileSystem.from_uri(_literal(url))
    except (pyarrow.ArrowInvalid, pyarrow.ArrowNotImplementedError, ValueError):
        try:
            import fsspec.core
        except ImportError as error:
            raise ValueError(f"no filesystem for {url!r}: pip install fsspec") from error
        found, path = fsspec.core.url_to_fs(url)
        filesystem = fs.PyFileSystem(fs.FSSpecHandler(found))
    if isinstance(filesystem, fs.LocalFileSystem):
        return None, path, ""
    # What stands before the path in the URL names the files found there:
    # "s3://" for s3://bucket/key, whose path holds the bucket.
    at = url.find(path.rstrip("/"), url.find("://") + 3) if path.rstrip("/") else -1
    if at >= 0:
        return filesystem, path, url[:at]
    parts = urlsplit(url)
    return filesystem, path, f"{parts.scheme}://{parts.netloc}/"


def _literal(url: str) -> str:
    """A URL whose path keeps ``%`` and ``#`` as the characters they are: a
    name as listed (``s3://b/a%20b``, ``s3://b/x#y``) names that object, not
    the one its escapes would decode to, nor one cut at a fragment. A query
    (``?region=...``) stays a query."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        return url
    slash = rest.find("/")
    if slash < 0:
        return url
    path, query, options = rest[slash:].partition("?")
    path = path.replace("%", "%25").replace("#", "%23")
    return f"{scheme}://{rest[:slash]}{path}{query}{options}"


def _remote_glob(pattern: str) -> re.Pattern[str]:
    """A glob as a regular expression over a filesystem's paths, by the rule
    local globs follow (``glob.glob(recursive=True)``'s): ``**`` as a whole
    component spans folders, none or more; ``*``, ``?`` and ``[...]`` stay
    within one; a name that starts with a dot is matched only by a component
    that starts with one, and ``**`` enters no such folder."""
    visible = "[^/.][^/]*"  # a name that does not start with a dot
    parts = pattern.split("/")
    out = []
    for at, part in enumerate(parts):
        last = at + 1 == len(parts)
        if part == "**":
            out.append(f"{visible}(?:/{visible})*" if last else f"(?:{visible}/)*")
            continue
        if not part.startswith("."):
            out.append(r"(?!\.)")
        i = 0
        while i < len(part):
            if part[i] == "*":
                out.append("[^/]*")
                i += 1
            elif part[i] == "?":
                out.append("[^/]")
                i += 1
            elif part[i] == "[" and part.find("]", i + 1) > 0:
                end = part.find("]", i + 1)
                body = part[i + 1 : end].replace("\\", "\\\\")
                out.append(f"[^{body[1:]}]" if body.startswith("!") else f"[{body}]")
                i = end + 1
            else:
                out.append(re.escape(part[i]))
                i += 1
        if not last:
            out.append("/")
    return re.compile("".join(out))


def _in_filesystem(
    filesystem: Any, path: str, url: str, given: Any, pattern: str, unmatched: list[str]
) -> list[Source]:
    fs = _pyarrow_fs()

    def source(info: Any, named: Any = None) -> Source:
        shown = f"{url}{info.path}" if url else info.path
        size = info.size if info.type == fs.FileType.File else None
        return Source(shown if named is None else named, _raw(shown), filesystem, info.path, size)

    if _has_magic(path):
        magic = min(m.start() for m in re.finditer(r"[*?\[]", path))
        base = path[: path.rfind("/", 0, magic) + 1].rstrip("/")
        matcher = _remote_glob(path)
        try:
            found = filesystem.get_file_info(fs.FileSelector(base, recursive=True))
        except FileNotFoundError:
            found = []
        matches = sorted(
            (
                info
                for info in found
                if info.type == fs.FileType.File and matcher.fullmatch(info.path)
            ),
            key=lambda info: info.path,
        )
        if not matches:
            unmatched.append(os.fsdecode(os.fspath(given)))
        return [source(info) for info in matches]
    info = filesystem.get_file_info(path)
    if info.type == fs.FileType.Directory:
        found = filesystem.get_file_info(fs.FileSelector(path, recursive=True))
        matches = _name_matcher(pattern)
        return [
            source(entry)
            for entry in sorted(found, key=lambda entry: entry.path)
            if entry.type == fs.FileType.File and matches(entry.path.rsplit("/", 1)[-1])
        ]
    if info.type == fs.FileType.NotFound:
        unmatched.append(os.fsdecode(os.fspath(given)))
    return [source(info, given)]


# --- The one way --------------------------------------------------------------


def _bucket_store(filesystem: Any) -> bool:
    """Whether a filesystem's paths begin with a bucket: S3's and Google
    Cloud Storage's, pyarrow's own or fsspec's."""
    fs = _pyarrow_fs()
    if isinstance(filesystem, fs.PyFileSystem):
        protocol = getattr(getattr(filesystem.handler, "fs", None), "protocol", ())
        protocols = {protocol} if isinstance(protocol, str) else set(protocol)
        return bool(protocols & {"s3", "s3a", "gs", "gcs"})
    return filesystem.type_name in ("s3", "gcs")


def refuse_missing_bucket(filesystem: Any, path: str, given: Any) -> None:
    """FileNotFoundError "no such bucket: NAME" where the path's bucket is
    not in the store; nothing where it is, or cannot be told."""
    if not _bucket_store(filesystem):
        return
    bucket = path.lstrip("/").split("/", 1)[0]
    if not bucket:
        return
    try:
        missing = filesystem.get_file_info(bucket).type == _pyarrow_fs().FileType.NotFound
    except OSError:
        return  # the store cannot say: the listing's own error stands
    if missing:
        raise FileNotFoundError(_errno.ENOENT, f"no such bucket: {bucket}", given)


def _listed_remote(
    filesystem: Any, path: str, url: str, given: Any, pattern: str, unmatched: list[str]
) -> list[Source]:
    """:func:`_in_filesystem`, a missing bucket said as such where the
    listing fails or finds nothing."""
    before = len(unmatched)
    try:
        found = _in_filesystem(filesystem, path, url, given, pattern, unmatched)
    except OSError:
        refuse_missing_bucket(filesystem, path, given)
        raise
    if len(unmatched) > before:
        refuse_missing_bucket(filesystem, path, given)
    return found


def list_sources(
    paths: PathLike | Iterable[PathLike],
    *,
    filesystem: Any = None,
    pattern: str = PATTERN,
) -> tuple[list[Source], list[str]]:
    """The files that ``paths`` names, in order (each once within a folder or
    a glob), and the names that match nothing (a glob with no match, a path that does not exist).

    A folder gives every file under it whose name matches ``pattern``
    (sorted; folders reached through links entered once), a glob its
    matches (``**`` spans folders), any other path itself, so that a missing
    file is reported rather than dropped. A URL, or any path with
    ``filesystem``, is listed in its filesystem.
    """
    chosen = None if filesystem is None else filesystem_of(filesystem)
    sources: list[Source] = []
    unmatched: list[str] = []
    givens = _one_or_many(paths)
    if chosen is None:
        # The paths that are plainly local files that are there, resolved at
        # once in C++; as most lists are, every one of them.
        with _without_cycle_collection():
            made = _tickfile.local_sources(givens, Source)
        if None not in made:
            return made, []
    else:
        made = [None] * len(givens)
    rest = [i for i, source in enumerate(made) if source is None]
    kinds = _local_kinds(givens, rest) if chosen is None else {}
    new = tuple.__new__
    for i, given in enumerate(givens):
        if made[i] is not None:
            sources.append(made[i])
            continue
        if isinstance(given, Source):  # listed already
            sources.append(given)
            continue
        kind = kinds.get(i)
        if kind is not None:
            raw, text, exists, folder, size = kind
            if folder:
                sources.extend(_folder(text, pattern))
                continue
            if exists or not _has_magic(text):
                # A path that is itself, as _local and _unique make it.
                if not exists:
                    unmatched.append(text)
                sources.append(new(Source, (given, raw, None, None, size, None)))
                continue
        text = os.fsdecode(os.fspath(given))
        if chosen is not None:
            found = _listed_remote(chosen, text, "", given, pattern, unmatched)
        elif _is_url(text):
            remote, path, url = resolve_url(text)
            if remote is None:  # file://: a local path
                found = _local(path, pattern, unmatched)
            else:
                found = _listed_remote(remote, path, url, given, pattern, unmatched)
        elif os.path.isdir(text):
            sources.extend(_folder(text, pattern))  # each file once already
            continue
        else:
            found = _local(given, pattern, unmatched)
        # A folder or a glob lists each file once; a path named twice is read
        # twice, as asked.
        sources.extend(_unique(found))
    return sources, unmatched


def _local_kinds(
    givens: Sequence[Any], among: Sequence[int]
) -> dict[int, tuple[bytes, str, bool, bool, int | None]]:
    """The local paths among ``givens`` at the indices ``among``, their bytes and text,
    and what is there: whether anything is, whether it is a folder, and its
    size (None without a status or an identity), all queried at once on C++
    threads, so that a long list of files is not resolved one by one. Any
    other item (a URL, a name that cannot be a path) is left to the listing
    to take, or refuse, in its turn."""
    indices: list[int] = []
    raws: list[bytes] = []
    texts: list[str] = []
    encoding, errors = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
    for i in among:
        given = givens[i]
        if isinstance(given, str):
            name: Any = given
        elif isinstance(given, (bytes, os.PathLike)) and not isinstance(given, Source):
            try:
                name = os.fspath(given)
            except TypeError:
                continue
        else:
            continue
        try:
            if isinstance(name, bytes):
                raw, text = name, name.decode(encoding, errors)
            else:
                raw, text = name.encode(encoding, errors), name
        except (UnicodeError, AttributeError):
            continue
        if b"\0" in raw or _is_url(text):
            continue
        indices.append(i)
        raws.append(raw)
        texts.append(text)
    if not indices:
        return {}
    kinds = _tickfile.path_kinds(raws, 0)
    return {
        i: (raw, text, exists, folder, size)
        for i, raw, text, (exists, folder, size) in zip(indices, raws, texts, kinds)
    }


def sources_of(
    paths: PathLike | Iterable[PathLike],
    *,
    filesystem: Any = None,
    pattern: str = PATTERN,
    missing: str = "raise",
) -> list[Source]:
    """:func:`list_sources`'s files; a glob that matches nothing is a
    ``FileNotFoundError`` naming it, and so is a path named that does not
    exist, unless ``missing="keep"`` (checks report it as unreadable)."""
    sources, unmatched = list_sources(paths, filesystem=filesystem, pattern=pattern)
    for name in unmatched:
        if _has_magic(name):
            raise FileNotFoundError(_errno.ENOENT, f"no file matches {name}", name)
        if missing == "raise":
            raise FileNotFoundError(_errno.ENOENT, os.strerror(_errno.ENOENT), name)
    return sources


def fetch(sources: Sequence[Source]) -> tuple[list[np.ndarray | None], list[int]]:
    """The bytes of the files in filesystems of their own, read whole, several
    at once (None for local files), and the errno of each fetch that failed."""
    buffers: list[np.ndarray | None] = [None] * len(sources)
    errors = [0] * len(sources)
    remote = [i for i, source in enumerate(sources) if source.filesystem is not None]
    if not remote:
        return buffers, errors

    def get(i: int) -> None:
        source = sources[i]
        try:
            with source.filesystem.open_input_file(source.path) as stream:
                buffers[i] = np.frombuffer(stream.readall(), dtype=np.uint8)
        except FileNotFoundError:
            errors[i] = _errno.ENOENT
        except IsADirectoryError:
            errors[i] = _errno.EISDIR
        except PermissionError:
            errors[i] = _errno.EACCES
        except OSError as error:
            errors[i] = error.errno or _errno.EIO

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(_FETCHES, len(remote))) as pool:
        list(pool.map(get, remote))
    return buffers, errors


def size_of(source: Source) -> int:
    """A file's size as listed, or from its status; 0 where none is known."""
    if source.size is not None:
        return source.size
    if source.filesystem is None:
        try:
            return os.stat(source.name).st_size
        except (OSError, ValueError):
            return 0
    return 0


def by_bytes(
    sources: Sequence[Source],
    max_bytes: int,
    max_files: int | None = None,
    sizes: Sequence[int] | None = None,
) -> list[list[Source]]:
    """Consecutive files in groups of at most ``max_bytes`` (a larger file is
    a group of its own) and at most ``max_files`` files where that is given,
    as Spark's file sources pack their partitions; ``sizes``, each file's
    :func:`size_of` where the caller has them already."""
    groups: list[list[Source]] = []
    group: list[Source] = []
    size = 0
    for i, source in enumerate(sources):
        bytes_ = size_of(source) if sizes is None else sizes[i]
        if group and (size + bytes_ > max_bytes or (max_files and len(group) >= max_files)):
            groups.append(group)
            group, size = [], 0
        group.append(source)
        size += bytes_
    if group:
        groups.append(group)
    return groups
