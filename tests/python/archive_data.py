"""What an archive's rows should be, from tickfile.read_many (tested on its own
against struct decoding), for the Parquet, Spark and Dask suites."""

from __future__ import annotations

import datetime as dt
import os
import struct
from collections import defaultdict
from collections.abc import Sequence
from pathlib import Path

import numpy as np

import tickfile

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)

# (file, symbol, time, utc, price bits, volume, date), one per record
Row = tuple[str, str, int, dt.datetime, int, int, dt.date]


def price_bits(price: float) -> int:
    """The bits of a float32 given as a Python float (finite or infinite)."""
    return struct.unpack("<I", struct.pack("<f", price))[0]


def expected_rows(paths: Sequence[os.PathLike[str] | str], damaged: str = "skip") -> list[Row]:
    """Every record of the files read_many keeps, as sorted tuples."""
    table = tickfile.read_many(paths, damaged=damaged)
    rows = []
    bits = table.price.view(np.uint32).tolist()
    for index, time, price, volume in zip(
        table.file.tolist(), table.time.tolist(), bits, table.volume.tolist()
    ):
        path = os.fspath(table.files[index])
        utc = EPOCH + dt.timedelta(seconds=time)
        rows.append((path, Path(path).stem, time, utc, price, volume, utc.date()))
    return sorted(rows)


def aggregates(paths: Sequence[os.PathLike[str] | str]) -> dict[str, tuple]:
    """Per symbol: records, volume sum, first and last utc."""
    per: dict[str, list] = defaultdict(lambda: [0, 0, None, None])
    for _, symbol, _, utc, _, volume, _ in expected_rows(paths):
        entry = per[symbol]
        entry[0] += 1
        entry[1] += volume
        entry[2] = utc if entry[2] is None else min(entry[2], utc)
        entry[3] = utc if entry[3] is None else max(entry[3], utc)
    return {symbol: tuple(entry) for symbol, entry in per.items()}
