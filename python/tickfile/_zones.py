"""The zone of the clock a tick file's times count.

A file's ``time`` is the wall clock's reading counted as if it were UTC; the
zone's rules (the IANA zone database, through :mod:`zoneinfo`) say which
offset east of UTC the clock had, and so the instant. A wall time read twice
(the clock set back) is the earlier instant; one skipped (set forward) is
read at the offset before the change, which is the skipped time moved on by
the gap: ``zoneinfo``'s ``fold=0``.
"""

from __future__ import annotations

import datetime as _dt
import functools
import re
import zoneinfo
from collections.abc import Callable
from typing import Any

from . import _tickfile

#: The zone of the clock a tick file's times count by default: the
#: exchanges' wall clock (Shanghai, Shenzhen and Beijing keep China's time).
EXCHANGE_TIMEZONE = "Asia/Shanghai"

_OFFSET = re.compile(r"([+-])([0-9]{2}):?([0-9]{2})")
_DAY = 86400
# The step at which a zone's offset is looked at for its changes.
_STEP = 7 * _DAY
# The instants whose offsets matter: those of every int32 wall time, read at
# any offset under a day.
_FIRST = -(2**31) - 2 * _DAY
_LAST = 2**31 + 2 * _DAY


class Zone:
    """A clock's zone: its name as Arrow labels timestamps with it
    (``"Asia/Shanghai"``, ``"+08:00"``), its ``tzinfo``, the extension's rule
    (``clock``) and, for a zone of one offset, that offset in seconds east of
    UTC (``fixed``). The rule is found when first asked for: a run that reads
    no file needs the zone's name alone, and finding a zone's changes took a
    tenth of a run over an unchanged archive."""

    __slots__ = ("_clock", "_fixed", "_rules", "name", "tzinfo")

    def __init__(
        self, name: str, tzinfo: _dt.tzinfo, rules: Callable[[], tuple[int, list[tuple[int, int]]]]
    ) -> None:
        self.name = name
        self.tzinfo = tzinfo
        self._rules = rules  # the offset before the first change, and the changes
        self._clock: Any = None
        self._fixed: int | None = None

    def _find(self) -> None:
        if self._clock is None:
            initial, changes = self._rules()
            self._fixed = None if changes else initial
            self._clock = _tickfile.ClockZone(
                self.name, initial, changes
            )  # set last: it says found

    @property
    def clock(self) -> Any:
        self._find()
        return self._clock

    @property
    def fixed(self) -> int | None:
        self._find()
        return self._fixed

    def label_clock(self) -> Any:
        """An extension's rule of the zone's name alone, no offset found: for
        a table of no rows, which places no time but labels its columns."""
        return self._clock if self._clock is not None else _tickfile.ClockZone(self.name, 0, [])

    def __repr__(self) -> str:
        return f"Zone({self.name!r})"


def _utc_offset(hours: float) -> int:
    """``utc_offset`` in hours, checked, as seconds east of UTC."""
    valid = isinstance(hours, (int, float)) and not isinstance(hours, bool)
    minutes = float(hours) * 60 if valid else 0.0
    if not valid or not -24 * 60 < minutes < 24 * 60 or minutes != round(minutes):
        raise ValueError(
            f"utc_offset must be hours east of UTC in whole minutes, above -24 and below 24,"
            f" not {hours!r}"
        )
    return round(minutes) * 60


def _zone_name(offset: int) -> str:
    """The zone of an offset as Arrow names it, and the binding: ``+08:00``."""
    minutes = abs(offset) // 60
    return f"{'-' if offset < 0 else '+'}{minutes // 60:02}:{minutes % 60:02}"


@functools.cache
def fixed_zone(offset: int) -> Zone:
    """The zone of one offset, in seconds east of UTC (whole minutes)."""
    tzinfo = _dt.timezone(_dt.timedelta(seconds=offset))
    return Zone(_zone_name(offset), tzinfo, lambda: (offset, []))


def _offset_at(zone: _dt.tzinfo, instant: int) -> int:
    shown = _dt.datetime.fromtimestamp(instant, zone).utcoffset()
    assert shown is not None  # a zone gives every instant an offset
    return int(shown.total_seconds())


def _transitions(zone: _dt.tzinfo) -> tuple[int, list[tuple[int, int]]]:
    """The offset before the first instant that matters, and each change
    after it: (first instant of the new offset, the offset). Found by the
    zone's offset a week apart, each change then to the second: no zone of
    the database changes its offset twice within a week (a day's step finds
    the same changes in every zone; a week's is a seventh of the 45 ms a
    process paid for its first zone)."""
    initial = previous = _offset_at(zone, _FIRST)
    changes = []
    at = _FIRST
    while at < _LAST:
        offset = _offset_at(zone, at + _STEP)
        if offset != previous:
            low, high = at, at + _STEP  # previous at low, another at high
            while high - low > 1:
                middle = (low + high) // 2
                if _offset_at(zone, middle) == previous:
                    low = middle
                else:
                    high = middle
            previous = _offset_at(zone, high)
            changes.append((high, previous))
        at += _STEP
    return initial, changes


@functools.lru_cache(maxsize=64)
def named_zone(name: str) -> Zone:
    """The zone of an IANA name (``"America/New_York"``) or of a fixed
    offset written ``"+08:00"``; ValueError for any other text."""
    match = _OFFSET.fullmatch(name)
    if match:
        sign, hours, minutes = match.groups()
        if int(hours) < 24 and int(minutes) < 60:
            seconds = (int(hours) * 3600 + int(minutes) * 60) * (-1 if sign == "-" else 1)
            return fixed_zone(seconds)
    try:
        zone = zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError) as error:
        raise ValueError(
            f"timezone must be a zone of the IANA database (as 'Asia/Shanghai') or an offset"
            f" east of UTC (as '+08:00'), not {name!r}"
        ) from error
    return Zone(name, zone, functools.partial(_transitions, zone))


def zone_of(timezone: Any = None, utc_offset: float | None = None) -> Zone:
    """The zone of a call's ``timezone`` (a name, an offset as text, a
    ``zoneinfo.ZoneInfo`` or a fixed ``datetime.timezone``; None: the
    exchanges') or, for callers of the offset alone, its ``utc_offset`` in
    hours."""
    if utc_offset is not None:
        if timezone is not None:
            raise ValueError("give timezone or utc_offset, not both")
        return fixed_zone(_utc_offset(utc_offset))
    if timezone is None:
        return named_zone(EXCHANGE_TIMEZONE)
    if isinstance(timezone, zoneinfo.ZoneInfo):
        if timezone.key is None:  # read from a file: no name to label columns with
            raise ValueError("timezone must be a ZoneInfo of a named zone, not one from a file")
        return named_zone(timezone.key)
    if isinstance(timezone, _dt.timezone):
        shown = timezone.utcoffset(None)
        return fixed_zone(_utc_offset(shown.total_seconds() / 3600))
    if not isinstance(timezone, str):
        raise TypeError(
            f"timezone must be a zone's name or an offset as text, not {type(timezone).__name__}"
        )
    return named_zone(timezone)
