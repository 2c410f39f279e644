"""A dataset's folder: local, or in a filesystem of its own (a URL's)."""

from __future__ import annotations

import contextlib
import errno
import os
import posixpath
import stat
from collections.abc import Iterator
from typing import Any

from . import _sources

# Opened never through a link: a link planted in the dataset is refused.
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)


def _link_refused(path: str) -> OSError:
    return OSError(
        errno.ELOOP, "a symbolic link inside the dataset: refused, never written through", path
    )


class _Store:
    """The dataset's folder, local (through os, renames atomic) or in a
    filesystem of its own (a URL's: object stores move a file by copying).

    Below the folder nothing is written through a symbolic link: a folder
    that is one is refused when the run makes or enters it. The folder
    itself may be a link the user named; it is followed, as a shell's cd
    follows it."""

    def __init__(self, path: str, filesystem: Any = None, given: str | None = None) -> None:
        self.path = path
        self.filesystem = filesystem
        # The dataset as the user named it (a URL's scheme and all), for messages.
        self.given = path if given is None else given
        self.made: list[str] = []  # folders this store created, in order
        self.used: list[str] = []  # partition folders made or entered, in order
        self._ready: set[str] = set()

    def join(self, *parts: str) -> str:
        return (os.path if self.filesystem is None else posixpath).join(*parts)

    def relative(self, path: str) -> str:
        return (os.path if self.filesystem is None else posixpath).relpath(path, self.path)

    def shown(self, path: str) -> str:
        """A path below the folder as the user would name it (for a URL, the
        URL's scheme and bucket before it)."""
        if path == self.path:
            return self.given
        if self.filesystem is None:
            return path
        return f"{self.given.split('?', 1)[0].rstrip('/')}/{self.relative(path)}"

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

    def make_root(self) -> None:
        """Makes the dataset's folder where it is missing (noted in made)."""
        if self.filesystem is not None:
            self.filesystem.create_dir(self.path, recursive=True)
            return
        try:
            os.makedirs(self.path)
        except FileExistsError:
            if not os.path.isdir(self.path):
                raise NotADirectoryError(
                    errno.ENOTDIR, os.strerror(errno.ENOTDIR), self.given
                ) from None
            return
        self.made.append(self.path)

    def makedirs(self, path: str) -> None:
        """Makes a folder below the dataset's, level by level, refusing any
        level that is a symbolic link, made or found."""
        if path == self.path:
            self.make_root()
            return
        if path in self._ready:
            return
        if self.filesystem is not None:
            self.filesystem.create_dir(path, recursive=True)
            self._ready.add(path)
            self.used.append(path)
            return
        level = self.path
        for part in self.relative(path).split(os.sep):
            level = os.path.join(level, part)
            if level in self._ready:
                continue
            # Listed before it is made: an interrupt between the two leaves
            # none made and not listed (one listed and not made is not
            # there to remove).
            self.made.append(level)
            try:
                os.mkdir(level)
            except FileExistsError:
                self.made.pop()
                mode = os.lstat(level).st_mode
                if stat.S_ISLNK(mode):
                    raise _link_refused(level) from None
                if not stat.S_ISDIR(mode):
                    raise
            self._ready.add(level)
        self.used.append(path)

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
            try:
                fd = os.open(
                    path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | _NOFOLLOW | _CLOEXEC, 0o666
                )
            except OSError as error:
                if error.errno == errno.ELOOP:
                    raise _link_refused(path) from None
                raise
            with open(fd, "w", encoding="utf-8") as out:
                out.write(text)
                out.flush()
                os.fsync(out.fileno())
        else:
            with self.filesystem.open_output_stream(path) as out:
                out.write(text.encode("utf-8"))

    def write_whole(self, path: str, text: str) -> None:
        """A file that appears whole or not at all: locally written under a
        hidden name of its own, then renamed (an object is written whole)."""
        if self.filesystem is not None:
            self.write_text(path, text)
            return
        staged = f"{path}.tmp"
        fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC, 0o666)
        try:
            with open(fd, "w", encoding="utf-8") as out:
                out.write(text)
                out.flush()
                os.fsync(out.fileno())
            os.replace(staged, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.remove(staged)
            raise
        _sync_folder(os.path.dirname(path))

    def read_text(self, path: str) -> str:
        if self.filesystem is None:
            with open(path, encoding="utf-8") as journal:
                return journal.read()
        with self.filesystem.open_input_stream(path) as journal:
            return journal.readall().decode("utf-8")

    def files(self) -> Iterator[tuple[str, str]]:
        """(folder, name) of every file below the folder; links are not
        entered (a link to a file is listed, as a name)."""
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

    def names_in(self, folder: str) -> list[str]:
        """The names of the files in one folder (none where it is gone)."""
        if self.filesystem is None:
            try:
                with os.scandir(folder) as entries:
                    return [entry.name for entry in entries if not entry.is_dir()]
            except (FileNotFoundError, NotADirectoryError):
                return []
        import pyarrow.fs as pafs

        selector = pafs.FileSelector(folder, allow_not_found=True)
        return [
            info.base_name
            for info in self.filesystem.get_file_info(selector)
            if info.type == pafs.FileType.File
        ]

    def links_on(self, relative: str) -> str | None:
        """The first folder on the way to a path below the folder that is a
        link or no folder, or None (always None in an object store)."""
        if self.filesystem is None:
            level = self.path
            for part in relative.split("/")[:-1]:
                level = os.path.join(level, part)
                try:
                    mode = os.lstat(level).st_mode
                except FileNotFoundError:
                    return None
                if not stat.S_ISDIR(mode):
                    return level
        return None

    def remove_below(self, relative: str) -> bool:
        """Removes the plain file at a path below the folder ('/' between its
        parts), entering no link on the way (each folder opened with
        O_NOFOLLOW, so that none swapped for a link is entered); a link or
        anything but a plain file there is left. Whether it removed one."""
        if self.filesystem is not None:
            path = posixpath.join(self.path, relative)
            if self._info(path).type.name != "File":
                return False
            try:
                self.filesystem.delete_file(path)
            except FileNotFoundError:
                return False
            return True
        parts = relative.split("/")
        fd = os.open(self.path, os.O_RDONLY | _DIRECTORY | _CLOEXEC)
        level = self.path
        try:
            for part in parts[:-1]:
                level = os.path.join(level, part)
                flags = os.O_RDONLY | _DIRECTORY | _NOFOLLOW | _CLOEXEC
                try:
                    inner = os.open(part, flags, dir_fd=fd)
                except FileNotFoundError:
                    return False
                except OSError as error:
                    if error.errno in (errno.ELOOP, errno.ENOTDIR):
                        raise _link_refused(level) from None
                    raise
                os.close(fd)
                fd = inner
            try:
                mode = os.stat(parts[-1], dir_fd=fd, follow_symlinks=False).st_mode
            except FileNotFoundError:
                return False
            if not stat.S_ISREG(mode):
                return False
            os.unlink(parts[-1], dir_fd=fd)
            return True
        finally:
            os.close(fd)

    def remove_made(self) -> int:
        """Removes the folders this store made below the dataset's, where
        they are empty, deepest first; returns how many. The dataset's own
        folder stays (its lock lets go of it)."""
        removed = 0
        for folder in reversed(self.made):
            if folder == self.path:
                continue
            try:
                os.rmdir(folder)
                removed += 1
            except OSError:
                pass  # not empty: another of the run's folders, or a file, stayed
        return removed

    def remove_empty(self) -> int:
        """Removes the empty folders below the folder (the writer makes a
        run's partition folders before their files), entering no link;
        returns how many. An object store keeps no folders of its own."""
        if self.filesystem is not None:
            return 0
        removed = 0
        if not hasattr(os, "fwalk"):
            for folder, _, names in os.walk(self.path, topdown=False):
                if folder != self.path and not names:
                    try:
                        os.rmdir(folder)
                        removed += 1
                    except OSError:
                        pass
            return removed
        # Each folder removed through its parent's descriptor: a folder
        # swapped for a link is never entered nor removed.
        # The folder itself followed, where the user named a link.
        for _, folders, _, fd in os.fwalk(os.path.realpath(self.path), topdown=False):
            for name in folders:
                try:
                    os.rmdir(name, dir_fd=fd)
                    removed += 1
                except OSError:
                    pass  # not empty, or a link
        return removed


def _sync_folder(folder: str) -> None:
    """A folder's entries made durable (a rename in it), where the system can."""
    try:
        fd = os.open(folder, os.O_RDONLY | _DIRECTORY | _CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _destination(dest: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> _Store:
    """The dataset's folder, local or at a URL; a plain file there is refused
    at once."""
    root = os.fsdecode(os.fspath(dest))
    store = _Store(root)
    if _sources._is_url(root):
        filesystem, path, _ = _sources.resolve_url(root)
        if filesystem is not None:
            _sources.refuse_missing_bucket(filesystem, path, dest)
        store = _Store(path, filesystem, root)
    if store.exists(store.path) and not store.is_dir(store.path):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), dest)
    return store
