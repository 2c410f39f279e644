"""Tick files as numpy, pandas, Arrow, polars and DuckDB columns, validated.

A tick file is a 684-byte header carrying two counts (the tick total and the
record count), then 20-byte trade records: time, price and volume. This
package reads them through the same C++ reader as ``tickcat``, with the same
checks, and hands the records over as columns without copying them:

>>> import tickfile
>>> day = tickfile.read("600634.L2D")              # doctest: +SKIP
>>> day.to_pandas().head()                         # doctest: +SKIP
>>> table = tickfile.read_many(paths, damaged="skip")  # doctest: +SKIP
>>> table.checks.to_pandas()                       # doctest: +SKIP
>>> stream = tickfile.scan("archive/", columns=["symbol", "volume"])  # doctest: +SKIP
>>> day.chart()                                    # doctest: +SKIP
>>> for batch in tickfile.follow("TEMP/600634.L2D"):  # doctest: +SKIP
...     print(len(batch))                          # today's, as the feed writes it

A file's ``time`` is the exchange's wall clock (UTC+8) counted as if it were
UTC; the ``timestamp`` column is the trade's instant by the rules of the
clock's zone (``timezone=``, default ``"Asia/Shanghai"``), shown on that clock
(``2026-12-21 09:30:03+08:00``) and labeled with the zone's name.
Tables of many files carry each record's ``file``, and its ``exchange``,
``symbol`` and ``path_date`` as its path names them (:func:`path_keys`), and
every table the record's ``ordinal`` in its file; ``volume`` is int64, so
that sums are exact everywhere.

Damaged files are reported, never hidden: :func:`read` raises
:class:`DamagedFileError` unless asked to keep what is there, and every table
of many files carries the check of every path it was given.
"""

from __future__ import annotations

from ._chart import Chart
from ._follow import follow
from ._plot import chart
from ._scan import scan
from ._tables import (
    EXCHANGE_TIMEZONE,
    EXCHANGE_UTC_OFFSET,
    CheckRow,
    CheckTable,
    DamagedFileError,
    LayoutError,
    NotRegularFileError,
    PathKeys,
    TickFile,
    TickTable,
    UnknownExchangeWarning,
    check,
    exchange_of,
    name_text,
    path_keys,
    read,
    read_many,
    symbol_of,
)
from ._version import __version__
from .parquet import write_parquet

__all__ = [
    "EXCHANGE_TIMEZONE",
    "EXCHANGE_UTC_OFFSET",
    "Chart",
    "CheckRow",
    "CheckTable",
    "DamagedFileError",
    "LayoutError",
    "NotRegularFileError",
    "PathKeys",
    "TickFile",
    "TickTable",
    "UnknownExchangeWarning",
    "__version__",
    "chart",
    "check",
    "exchange_of",
    "follow",
    "name_text",
    "path_keys",
    "read",
    "read_many",
    "scan",
    "symbol_of",
    "write_parquet",
]
