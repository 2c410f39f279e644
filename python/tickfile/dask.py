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
from dask.dataframe.utils import clear_known_categories

from ._tables import PathLike, TickTable, _choice
from ._tables import read_many as _read_many
from .parquet import symbol_of

__all__ = ["read_many"]

logger = logging.getLogger(__name__)


def _frame(table: TickTable) -> pd.DataFrame:
    """The table as :meth:`TickTable.to_pandas` gives it, with ``symbol`` after
    ``file``, categorical too."""
    frame = table.to_pandas()
    symbols, codes = np.unique([symbol_of(path) for path in table.files], return_inverse=True)
    symbol = pd.Categorical.from_codes(
        codes.astype(np.int32)[table.file] if len(symbols) else table.file,
        categories=pd.Index(symbols.tolist(), dtype=object),
    )
    frame.insert(1, "symbol", symbol)
    return frame


def _partition(paths: Sequence[PathLike], threads: int, damaged: str) -> pd.DataFrame:
    table = _read_many(paths, threads=threads, damaged=damaged)  # type: ignore[arg-type]
    for row in table.checks:
        if row.status != "ok":
            logger.warning("skipped, %s: %s", row.status, row.message)
    return _frame(table)


def read_many(
    paths: Iterable[PathLike],
    *,
    files_per_partition: int = 16,
    threads: int = 1,
    damaged: Literal["skip", "keep", "raise"] = "skip",
) -> dd.DataFrame:
    """Tick files as a :class:`dask.dataframe.DataFrame`, through
    :func:`dask.dataframe.from_map`.

    One partition per ``files_per_partition`` paths, in the order given,
    each read by :func:`tickfile.read_many` on ``threads`` threads (1: Dask
    runs partitions in parallel) with ``damaged`` as there (``"skip"``
    leaves damaged and unreadable files out and logs each on the worker).
    Columns and dtypes are those of :meth:`tickfile.TickTable.to_pandas`
    with ``symbol`` (categorical, the file name without its extension)
    after ``file``; the categories of both differ between partitions, so
    they are unknown to Dask until computed.
    """
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    if not isinstance(files_per_partition, int) or files_per_partition < 1:
        raise ValueError(
            f"files_per_partition must be a positive integer, not {files_per_partition!r}"
        )
    files = list(paths)
    groups = [files[i : i + files_per_partition] for i in range(0, len(files), files_per_partition)]
    meta: Any = clear_known_categories(_frame(_read_many([])), cols=["file", "symbol"])
    if not groups:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(
        _partition,
        groups,
        args=(threads, damaged),
        meta=meta,
        label="tickfile-read",
        enforce_metadata=False,
    )
