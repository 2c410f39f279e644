"""Charts of tick files: the SVG that ``tickcat --format=svg`` draws, made by
the same C++ code from the columns already read."""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import stat
from collections.abc import Sequence
from typing import Any, Literal, Union

import numpy as np

from . import _sources, _tickfile

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Gaps = Literal["collapse", "keep"]

#: The chart's size when none is given, as tickcat's.
DEFAULT_WIDTH = 1200
DEFAULT_HEIGHT = 600


class Chart:
    """A chart of the records of one stock, as an SVG 1.1 document.

    ``svg`` is the document (a str; UTF-8 when written), ``save(path)``
    writes it, and Jupyter shows it inline through ``_repr_svg_``.
    """

    def __init__(self, svg: str) -> None:
        self._svg = svg

    @property
    def svg(self) -> str:
        """The SVG document."""
        return self._svg

    def _repr_svg_(self) -> str:
        return self._svg

    def __repr__(self) -> str:
        found = re.search(r"<title>(.*?)</title>", self._svg)
        return f"Chart({found.group(1) if found else ''!r})"

    def save(self, path: PathLike) -> None:
        """Writes the document to ``path`` (UTF-8) at once: into a new file
        beside it, then renamed over it, so that no reader ever sees part of
        it and a failure leaves what was there. A link is followed (the file
        it names is replaced), a file replaced keeps its permissions, and
        what is not a regular file (a device, a pipe) is written to as it is.
        """
        data = self._svg.encode("utf-8")
        target = os.path.realpath(os.fspath(path))
        try:
            status: os.stat_result | None = os.stat(target)
        except FileNotFoundError:
            status = None
        if status is not None and not stat.S_ISREG(status.st_mode):
            if stat.S_ISDIR(status.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            with open(target, "wb") as file:
                file.write(data)
            return
        folder, name = os.path.split(target)
        temporary = _temporary_name(folder, name)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
        try:
            descriptor = os.open(temporary, flags, 0o666)
        except OSError as error:
            raise type(error)(error.errno, error.strerror, path) from None
        try:
            with os.fdopen(descriptor, "wb") as file:
                file.write(data)
                file.flush()
                if status is not None:
                    os.chmod(file.fileno(), stat.S_IMODE(status.st_mode))
                os.fsync(file.fileno())
            os.replace(temporary, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise


def _temporary_name(folder: Any, name: Any) -> Any:
    """A hidden name beside ``name`` for its new content, within the longest
    name a folder takes (255 bytes), however long ``name`` is."""
    tag = secrets.token_hex(8)
    if isinstance(name, bytes):
        return os.path.join(folder, b"." + name[:200] + b"." + tag.encode() + b".tmp")
    short = os.fsdecode(os.fsencode(name)[:200])
    return os.path.join(folder, f".{short}.{tag}.tmp")


def _size(width: int, height: int) -> tuple[int, int]:
    for name, value in (("width", width), ("height", height)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an int, not {value!r}")
        if not 200 <= value <= 10000:
            raise ValueError(f"{name} must be from 200 to 10000 pixels, not {value!r}")
    return int(width), int(height)


def _gaps(gaps: str) -> bool:
    if gaps not in ("collapse", "keep"):
        raise ValueError(f"gaps must be 'collapse' or 'keep', not {gaps!r}")
    return gaps == "keep"


def name_of(given: Any) -> bytes:
    """The bytes a chart names a file by, as tickcat takes its path: the
    path's for a path, else the object's ``name``, else ``<memory>``."""
    if isinstance(given, (str, bytes, os.PathLike)):
        return _sources._raw(given)
    name = getattr(given, "name", None)
    if isinstance(name, (str, bytes, os.PathLike)):
        return _sources._raw(name)
    return b"<memory>"


def draw(
    names: Sequence[bytes],
    files: Sequence[tuple[str, int, int]],
    columns: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray | None],
    width: int,
    height: int,
    gaps: str,
    zone: Any,
    rule: Any,
) -> Chart:
    """The chart of the records in ``columns`` (time, price, volume and each
    row's file, or None for one file) of the files named by ``names``, each
    with its (status, size, record count); ``zone`` the clock's (a ``_tickfile.ClockZone``);
    the stock named by the paths as ``rule`` (a ``_tickfile.PathRule``) reads
    them."""
    size = _size(width, height)
    keep = _gaps(gaps)
    time, price, volume, file = columns
    svg = _tickfile.chart_svg(
        list(names),
        [status for status, _, _ in files],
        [size_ for _, size_, _ in files],
        [count for _, _, count in files],
        np.ascontiguousarray(time, dtype=np.int32),
        np.ascontiguousarray(price, dtype=np.float32),
        np.ascontiguousarray(volume, dtype=np.int64),
        None if file is None else np.ascontiguousarray(file, dtype=np.int32),
        *size,
        keep,
        zone,
        rule,
    )
    return Chart(svg)
