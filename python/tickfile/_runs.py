"""A run's files: hidden until committed under a journal, removed when the
run fails, and what killed runs left, cleaned; one writer at a time, under
the dataset's lock."""

from __future__ import annotations

import contextlib
import errno
import os
import posixpath
import re
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import NamedTuple

from ._lock import _Lock, take
from ._store import _destination, _Store

# A run's files before they are committed: hidden from every reader, and no
# match for a glob of *.parquet.
_TEMPORARY = ".part-"
_TEMPORARY_END = ".parquet.tmp"
# Names the files a run is renaming, so that one killed within its renames
# can be undone; written whole under a hidden name of its own first.
_JOURNAL = ".tickfile-run-"
_JOURNAL_END = ".commit"
_JOURNAL_NAME = re.compile(r"\.tickfile-run-([A-Za-z0-9_-]+)\.commit")
_JOURNAL_STAGED = re.compile(r"\.tickfile-run-[A-Za-z0-9_-]+\.commit\.tmp")
# The dataset's manifest, and one a run staged before its commit.
_MANIFEST = ".tickfile-manifest.json"
_MANIFEST_STAGED = re.compile(r"\.tickfile-manifest\.json\.[A-Za-z0-9_-]+\.tmp")


class _Left(NamedTuple):
    """What stayed of a failed run: its files readers see, its hidden files,
    and whether its journal stayed to name the visible ones for clean()."""

    visible: int = 0
    hidden: int = 0
    journal: bool = False


def _left_of(error: BaseException) -> _Left:
    """What a failed run left, as its error tells (nothing, unless told)."""
    left = getattr(error, "tickfile_left", None)
    return left if isinstance(left, _Left) else _Left()


def _tell(error: BaseException | None, left: _Left) -> None:
    """Adds to what the error tells of what stayed."""
    if error is None:
        return
    was = _left_of(error)
    with contextlib.suppress(AttributeError, TypeError):
        error.tickfile_left = _Left(  # type: ignore[union-attr]
            max(was.visible, left.visible), was.hidden + left.hidden, was.journal or left.journal
        )


def _run_name(run_id: str) -> str:
    if not run_id or not all(c.isascii() and (c.isalnum() or c in "-_") for c in run_id):
        raise ValueError(f"run_id must be letters, digits, '-' and '_', not {run_id!r}")
    return run_id


def _final_pattern(run_id: str) -> re.Pattern[str]:
    return re.compile(rf"part-{re.escape(run_id)}-[0-9]+-[0-9]+\.parquet")


def _hidden_pattern(run_id: str) -> re.Pattern[str]:
    return re.compile(rf"\.part-{re.escape(run_id)}-[0-9]+-[0-9]+\.parquet\.tmp")


def _final_name(path: str) -> str:
    """A hidden file's committed name, in the same folder."""
    name = posixpath.basename(path)
    return path[: len(path) - len(name)] + name[1 : -len(".tmp")]


def _lock_run(root: _Store, run_id: str, wait: float | None, fresh: bool) -> _Lock:
    """The dataset's lock for a run, its folder made; a run id given (not
    ``fresh``) that names files in the dataset already is refused."""
    lock = take(root, run_id, wait, make=True)
    try:
        if not fresh:
            _refuse_taken(root, run_id)
    except BaseException:
        lock.release(failed=True)
        raise
    return lock


def _refuse_taken(root: _Store, run_id: str) -> None:
    """ValueError where the dataset holds a file of a run of this id: its
    names would meet the new run's, and clean() could not tell them apart."""
    own = [
        _final_pattern(run_id),
        _hidden_pattern(run_id),
        re.compile(rf"{re.escape(_JOURNAL)}{re.escape(run_id)}{re.escape(_JOURNAL_END)}(\.tmp)?"),
    ]
    for folder, name in root.files():
        if any(pattern.fullmatch(name) for pattern in own):
            raise ValueError(
                f"run_id {run_id!r} is taken in {root.given}:"
                f" {root.shown(root.join(folder, name))} is of a run of that id"
            )


def _journal_line(root: _Store, path: str) -> str:
    return root.relative(path).replace(os.sep, "/")


def _commit(
    root: _Store,
    run_id: str,
    written: Sequence[str],
    publish: Callable[[], None] | None = None,
    finish: Callable[[], None] | None = None,
) -> None:
    """Gives a run's files their final names, under a journal of them, then
    ``publish`` (the manifest's new text taking its place), then ``finish``
    (the files the run replaced removed). A rename, or ``publish``, that fails
    undoes the renames made, and its error is raised, telling how many of the
    run's files it could not take back (the journal then stays, for clean()).
    Once published the run stands: a ``finish`` that fails leaves the
    journal, and clean() completes it."""
    if not written and publish is None:
        return
    journal = root.join(root.path, f"{_JOURNAL}{run_id}{_JOURNAL_END}")
    root.write_whole(journal, "".join(f"{_journal_line(root, _final_name(p))}\n" for p in written))
    done = 0
    try:
        for path in written:
            root.replace(path, _final_name(path))
            done += 1
        if publish is not None:
            publish()
    except BaseException as error:
        # A local rename that failed did nothing; an object store's move
        # (a copy, then a delete) may have copied it.
        tried = written[: done + (root.filesystem is not None)]
        visible = sum(not _taken_back(root, _final_name(p)) for p in tried)
        hidden = 0
        if not visible:
            try:
                root.remove(journal)
            except FileNotFoundError:
                pass
            except OSError:
                hidden = 1
        _tell(error, _Left(visible, hidden, journal=bool(visible)))
        raise
    if finish is not None:
        finish()
    root.remove(journal)


def _taken_back(root: _Store, final: str) -> bool:
    """Whether a committed file is gone (removed now, or never there)."""
    try:
        root.remove(final)
    except FileNotFoundError:
        return True
    except OSError:
        try:
            return not root.exists(final)
        except OSError:
            return False
    return True


def _remove_run(root: _Store, run_id: str, lock: _Lock | None = None) -> None:
    """Removes what a failed run wrote: its hidden files in the folders it
    wrote to, and the folders it made where they are empty (the dataset's own
    too, as its lock lets go). Nothing else: not another run's files, nor a
    folder the run did not make. The error being handled is told what stayed
    (``tickfile_left``), for its message."""
    error = sys.exc_info()[1]
    hidden_name, final_name = _hidden_pattern(run_id), _final_pattern(run_id)
    hidden = visible = 0
    # The manifest the run staged, if it came so far.
    with contextlib.suppress(FileNotFoundError, NotADirectoryError):
        root.remove(root.join(root.path, f"{_MANIFEST}.{run_id}.tmp"))
    for folder in dict.fromkeys(root.used):
        try:
            names = root.names_in(folder)
        except OSError:
            hidden += 1  # not listed: some may be there
            continue
        for name in names:
            if hidden_name.fullmatch(name):
                try:
                    root.remove(root.join(folder, name))
                except FileNotFoundError:
                    pass
                except OSError:
                    hidden += 1
            elif final_name.fullmatch(name):
                visible += 1
    if root.filesystem is None:
        root.remove_made()
    if lock is not None:
        lock.release(failed=True)
    _tell(error, _Left(visible, hidden))
    left = _left_of(error) if error is not None else _Left()
    if error is not None and (left.visible or left.hidden) and hasattr(error, "add_note"):
        error.add_note(_left_text(left, run_id, root.given))


def _left_text(left: _Left, run_id: str, dest: str) -> str:
    """What a failed run left, in words ('nothing of it was left in DEST')."""
    clean = f"'tickfile parquet --clean {dest}' removes them"
    if left.visible and left.journal:
        return f"{left.visible} of its files stayed visible in {dest}: {clean}"
    if left.visible:
        return f"{left.visible} of its files stayed visible in {dest}"
    if left.hidden:
        return f"hidden files of it stayed in {dest}, read by no reader: {clean}"
    return f"nothing of it was left in {dest}"


def clean(dest: str | os.PathLike[str], *, wait: float | None = None) -> tuple[int, int]:
    """Removes what killed runs left in a dataset (a folder or a URL): their
    hidden files, the files of a run killed within its final renames (named
    by its journal) and the journal, and the empty folders.

    It takes the dataset's lock, as a run does: while a run (or another
    clean) holds it, it raises :class:`BlockingIOError` naming the holder at
    once, or after waiting up to ``wait`` seconds for it. A journal naming
    anything but a file of its own run inside the dataset (a path that is
    absolute, holds ``..`` or a NUL, another run's file, or lies below a
    symbolic link) is refused: an :class:`OSError` naming the journal, and
    nothing at all removed. No link is entered or removed through: a link in
    the dataset is left as it is.

    Returns the files and the folders removed.
    """
    root = _destination(dest)
    if not root.is_dir(root.path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), dest)
    lock = take(root, None, wait, make=False)
    try:
        return _cleaned(root)
    finally:
        lock.release()


def _cleaned(root: _Store) -> tuple[int, int]:
    journals: list[tuple[str, str]] = []
    hidden: list[str] = []
    for folder, name in list(root.files()):
        relative = _journal_line(root, root.join(folder, name))
        found = _JOURNAL_NAME.fullmatch(name) if "/" not in relative else None
        if found is not None:
            journals.append((relative, found.group(1)))
        elif (name.startswith(_TEMPORARY) and name.endswith(_TEMPORARY_END)) or (
            "/" not in relative
            and (_JOURNAL_STAGED.fullmatch(name) or _MANIFEST_STAGED.fullmatch(name))
        ):
            hidden.append(relative)
    # Every journal read and checked before anything is removed.
    named = [(journal, _journal_names(root, journal, run)) for journal, run in journals]
    published, listed = _published(root)
    files = 0
    for (journal, names), (_, run) in zip(named, journals):
        if run == published:
            # Killed once its manifest stood: the run is done but for removing
            # the files it replaced, which the manifest no longer lists.
            files += sum(root.remove_below(name) for name in _unlisted(root, listed))
        else:
            files += sum(root.remove_below(name) for name in names)
        files += root.remove_below(journal)
    files += sum(root.remove_below(name) for name in hidden)
    return files, root.remove_empty()


def _published(root: _Store) -> tuple[str | None, set[str]]:
    """The run the dataset's manifest was last committed by, and the files it
    lists; none where there is no manifest, or one that cannot be read."""
    import json

    try:
        data = json.loads(root.read_text(root.join(root.path, _MANIFEST)))
        return data["runs"][-1]["id"], set(data["files"])
    except (OSError, ValueError, KeyError, IndexError, TypeError):
        return None, set()


def _unlisted(root: _Store, listed: set[str]) -> list[str]:
    """The committed files of the dataset its manifest does not list."""
    return sorted(
        relative
        for folder, name in root.files()
        if name.startswith("part-")
        and name.endswith(".parquet")
        and (relative := _journal_line(root, root.join(folder, name))) not in listed
    )


def _journal_names(root: _Store, journal: str, run_id: str) -> list[str]:
    """The files a journal names, each a file of its run inside the dataset
    and below no link; else an OSError naming the journal."""
    path = root.join(root.path, journal)
    shown = root.shown(path)
    try:
        text = root.read_text(path)
    except UnicodeDecodeError:
        raise OSError(
            errno.EINVAL, "not a journal (not UTF-8 text): refused, nothing removed", shown
        ) from None
    own = _final_pattern(run_id)
    lines = text.split("\n")
    if lines and not lines[-1]:
        lines.pop()
    names = []
    for number, line in enumerate(lines, 1):
        parts = line.split("/")
        if (
            "\0" in line
            or "\\" in line
            or line.startswith("/")
            or posixpath.normpath(line) != line
            or any(part in ("", ".", "..") for part in parts)
            or not own.fullmatch(parts[-1])
        ):
            raise OSError(
                errno.EINVAL,
                f"line {number} names {line!r}, not a file of run {run_id} inside the dataset:"
                " the journal was refused, nothing removed",
                shown,
            )
        blocked = root.links_on(line)
        if blocked is not None:
            raise OSError(
                errno.ELOOP,
                f"line {number} names {line!r}, below {blocked}, a link or no folder:"
                " the journal was refused, nothing removed",
                shown,
            )
        names.append(line)
    return names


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
