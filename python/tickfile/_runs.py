"""A run's files: hidden until committed under a journal, removed when the
run fails, and what killed runs left, cleaned."""

from __future__ import annotations

import contextlib
import errno
import os
import posixpath
from collections.abc import Iterator, Sequence

from ._store import _destination, _Store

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
