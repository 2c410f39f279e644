"""Today's file followed while the feed writes it: batches of records as they land."""

from __future__ import annotations

import errno as _errno
import logging
import os
import time as _time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from . import _tickfile
from ._tables import (
    Exchanges,
    LayoutError,
    NotRegularFileError,
    PathLike,
    TickFile,
    _rule,
    _timestamp_of,
)
from ._zones import Zone, zone_of

logger = logging.getLogger("tickfile")


@dataclass
class _BatchOutcome:
    """What a batch says of its file, as a read's outcome does."""

    tick_total: int | None
    record_count: int | None
    size: int
    status: str = "ok"
    records_past_count: int = 0
    message: bytes = b""


def _seconds(name: str, value: Any, *, none: bool) -> float | None:
    if value is None and none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise ValueError(f"{name} must be a number of seconds above 0, not {value!r}")
    return float(value)


def follow(
    path: PathLike,
    *,
    interval: float = 0.1,
    timeout: float | None = None,
    reopen: bool = True,
    timezone: Any = None,
    utc_offset: float | None = None,
    layout: str | None = None,
    exchanges: Exchanges | None = None,
) -> Iterator[TickFile]:
    """Follows a tick file as a writer appends to it, as ``tail -F`` does.

    Yields :class:`TickFile` batches with the columns of :func:`read`
    (``time``, ``timestamp``, ``price``, ``volume``, ``ordinal``), each
    exportable to Arrow, pandas and polars: first the records the file
    already counts, then each record as the count covers it, every record
    once and in order. A count ahead of the bytes (a torn last record) waits
    for them. A file not there yet, or shorter than its header (being made),
    is waited for.

    A file truncated or written anew is read again from its start, and a
    file replaced under the same name (a new day's) is followed from its
    start: the next batch's ``ordinal`` starts at 1 again, and the change is
    logged on the ``tickfile`` logger. With ``reopen=False`` the iteration
    ends there instead.

    ``timeout`` (seconds; None waits for ever) raises :class:`TimeoutError`,
    naming the file and the last record's time, when no new record has come
    for that long: the alert for a stalled feed. ``interval`` (seconds) is
    the longest wait between looks: on Linux inotify tells of a change at
    once and the interval is only a fallback; elsewhere the file is polled
    at it. The GIL is released while waiting; stop iterating (``break``,
    ``close()``) to end, or interrupt it (``KeyboardInterrupt``).

    ``path`` is a local path; ``timezone``, ``utc_offset``, ``layout`` and
    ``exchanges``
    are :func:`read`'s. A directory, FIFO or device raises at once.
    """
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"follow takes a local path, not {type(path).__name__}")
    given = path
    raw = os.fsencode(os.fspath(path))
    wait = _seconds("interval", interval, none=False)
    limit = _seconds("timeout", timeout, none=True)
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    keys = rule.keys([raw])[0]
    if keys is None:
        raise LayoutError(rule.mismatch(raw), given, rule.layout)
    assert wait is not None
    return _batches(given, raw, wait, limit, reopen, zone, rule, keys)


def _batches(
    given: Any,
    raw: bytes,
    interval: float,
    timeout: float | None,
    reopen: bool,
    zone: Zone,
    rule: Any,
    keys: Any,
) -> Iterator[TickFile]:
    follower = _tickfile.Follower(raw, max(1, round(interval * 1000)), zone.clock)
    last_record = _time.monotonic()
    last_time: int | None = None
    while True:
        change, _waiting, not_regular, error, batches, header = follower.look(reopen)
        if not_regular:
            if os.path.isdir(raw):
                raise IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR), given)
            raise NotRegularFileError(f"not a regular file: {os.fsdecode(raw)}", given)
        if error:
            raise OSError(error, os.strerror(error), given)
        if change:
            logger.info("%s: %s", os.fsdecode(raw), change)
        tick_total, record_count, size = header if header else (None, None, 0)
        for _first, columns, arrow in batches:
            outcome = _BatchOutcome(tick_total, record_count, size)
            batch = TickFile(given, outcome, columns, arrow, zone, rule, keys)  # type: ignore[arg-type]
            last_time = int(batch.time[-1])
            last_record = _time.monotonic()
            yield batch
        if change in ("replaced", "gone") and not reopen:
            return
        wait = interval
        if timeout is not None:
            left = timeout - (_time.monotonic() - last_record)
            if left <= 0:
                when = _timestamp_of(last_time, zone)
                last = f"the last at {when.isoformat(sep=' ')}" if when else "none yet"
                raise TimeoutError(
                    _errno.ETIMEDOUT,
                    f"no new record for {timeout:g} s ({last})",
                    os.fsdecode(raw),
                )
            wait = min(wait, left)
        follower.wait(max(1, round(wait * 1000)))
