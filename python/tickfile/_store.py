"""A dataset's folder: local, or in a filesystem of its own (a URL's)."""

from __future__ import annotations

import errno
import os
import posixpath
from collections.abc import Iterator
from typing import Any

from . import _sources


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
