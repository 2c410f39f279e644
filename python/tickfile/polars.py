"""Tick files as a lazy polars scan.

>>> import polars as pl, tickfile.polars
>>> ticks = tickfile.polars.scan("archive/")                          # doctest: +SKIP
>>> ticks.filter(pl.col("symbol") == "600634").collect()               # doctest: +SKIP

The scan is a polars IO source (``polars.io.plugins.register_io_source``):
the files are listed, and their paths' keys read, when :func:`scan` is
called; the files are read when the query runs, a group at a time.

Only the keys of the path prune: a predicate on ``file``, ``exchange``,
``symbol`` or ``path_date`` leaves out, before any is opened, the files
whose keys prove that no row can match. The keys are judged as polars would
judge them, nulls and all, in comparisons with a literal (``==``, ``!=``,
``<``, ``<=``, ``>``, ``>=``), ``is_in``, ``is_null`` and ``is_not_null``,
joined by ``&``, ``|``, ``~``, ``all_horizontal`` and ``any_horizontal``;
any other expression (a cast, a function, ``eq_missing``, ``when``) keeps
every file, and filters the rows. A predicate on the records' values
(``date``, ``timestamp``, ``time``, ``price``, ``volume``, ``ordinal``)
never leaves a file out: a file may hold other days than its folder names.
Whatever is left of the predicate filters each batch; columns the query
does not ask for are not built, and a ``head`` stops the reading early.
"""

from __future__ import annotations

import json
import logging
import operator
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Literal

import numpy as np
import polars as pl

from . import _sources
from ._scan import (
    BATCH_BYTES,
    arrow_columns,
    check_batch_bytes,
    groups_of,
    read_group,
    slice_bytes,
    tables_ahead,
)
from ._tables import (
    Exchanges,
    LayoutError,
    PathLike,
    _choice,
    _read_sources,
    _rule,
    _warn_unknown_exchanges,
)
from ._zones import Zone, zone_of

__all__ = ["scan"]

logger = logging.getLogger(__name__)

_SECONDS_PER_DAY = 86400
#: The columns a file's path gives, the same for every row of the file.
_KEYS = ("file", "exchange", "symbol", "path_date")

_COMPARISONS = (operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge)


def _schema(zone: Zone, rule: Any) -> pl.Schema:
    """The columns of every batch: :func:`tickfile.read_many`'s in polars, and
    ``date``."""
    return _frame(_read_sources([], 1, "skip", zone, rule), None).schema


def _frame(table: Any, columns: Sequence[str] | None) -> pl.DataFrame:
    if columns is not None and not columns:
        return pl.DataFrame(height=len(table))
    frame = pl.DataFrame(table)
    if columns is None or "date" in columns:
        frame = _with_date(frame)
    return frame if columns is None else frame.select(columns)


def _with_date(frame: pl.DataFrame) -> pl.DataFrame:
    # The stored time counts the wall clock: its day is the trading date.
    return frame.with_columns(
        (pl.col("time").cast(pl.Int64) // _SECONDS_PER_DAY)
        .cast(pl.Int32)
        .cast(pl.Date)
        .alias("date")
    )


def _needed_frame(table: Any, columns: Sequence[str] | None, arrow: Any) -> pl.DataFrame:
    """:func:`_frame` of the columns needed, built from those alone (and
    ``time`` for ``date``): no dictionary or column the query does not use
    is imported, nor kept alive (``arrow``: the table's Arrow schema)."""
    if columns is None or not columns:
        return _frame(table, columns)
    taken = [name for name in columns if name != "date"]
    if "date" in columns and "time" not in taken:
        taken.append("time")
    frame = pl.from_arrow(arrow_columns(table, taken, arrow))
    assert isinstance(frame, pl.DataFrame)
    if "date" in columns:
        frame = _with_date(frame)
    return frame.select(columns)


def _project(frame: pl.DataFrame, columns: list[str] | None) -> pl.DataFrame:
    """The columns asked for; none at all keeps the height, which a count
    needs."""
    if columns is None:
        return frame
    if not columns:
        return pl.DataFrame(height=frame.height)
    return frame.select(columns)


def _keys_frame(sources: Sequence[_sources.Source], rule: Any, schema: pl.Schema) -> pl.DataFrame:
    """One row a file of the keys its path gives, typed as the batches are;
    a path that does not fit the layout raises :class:`LayoutError`."""
    found = rule.keys([source.name for source in sources])
    for source, keys in zip(sources, found):
        if keys is None:
            raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
    names, exchanges, symbols, days = zip(*found) if found else ((), (), (), ())
    # Warned once, here, not by every batch the query reads.
    _warn_unknown_exchanges([source.name for source in sources], exchanges, symbols, rule)
    return pl.DataFrame(
        [
            pl.Series("file", names, pl.String).cast(schema["file"]),
            pl.Series("exchange", exchanges, pl.String).cast(schema["exchange"]),
            pl.Series("symbol", symbols, pl.String).cast(schema["symbol"]),
            pl.Series("path_date", days, pl.Int32).cast(schema["path_date"]),
        ]
    )


# What a node of the predicate may be for some row of each file: three
# arrays, one a file, of whether it may be true, false, null.
_Values = tuple[np.ndarray, np.ndarray, np.ndarray]


def _any_value(n: int) -> _Values:
    every = np.ones(n, dtype=bool)
    return every, every, every


def _exact(node: pl.Expr, keys: pl.DataFrame) -> _Values:
    """A node of the keys alone, evaluated by polars on one row a file."""
    try:
        value = keys.select(node).to_series().cast(pl.Boolean)
    except Exception:  # whatever polars makes of it on the rows, it is unknown here
        return _any_value(keys.height)
    if len(value) != keys.height:
        return _any_value(keys.height)
    return (
        value.fill_null(False).to_numpy(),
        (~value).fill_null(False).to_numpy(),
        value.is_null().to_numpy(),
    )


def _and(a: _Values, b: _Values) -> _Values:
    # Kleene: false wins, then null.
    return (
        a[0] & b[0],
        a[1] | b[1],
        (a[2] & (b[0] | b[2])) | (b[2] & (a[0] | a[2])),
    )


def _or(a: _Values, b: _Values) -> _Values:
    return (
        a[0] | b[0],
        a[1] & b[1],
        (a[2] & (b[1] | b[2])) | (b[2] & (a[1] | a[2])),
    )


def _not(a: _Values) -> _Values:
    return a[1], a[0], a[2]


def _is_key(node: pl.Expr) -> bool:
    return node.meta.is_column() and node.meta.output_name() in _KEYS


def _is_constant(node: pl.Expr) -> bool:
    return node.meta.is_literal() and node.meta.is_scalar()


def _built(node: pl.Expr, children: list[pl.Expr], build: Callable[..., pl.Expr]) -> bool:
    """Whether the node is build(*children), the children in either order
    (polars's meta.pop() gives a node's inputs last first)."""
    if node.meta.eq(build(*reversed(children))):
        return True
    return len(children) > 1 and node.meta.eq(build(*children))


def _operator(node: pl.Expr) -> str | None:
    """A binary node's operator as polars names it: the optimiser's
    LogicalAnd and LogicalOr (any_horizontal's rewriting) have no Python
    spelling to build for meta.eq."""
    try:
        tree = json.loads(node.meta.serialize(format="json"))
    except Exception:  # an expression that has no such form is unknown
        return None
    binary = tree.get("BinaryExpr") if isinstance(tree, dict) else None
    op = binary.get("op") if isinstance(binary, dict) else None
    return op if isinstance(op, str) else None


def _possible(node: pl.Expr, keys: pl.DataFrame) -> _Values:
    """The values the node may take on the rows of each file, proved from the
    keys where the node is one this knows, else any."""
    children = node.meta.pop()
    n = keys.height
    if len(children) == 2:
        a, b = children
        if _built(node, children, operator.and_) or _operator(node) == "LogicalAnd":
            return _and(_possible(a, keys), _possible(b, keys))
        if _built(node, children, operator.or_) or _operator(node) == "LogicalOr":
            return _or(_possible(a, keys), _possible(b, keys))
        column, other = (a, b) if _is_key(a) else (b, a)
        if (
            _is_key(column)
            and _is_constant(other)
            and any(_built(node, children, compare) for compare in _COMPARISONS)
        ):
            return _exact(node, keys)
        for column, other in ((b, a), (a, b)):
            if _is_key(column) and other.meta.is_literal():
                for nulls_equal in (False, True):
                    if node.meta.eq(column.is_in(other, nulls_equal=nulls_equal)):
                        return _exact(node, keys)
    if len(children) == 1:
        (child,) = children
        if node.meta.eq(~child):
            return _not(_possible(child, keys))
        for test, null_is_true in ((pl.Expr.is_null, True), (pl.Expr.is_not_null, False)):
            if node.meta.eq(test(child)):
                if _is_key(child):
                    return _exact(node, keys)
                # Null or not, of a value whose nulls are known.
                may = _possible(child, keys)
                null, other = may[2], may[0] | may[1]
                none = np.zeros(n, dtype=bool)
                return (null, other, none) if null_is_true else (other, null, none)
    if children:
        if _built(node, children, pl.all_horizontal):
            found = _possible(children[0], keys)
            for child in children[1:]:
                found = _and(found, _possible(child, keys))
            return found
        if _built(node, children, pl.any_horizontal):
            found = _possible(children[0], keys)
            for child in children[1:]:
                found = _or(found, _possible(child, keys))
            return found
    return _any_value(n)


def _kept(
    sources: Sequence[_sources.Source], predicate: pl.Expr | None, keys: pl.DataFrame
) -> list[_sources.Source]:
    """The files that may hold a row the predicate keeps: a file is left out
    only where its path's keys prove the predicate is never true of its rows."""
    if predicate is None or not sources or not set(predicate.meta.root_names()) & set(_KEYS):
        return list(sources)
    may_be_true = _possible(predicate, keys)[0]
    return [source for source, keep in zip(sources, may_be_true) if keep]


def scan(
    source: PathLike | Iterable[PathLike],
    *,
    filesystem: Any = None,
    pattern: str = _sources.PATTERN,
    damaged: Literal["skip", "keep", "raise"] = "skip",
    timezone: Any = None,
    utc_offset: float | None = None,
    threads: int | None = None,
    layout: str | None = None,
    exchanges: Exchanges | None = None,
    batch_bytes: int = BATCH_BYTES,
) -> pl.LazyFrame:
    """Tick files as a :class:`polars.LazyFrame`.

    ``source``, ``filesystem`` and ``pattern`` name the files as for
    :func:`tickfile.read_many`, and ``layout`` and ``exchanges`` read their
    paths' keys as it does; a glob that matches nothing or a path that does
    not exist is a ``FileNotFoundError``, and a path that does not fit the
    layout a :class:`tickfile.LayoutError`, here, at once. ``damaged``,
    ``timezone`` and ``utc_offset`` are read_many's (``"skip"``, the default, leaves damaged
    and unreadable files out and logs each with the ``tickfile.polars``
    logger).

    The columns are those of ``polars.DataFrame(tickfile.read_many(...))``
    (``file``, ``exchange``, ``symbol``, ``path_date``, ``ordinal``,
    ``time``, ``timestamp``, ``price``, ``volume``) and ``date``, the
    trading date: the day of the record's ``time``, which counts the
    exchange's wall clock. A filter on ``file``, ``exchange``, ``symbol`` or
    ``path_date`` leaves unopened the files whose paths prove it false or
    null for all their rows; a filter on any other column leaves out no
    file. Files are read when the query runs, in groups of at most
    ``batch_bytes`` of file (64 MB), and a file larger than an eighth of that
    in slices of about an eighth of ``batch_bytes`` of its records, as
    :func:`tickfile.scan` reads them,
    each on ``threads`` threads (None: every core the process may use), a
    group or two ahead of polars; a ``head`` stops after the group or slice
    that holds its last row. A file read in slices is judged by ``damaged``
    at its first slice; found unreadable by a later one, or changed since it
    was listed, it fails the query there (an ``OSError``), whatever
    ``damaged`` is.
    """
    _choice("damaged", damaged, ("skip", "keep", "raise"))
    check_batch_bytes(batch_bytes)
    zone = zone_of(timezone, utc_offset)
    rule = _rule(layout, exchanges)
    listed = _sources.sources_of(source, filesystem=filesystem, pattern=pattern)
    schema = _schema(zone, rule)
    arrow = _read_sources([], 1, "skip", zone, rule).to_arrow().schema
    keys = _keys_frame(listed, rule, schema)
    workers = 0 if threads is None else threads

    def read(
        with_columns: list[str] | None,
        predicate: pl.Expr | None,
        n_rows: int | None,
        batch_size: int | None,
    ) -> Iterator[pl.DataFrame]:
        # n_rows counts the source's first rows, before the predicate: no
        # file may be left out of those.
        files = list(listed) if n_rows is not None else _kept(listed, predicate, keys)
        wanted = None if with_columns is None else list(with_columns)
        # The predicate may need columns the query does not return.
        needed = None
        if wanted is not None:
            extra = [] if predicate is None else predicate.meta.root_names()
            needed = list(dict.fromkeys([*wanted, *extra]))
        left = n_rows
        # Groups by bytes of file, as the stream of tickfile.scan reads them:
        # polars' row hint (batch_size) would make groups of a few files on
        # one thread each; a head takes files a few at a time, to stop soon.
        limit = batch_bytes if n_rows is None else min(batch_bytes, 20 * max(n_rows, 1))
        groups = groups_of(files, limit, slice_bytes(batch_bytes))
        # A head reads no file past the rows still wanted: the first rows of
        # a big file, not all of it.
        rows_left = None if n_rows is None else (lambda: max(left or 0, 0))
        tables = tables_ahead(groups, read_group(damaged, workers, zone, rule, logger, rows_left))
        try:
            for table in tables:
                frame = _needed_frame(table, needed, arrow)
                del table  # the columns not needed, freed
                if left is not None:
                    frame = frame.head(left)
                    left -= frame.height
                if predicate is not None:
                    frame = frame.filter(predicate)
                yield _project(frame, wanted)
                if left is not None and left <= 0:
                    return
        finally:
            tables.close()  # what was read ahead, dropped

    from polars.io.plugins import register_io_source

    return register_io_source(read, schema=schema)
