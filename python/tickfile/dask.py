"""Tick files as a Dask DataFrame, one partition per group of files.

>>> import tickfile.dask
>>> paths = sorted(glob.glob("archive/**/*.L2D", recursive=True))  # doctest: +SKIP
>>> ticks = tickfile.dask.read_many(paths)                         # doctest: +SKIP
>>> ticks.groupby("symbol", observed=True).volume.sum().compute()  # doctest: +SKIP

Each partition is read by :func:`tickfile.read_many` where the task runs,
so on a cluster the workers need the package and the files at the same
paths.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable, Sequence
from typing import Any, Literal

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa

from . import _sources
from ._tables import (
    EXCHANGE_UTC_OFFSET,
    LayoutError,
    PathLike,
    TickTable,
    _choice,
    _read_sources,
    _rule,
    _utc_offset,
    _warn_unknown_exchanges,
)

__all__ = ["read_many"]

logger = logging.getLogger(__name__)

_SECONDS_PER_DAY = 86400
_KEYS = ("file", "exchange", "symbol")


def _frame(table: TickTable, categories: dict[str, list[str]]) -> pd.DataFrame:
    """The table as :meth:`TickTable.to_pandas` gives it, with ``date`` added
    and the key columns' categories those of the whole frame: every
    partition then codes them alike, whatever files it holds."""
    frame = table.to_pandas()
    for key in _KEYS:
        frame[key] = frame[key].cat.set_categories(categories[key])
    days = np.floor_divide(table.time, _SECONDS_PER_DAY)  # the wall clock's day
    frame["date"] = pd.array(pa.array(days).view(pa.date32()), dtype=pd.ArrowDtype(pa.date32()))
    return frame


def _partition(
    sources: Sequence[_sources.Source],
    threads: int,
    damaged: str,
    utc_offset: float,
    categories: dict[str, list[str]],
    layout: str | None = None,
    exchanges: dict[str, str] | None = None,
) -> pd.DataFrame:
    # Remote files are fetched here, on the worker that runs the task; the
    # listing warned of unknown exchanges already.
    rule = _rule(layout, exchanges)
    table = _read_sources(sources, threads, damaged, _utc_offset(utc_offset), rule, warn=False)
    for row in table.checks:
        if row.status != "ok":
            logger.warning("skipped, %s: %s", row.status, row.message)
    return _frame(table, categories)


def read_many(
    paths: PathLike | Iterable[PathLike],
    *,
    files_per_partition: int | None = None,
    max_partition_bytes: int = 128 << 20,
    threads: int = 1,
    damaged: Literal["skip", "keep", "raise"] = "skip",
    utc_offset: float = EXCHANGE_UTC_OFFSET,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    layout: str | None = None,
    exchanges: dict[str, str] | None = None,
) -> dd.DataFrame:
    """Tick files as a :class:`dask.dataframe.DataFrame`, through
    :func:`dask.dataframe.from_map`.

    ``paths``, ``filesystem`` and ``pattern`` name the files as for
    :func:`tickfile.read_many`; the listing is made here, and the files are
    read where the tasks run (remote ones fetched by the workers). Files
    follow each other in partitions of up to ``max_partition_bytes`` (128 MiB,
    as Spark's file sources; a larger file is a partition of its own), and
    of up to ``files_per_partition`` files where that is given, each read
    by :func:`tickfile.read_many` on ``threads`` threads (1: Dask runs
    partitions in parallel) with ``damaged`` and ``utc_offset`` as there
    (``"skip"`` leaves damaged and unreadable files out and logs each on the
    worker); ``layout`` and ``exchanges`` are read_many's (a path that does
    not fit the layout raises :class:`~tickfile.LayoutError` here). Columns
    are those of the Parquet dataset and the Spark source: ``file``,
    ``exchange`` (NaN where the path names none) and ``symbol``
    (categorical, with the categories of all the paths given known to Dask,
    so that a group-by of any number of files works on a cluster),
    ``path_date`` (``date32[pyarrow]``, null where the path names none),
    ``ordinal``, ``time``, ``timestamp``
    (``datetime64[us, UTC+08:00]``), ``price``, ``volume`` (int64) and
    ``date`` (the trading date, ``date32[pyarrow]``).
    """
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    _utc_offset(utc_offset)
    if files_per_partition is not None and (
        not isinstance(files_per_partition, int) or files_per_partition < 1
    ):
        raise ValueError(
            f"files_per_partition must be a positive integer, not {files_per_partition!r}"
        )
    if not isinstance(max_partition_bytes, int) or max_partition_bytes < 1:
        raise ValueError(
            f"max_partition_bytes must be a positive integer, not {max_partition_bytes!r}"
        )
    rule = _rule(layout, exchanges)
    sources = _sources.sources_of(paths, filesystem=filesystem, pattern=pattern)
    keys = rule.keys([source.name for source in sources])
    for source, found in zip(sources, keys):
        if found is None:
            raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
    _warn_unknown_exchanges(
        [source.name for source in sources], [k[1] for k in keys], [k[2] for k in keys], rule
    )
    categories = {
        "file": list(dict.fromkeys(k[0] for k in keys)),
        "exchange": sorted({k[1] for k in keys if k[1] is not None}),
        "symbol": sorted({k[2] for k in keys}),
    }
    groups = _sources.by_bytes(sources, max_partition_bytes, files_per_partition)
    meta = _frame(_read_sources([], 1, "skip", _utc_offset(utc_offset)), categories)
    if not groups:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(
        _partition,
        groups,
        args=(threads, damaged, utc_offset, categories, layout, exchanges),
        meta=meta,
        label="tickfile-read",
        enforce_metadata=False,
    )
