"""What an archive's rows should be, for the Parquet, Spark and Dask suites:
the files decoded with struct and the path rules written out here, never by
the package under test."""

from __future__ import annotations

import collections
import datetime as dt
import os
import struct
from collections import defaultdict
from collections.abc import Sequence
from pathlib import Path

from conftest import record, tick_file

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
EXCHANGE_HOURS = 8

# (file, exchange, symbol, time, timestamp, price bits, volume, date), one per record
Row = tuple[str, str, str, int, dt.datetime, int, int, dt.date]


def price_bits(price: float) -> int:
    """The bits of a float32 given as a Python float (finite or infinite)."""
    return struct.unpack("<I", struct.pack("<f", price))[0]


def exchange_of(path: str) -> str | None:
    """The nearest folder named sh, sz or bj, in lower case; None where none is
    (the fixtures' names are bare codes)."""
    for folder in reversed(Path(path).parent.parts):
        if folder.lower() in ("sh", "sz", "bj"):
            return folder.lower()
    return None


def records_of(data: bytes, damaged: str) -> list[tuple[int, int, int]] | None:
    """(time, price bits, volume) of each whole counted record; None for a file
    left out (damaged under "skip")."""
    if len(data) < 684:
        return None if damaged == "skip" else []
    (count,) = struct.unpack_from("<i", data, 680)
    present = (len(data) - 684) // 20
    if count > present and damaged == "skip":
        return None
    n = max(0, min(count, present))
    return [struct.unpack_from("<iIi", data, 684 + 20 * i) for i in range(n)]


def expected_rows(paths: Sequence[os.PathLike[str] | str], damaged: str = "skip") -> list[Row]:
    """Every record of the files kept, as sorted tuples."""
    rows = []
    for given in paths:
        path = os.fspath(given)
        try:
            data = Path(path).read_bytes()
        except OSError:
            continue
        records = records_of(data, damaged)
        for time, bits, volume in records or []:
            instant = EPOCH + dt.timedelta(seconds=time - EXCHANGE_HOURS * 3600)
            day = (EPOCH + dt.timedelta(seconds=time)).date()  # the wall clock's date
            rows.append(
                (path, exchange_of(path), Path(path).stem, time, instant, bits, volume, day)
            )
    return sorted(rows)


def aggregates(paths: Sequence[os.PathLike[str] | str]) -> dict[tuple[str, str], tuple]:
    """Per exchange and symbol: records, volume sum, first and last timestamp."""
    per: dict[tuple[str, str], list] = defaultdict(lambda: [0, 0, None, None])
    for _, exchange, symbol, _, instant, _, volume, _ in expected_rows(paths):
        entry = per[exchange, symbol]
        entry[0] += 1
        entry[1] += volume
        entry[2] = instant if entry[2] is None else min(entry[2], instant)
        entry[3] = instant if entry[3] is None else max(entry[3], instant)
    return {key: tuple(entry) for key, entry in per.items()}


# A stored time of the days below: 2026-12-21 09:30:03 on the exchange's clock.
DAY = 1797845403


def day_file(path: Path, day: int, volumes: list[int]) -> Path:
    """A file of one day's records (``day`` days after 2026-12-21), a volume
    each, written by hand."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(
        tick_file([record(DAY + 86400 * day + k, 10.0, v) for k, v in enumerate(volumes)])
    )
    return path


def volumes_of(paths: Sequence[Path]) -> collections.Counter:
    """(file, volume) of every record, decoded with struct."""
    found: collections.Counter = collections.Counter()
    for path in paths:
        data = path.read_bytes()
        for n in range(struct.unpack_from("<i", data, 680)[0]):
            found[str(path), struct.unpack_from("<i", data, 684 + 20 * n + 8)[0]] += 1
    return found
