"""Tick files as a lazy polars scan.

>>> import polars as pl, tickfile.polars
>>> ticks = tickfile.polars.scan("archive/")                          # doctest: +SKIP
>>> ticks.filter(pl.col("symbol") == "600634").collect()               # doctest: +SKIP

The scan is a polars IO source (``polars.io.plugins.register_io_source``):
the files are listed when :func:`scan` is called, and read when the query
runs, a group at a time. A predicate on ``exchange``, ``symbol``, ``file``
or ``date`` (where a folder of the path names the date: ``20261221`` or
``2026-12-21``) leaves out the files whose rows cannot match before any is
opened; the rest of it filters each batch. Columns the query does not ask
for are not built, and a ``head`` stops the reading early.
"""

from __future__ import annotations

import datetime as _dt
import logging
import re
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Literal

import polars as pl

from . import _sources, _tickfile
from ._tables import (
    EXCHANGE_UTC_OFFSET,
    PathLike,
    _choice,
    _raise_first,
    _read_sources,
    _utc_offset,
)

__all__ = ["date_of", "scan"]

logger = logging.getLogger(__name__)

_SECONDS_PER_DAY = 86400
# Files read together for a batch, at most: some 10 million records.
_BATCH_BYTES = 200 << 20
# Predicates whose value on a missing key is not the unknown it stands for.
_NULL_AWARE = re.compile(r"is_null|is_not_null|fill_null|null_count|coalesce|is_nan|drop_nulls")

_DATE_FOLDER = re.compile(rb"(\d{4})-?(\d{2})-?(\d{2})")


def date_of(path: PathLike) -> _dt.date | None:
    """The date a folder of the path names (the nearest ``YYYYMMDD`` or
    ``YYYY-MM-DD``), or None."""
    raw = _sources._raw(path)
    for folder in reversed(raw.replace(b"\\", b"/").split(b"/")[:-1]):
        found = _DATE_FOLDER.fullmatch(folder)
        if found:
            try:
                return _dt.date(*(int(part) for part in found.groups()))
            except ValueError:
                continue
    return None


def _schema(offset: int) -> pl.Schema:
    """The columns of every batch: :func:`tickfile.read_many`'s in polars, and
    ``date``."""
    empty = _frame(_read_sources([], 1, "skip", offset), None)
    return empty.schema


def _frame(table: Any, columns: Sequence[str] | None) -> pl.DataFrame:
    frame = pl.DataFrame(table)
    if columns is None or "date" in columns:
        # The stored time counts the wall clock: its day is the trading date.
        frame = frame.with_columns(
            (pl.col("time").cast(pl.Int64) // _SECONDS_PER_DAY)
            .cast(pl.Int32)
            .cast(pl.Date)
            .alias("date")
        )
    return frame if columns is None else frame.select(columns)


def _kept(
    sources: Sequence[_sources.Source], predicate: pl.Expr | None, schema: pl.Schema
) -> list[_sources.Source]:
    """The files whose rows may match the predicate, judged by what their
    paths tell: a file is left out only where the predicate is false for
    every row it could hold (the columns a path cannot tell taken as
    unknown)."""
    if predicate is None or not sources or _NULL_AWARE.search(str(predicate)):
        return list(sources)
    keys = {"file", "exchange", "symbol", "date"}
    used = set(predicate.meta.root_names())
    if not used & keys:
        return list(sources)
    # Only the keys the predicate names: a date is a pattern match a path.
    known = {}
    if used & {"file", "exchange", "symbol"}:
        names, exchanges, symbols = zip(*(_tickfile.path_keys(s.name) for s in sources))
        known["file"] = pl.Series("file", names, pl.String)
        known["exchange"] = pl.Series("exchange", exchanges, pl.String)
        known["symbol"] = pl.Series("symbol", symbols, pl.String)
    dates = [date_of(source.name) for source in sources] if "date" in used else []
    if dates:
        known["date"] = pl.Series("date", dates, pl.Date)
    frame = pl.DataFrame(
        [
            known[name].cast(schema[name])
            if name in known
            else pl.Series(name, [None] * len(sources), schema[name])
            for name in schema.names()
        ]
    )
    try:
        verdict = frame.select(predicate.alias("keep")).to_series()
    except Exception:  # a predicate a frame of keys cannot evaluate: nothing left out
        return list(sources)
    if len(verdict) != len(sources):
        return list(sources)
    # A file whose date its path does not tell stays whatever the predicate
    # says of an unknown date.
    if not dates:
        return [source for source, keep in zip(sources, verdict.to_list()) if keep is not False]
    return [
        source
        for source, keep, date in zip(sources, verdict.to_list(), dates)
        if keep is not False or date is None
    ]


def scan(
    source: PathLike | Iterable[PathLike],
    *,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    damaged: Literal["skip", "keep", "raise"] = "skip",
    utc_offset: float = EXCHANGE_UTC_OFFSET,
    threads: int | None = None,
) -> pl.LazyFrame:
    """Tick files as a :class:`polars.LazyFrame`.

    ``source``, ``filesystem`` and ``pattern`` name the files as for
    :func:`tickfile.read_many` (a glob that matches nothing is a
    ``FileNotFoundError`` here, at once); ``damaged`` and ``utc_offset``
    are read_many's (``"skip"``, the default, leaves damaged and unreadable
    files out and logs each with the ``tickfile.polars`` logger). The
    columns are those of ``polars.DataFrame(tickfile.read_many(...))`` and
    ``date``, the trading date. Files are read when the query runs, in
    groups of some 200 MB, on ``threads`` threads (None: every core).
    """
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    offset = _utc_offset(utc_offset)
    listed = _sources.sources_of(source, filesystem=filesystem, pattern=pattern)
    schema = _schema(offset)
    workers = 0 if threads is None else threads

    def read(
        with_columns: list[str] | None,
        predicate: pl.Expr | None,
        n_rows: int | None,
        batch_size: int | None,
    ) -> Iterator[pl.DataFrame]:
        files = _kept(listed, predicate, schema)
        wanted = None if with_columns is None else list(with_columns)
        # The predicate may need columns the query does not return.
        needed = None
        if wanted is not None:
            extra = [] if predicate is None else predicate.meta.root_names()
            needed = list(dict.fromkeys([*wanted, *extra]))
        left = n_rows
        limit = _BATCH_BYTES if batch_size is None else max(20 * batch_size, 1)
        if n_rows is not None:  # a head: files a few at a time, to stop soon
            limit = min(limit, 20 * max(n_rows, 1))
        for group in _sources.by_bytes(files, limit):
            if left is not None and left <= 0:
                return
            table = _read_sources(group, workers, damaged if damaged != "raise" else "skip", offset)
            if damaged == "raise":
                _raise_first([s.given for s in group], [row for row in _outcomes(table)])
            for row in table.checks:
                if row.status != "ok":
                    logger.warning("skipped, %s: %s", row.status, row.message)
            frame = _frame(table, needed)
            if predicate is not None:
                frame = frame.filter(predicate)
            if wanted is not None:
                frame = frame.select(wanted)
            if left is not None:
                frame = frame.head(left)
                left -= frame.height
            yield frame

    from polars.io.plugins import register_io_source

    return register_io_source(read, schema=schema)


def _outcomes(table: Any) -> list[Any]:
    return table.checks._outcomes
