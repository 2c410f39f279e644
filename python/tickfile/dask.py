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
import os
from collections.abc import Iterable, Sequence
from typing import Any, Literal

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa

from . import _sources
from ._tables import (
    LayoutError,
    PathLike,
    TickTable,
    _choice,
    _read_sources,
    _rule,
    _warn_unknown_exchanges,
)
from ._zones import zone_of

__all__ = ["read_many"]

logger = logging.getLogger(__name__)

_SECONDS_PER_DAY = 86400
_KEYS = ("file", "exchange", "symbol")
_BLOCKSIZE = 128 << 20


def _cluster_threads() -> int:
    """The threads that run tasks: the active ``distributed`` client's
    workers', else the machine's cores (Dask's own scheduler's pool)."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):  # no distributed, or no client
        return os.cpu_count() or 1
    return max(1, sum(client.nthreads().values()))


def _shared_out(sources: Sequence[_sources.Source], parts: int) -> list[list[_sources.Source]]:
    """The files, in order, in ``parts`` groups (of one file at least) of
    about equal bytes."""
    if not sources:
        return []
    sizes = [max(_sources.size_of(source), 1) for source in sources]
    groups = []
    start = 0
    left = sum(sizes)
    for remaining in range(parts, 1, -1):
        target = left / remaining
        end = start + 1
        taken = sizes[start]
        # Up to the file nearest the share, leaving a file for each part after.
        while end < len(sources) - (remaining - 1) and taken + sizes[end] / 2 <= target:
            taken += sizes[end]
            end += 1
        groups.append(list(sources[start:end]))
        left -= taken
        start = end
    groups.append(list(sources[start:]))
    return groups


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
    timezone: str,
    categories: dict[str, list[str]],
    layout: str | None = None,
    exchanges: dict[str, str] | None = None,
) -> pd.DataFrame:
    # Remote files are fetched here, on the worker that runs the task; the
    # listing warned of unknown exchanges already.
    rule = _rule(layout, exchanges)
    table = _read_sources(sources, threads, damaged, zone_of(timezone), rule, warn=False)
    for row in table.checks:
        if row.status != "ok":
            logger.warning("skipped, %s: %s", row.status, row.message)
    return _frame(table, categories)


def read_many(
    paths: PathLike | Iterable[PathLike],
    *,
    blocksize: int | None = None,
    npartitions: int | None = None,
    files_per_partition: int | None = None,
    max_partition_bytes: int | None = None,
    threads: int = 1,
    damaged: Literal["skip", "keep", "raise"] = "skip",
    timezone: Any = None,
    utc_offset: float | None = None,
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
    follow each other in partitions of up to ``blocksize`` bytes (128 MiB by
    default, as Spark's file sources; a larger file is a partition of its
    own; ``max_partition_bytes`` is another name for it), and of up to
    ``files_per_partition`` files where that is given; never fewer
    partitions than the threads of the cluster's workers (of the active
    ``distributed`` client, else the machine's cores, which Dask's own
    scheduler uses), as far as there are files, so that every thread has
    work: the files then shared out in partitions of about equal bytes.
    ``npartitions`` instead makes that many partitions (at most one a file),
    of about equal bytes. Each is read by :func:`tickfile.read_many` on
    ``threads`` threads (1: Dask runs partitions in parallel) with
    ``damaged``, ``timezone`` and ``utc_offset`` as there
    (``"skip"`` leaves damaged and unreadable files out and logs each on the
    worker); ``layout`` and ``exchanges`` are read_many's (a path that does
    not fit the layout raises :class:`~tickfile.LayoutError` here). Columns
    are those of the Parquet dataset and the Spark source: ``file``,
    ``exchange`` (NaN where the path names none) and ``symbol``
    (categorical, with the categories of all the paths given known to Dask,
    so that a group-by of any number of files works on a cluster),
    ``path_date`` (``date32[pyarrow]``, null where the path names none),
    ``ordinal``, ``time``, ``timestamp``
    (``datetime64[us, Asia/Shanghai]``, the zone's name), ``price``,
    ``volume`` (int64) and
    ``date`` (the trading date, ``date32[pyarrow]``).
    """
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    zone = zone_of(timezone, utc_offset)
    for name, value in (
        ("files_per_partition", files_per_partition),
        ("blocksize", blocksize),
        ("max_partition_bytes", max_partition_bytes),
        ("npartitions", npartitions),
    ):
        if value is not None and (
            not isinstance(value, int) or isinstance(value, bool) or value < 1
        ):
            raise ValueError(f"{name} must be a positive integer, not {value!r}")
    if blocksize is not None and max_partition_bytes is not None:
        raise ValueError("give blocksize or max_partition_bytes (its other name), not both")
    blocksize = blocksize or max_partition_bytes
    if npartitions is not None and (blocksize is not None or files_per_partition is not None):
        raise ValueError("give npartitions, or blocksize and files_per_partition, not both")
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
    if npartitions is not None:
        groups = _shared_out(sources, min(npartitions, len(sources)))
    else:
        groups = _sources.by_bytes(sources, blocksize or _BLOCKSIZE, files_per_partition)
        wanted = min(_cluster_threads(), len(sources))
        if len(groups) < wanted:
            groups = [
                part
                for group in _shared_out(sources, wanted)
                for part in _sources.by_bytes(group, blocksize or _BLOCKSIZE, files_per_partition)
            ]
    meta = _frame(_read_sources([], 1, "skip", zone), categories)
    if not groups:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(
        _partition,
        groups,
        args=(threads, damaged, zone.name, categories, layout, exchanges),
        meta=meta,
        label="tickfile-read",
        enforce_metadata=False,
    )
