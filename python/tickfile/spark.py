"""Tick files as a Spark DataFrame: a Python data source for pyspark 4.

>>> import tickfile.spark
>>> from tickfile.spark import TickFileDataSource
>>> spark.dataSource.register(TickFileDataSource)                       # doctest: +SKIP
>>> ticks = spark.read.format("tickfile").load("archive/**/*.L2D")       # doctest: +SKIP
>>> ticks.groupBy("symbol").agg({"volume": "sum"}).show()                # doctest: +SKIP
>>> tickfile.spark.check(spark, "archive/").where("status != 'ok'").show()  # doctest: +SKIP

The driver only lists the files (a path, a folder, a glob with ``**``, a URL
such as ``s3://bucket/prefix`` of any of these, or a list of them): their
names and sizes, no record. It packs them, in order, into partitions of up
to ``maxPartitionBytes``; the executors read, check and fetch them (remote
files whole), and skip or fail there, so a damaged file is logged where it
is found. On a cluster the package must be installed on the executors, and
local paths be the same there; remote files are fetched through the
filesystem the driver listed them in, with the executors' own credentials.

With the option ``filterPushdown=true`` and the session's
``spark.sql.python.filterPushdown.enabled=true`` (Spark refuses the first
without the second), filters on ``exchange`` and ``symbol`` (``=``, ``<=>``,
``IN`` and their negations) leave out, on the driver before any task runs,
the files whose rows cannot match, as do those on ``date`` (also ``<``,
``<=``, ``>``, ``>=``) for files under a folder named as a date
(``20261221`` or ``2026-12-21``, the nearest one counting), which is taken
to be the date of their rows; Spark still applies the date filters to the
rows read.

Folders reached through symbolic links are listed, each folder once (a link
loop ends), and a file reached by two names is read once. A glob that
matches nothing, or a load none of whose paths exists, fails with
``FileNotFoundError`` ("Path does not exist: ..."); a missing file named
beside others is reported unreadable, as any file that cannot be read.
When no file is left, the DataFrame is empty.
"""

from __future__ import annotations

import datetime as _dt
import json
import logging
import os
import re
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from pyspark.sql.datasource import (
    DataSource,
    DataSourceReader,
    EqualNullSafe,
    EqualTo,
    Filter,
    GreaterThan,
    GreaterThanOrEqual,
    In,
    InputPartition,
    LessThan,
    LessThanOrEqual,
    Not,
)
from pyspark.sql.types import (
    DateType,
    FloatType,
    IntegerType,
    LongType,
    StringType,
    StructField,
    StructType,
    TimestampType,
)

from . import _sources, _tickfile
from ._sources import Source, _has_magic, _one_or_many, _unique, list_sources
from ._tables import (
    EXCHANGE_UTC_OFFSET,
    CheckTable,
    _choice,
    _read_sources,
    _utc_offset,
    exchange_of,
    symbol_of,
)
from ._tickfile import shown_name
from .parquet import _record_batches

if TYPE_CHECKING:
    import pyarrow
    from pyspark.sql import DataFrame, SparkSession

__all__ = [
    "TickFileCheckDataSource",
    "TickFileDataSource",
    "TickFileReader",
    "check",
    "date_folder",
    "files_of",
]

logger = logging.getLogger(__name__)

#: The DataFrame's columns: those of :func:`tickfile.write_parquet`'s rows.
SCHEMA = StructType(
    [
        StructField("file", StringType(), nullable=False),
        StructField("exchange", StringType(), nullable=False),
        StructField("symbol", StringType(), nullable=False),
        StructField("time", IntegerType(), nullable=False),
        StructField("timestamp", TimestampType(), nullable=False),
        StructField("price", FloatType(), nullable=False),
        StructField("volume", LongType(), nullable=False),
        StructField("date", DateType(), nullable=False),
    ]
)

#: The columns of :func:`check`'s rows: those of :class:`tickfile.CheckRow`.
CHECK_SCHEMA = StructType(
    [
        StructField("file", StringType(), nullable=False),
        StructField("status", StringType(), nullable=False),
        StructField("size", LongType()),
        StructField("tick_total", IntegerType()),
        StructField("record_count", IntegerType()),
        StructField("records_present", LongType()),
        StructField("first_timestamp", TimestampType()),
        StructField("last_timestamp", TimestampType()),
        StructField("time_backwards", LongType()),
        StructField("non_finite_prices", LongType()),
        StructField("trailing_bytes", LongType()),
        StructField("message", StringType(), nullable=False),
    ]
)

#: Bytes of files a partition holds at most, as Spark's own file sources.
MAX_PARTITION_BYTES = 128 << 20

#: The options the sources take; Spark hands their names over in lower case.
_OPTIONS = (
    "path",
    "paths",
    "damaged",
    "filesPerPartition",
    "filterPushdown",
    "maxPartitionBytes",
    "utcOffset",
)
_CHECK_OPTIONS = ("path", "paths", "filesPerPartition", "maxPartitionBytes", "utcOffset")

# Spark's byte units, as powers of two: 1k is 1024 bytes.
_UNITS = {"": 0, "b": 0, "k": 10, "kb": 10, "m": 20, "mb": 20, "g": 30, "gb": 30, "t": 40, "tb": 40}

_DATE_FOLDER = re.compile(r"(\d{4})(\d{2})(\d{2})|(\d{4})-(\d{2})-(\d{2})")


def _shown(path: str) -> str:
    """A path on one line, as the package's messages show names."""
    return shown_name(os.fsencode(path))


def _listing(patterns: Any) -> tuple[list[Source], list[str]]:
    """The files the patterns name (every ``*.L2D`` file under a folder) with
    their sizes, and the patterns that match nothing, as
    :func:`tickfile.read_many` lists them."""
    given = _one_or_many(patterns)
    sources, unmatched = list_sources(given)
    if len(given) == 1:
        return sources, unmatched  # the listing takes each file of one name once already
    # Spark's own file sources read a file once, however many names reach it.
    return _unique(sources), unmatched


def files_of(
    patterns: str | bytes | os.PathLike[str] | os.PathLike[bytes] | Iterable[Any],
) -> list[str]:
    """The files that paths, directories and globs name, in order, each once.

    ``patterns`` is one path (a str, bytes or path-like object) or several,
    named as for :func:`tickfile.read_many`: a glob (``*``, ``?``, ``[``;
    ``**`` spans folders) gives its matches in sorted order, a directory
    every ``*.L2D`` file under it, any other path itself (so that a missing
    file is reported, not dropped). Links to folders are followed, each
    folder once; a file reached by two names keeps the first. Paths come
    back as str (bytes decoded as :func:`os.fsdecode` does).
    """
    return [os.fsdecode(source.name) for source in _listing(patterns)[0]]


def date_folder(path: str | bytes) -> _dt.date | None:
    """The date the nearest folder of a path names (``20261221`` or
    ``2026-12-21``, the whole folder name a valid date), or None."""
    text = os.fsdecode(path).replace("\\", "/")
    for folder in reversed(text.split("/")[:-1]):
        found = _DATE_FOLDER.fullmatch(folder)
        if found:
            year, month, day = (int(part) for part in found.groups() if part is not None)
            try:
                return _dt.date(year, month, day)
            except ValueError:
                continue
    return None


def _options(options: Mapping[str, Any], known: Sequence[str]) -> dict[str, Any]:
    """The options by lower-case name, as Spark passes them; none unknown."""
    given = {str(name).lower(): value for name, value in options.items()}
    unknown = sorted(set(given) - {name.lower() for name in known})
    if unknown:
        raise ValueError(
            f"tickfile data source: unknown option {', '.join(map(repr, unknown))};"
            f" the options are {', '.join(known[:-1])} and {known[-1]}"
        )
    return given


def _patterns(options: Mapping[str, Any]) -> list[str]:
    # One path comes as "path", several (load([...])) as a JSON list in "paths".
    patterns: list[str] = []
    if options.get("paths"):
        paths = json.loads(options["paths"])
        if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
            raise ValueError(f"paths must be a JSON list of strings, not {options['paths']!r}")
        patterns.extend(paths)
    if options.get("path"):
        patterns.extend(_one_or_many(options["path"]))
    if not patterns:
        raise ValueError("tickfile data source: no path given: load(PATH) or load([PATHS])")
    return patterns


def _byte_count(name: str, text: Any) -> int:
    """A positive number of bytes, as Spark writes them: 134217728, 128m, 1g."""
    found = re.fullmatch(r"\s*(\d+)\s*([a-z]*)\s*", str(text).lower())
    if found is None or found[2] not in _UNITS or int(found[1]) < 1:
        raise ValueError(
            f"{name} must be a positive number of bytes (134217728, 128m, 1g), not {text!r}"
        )
    return int(found[1]) << _UNITS[found[2]]


# --- Which files a filter leaves out ------------------------------------------

_EQUALITIES = (EqualTo, EqualNullSafe)
_ORDERS = {
    GreaterThan: lambda key, value: key > value,
    GreaterThanOrEqual: lambda key, value: key >= value,
    LessThan: lambda key, value: key < value,
    LessThanOrEqual: lambda key, value: key <= value,
}


def _is_text(value: Any) -> bool:
    return isinstance(value, str)


def _is_date(value: Any) -> bool:
    return isinstance(value, _dt.date) and not isinstance(value, _dt.datetime)


def _column(flt: Filter) -> str | None:
    """The path-told column a filter is on (exchange, symbol or date), if it
    is one of the forms judged here with values of that column's type."""
    if isinstance(flt, Not):
        return _column(flt.child)
    attribute = getattr(flt, "attribute", ())
    if len(attribute) != 1:
        return None
    column = str(attribute[0]).lower()
    if column in ("exchange", "symbol"):
        forms: tuple[type, ...] = (*_EQUALITIES, In)
        fits = _is_text
    elif column == "date":
        forms, fits = (*_EQUALITIES, In, *_ORDERS), _is_date
    else:
        return None
    if not isinstance(flt, forms):
        return None
    values = flt.value if isinstance(flt, In) else (flt.value,)
    return column if all(fits(value) for value in values) else None


def _holds(flt: Filter, key: Any) -> bool:
    """Whether a filter of :func:`_column`'s holds for a file's rows, whose
    column is ``key`` in each."""
    if isinstance(flt, Not):
        return not _holds(flt.child, key)
    if isinstance(flt, _EQUALITIES):
        return bool(key == flt.value)
    if isinstance(flt, In):
        return key in flt.value
    return bool(_ORDERS[type(flt)](key, flt.value))


def _kept(sources: Sequence[Source], filters: Sequence[Filter]) -> list[Source]:
    """The files whose rows may match every filter, judged by their paths."""
    if not filters:
        return list(sources)
    kept = []
    for source in sources:
        keys = {
            "exchange": exchange_of(source.name),
            "symbol": symbol_of(source.name),
            "date": date_folder(source.name),
        }
        # A file whose path names no date may hold rows of any.
        if all(
            keys[column] is None or _holds(flt, keys[column])
            for flt in filters
            if (column := _column(flt)) is not None
        ):
            kept.append(source)
    return kept


# --- Reading ----------------------------------------------------------------------


def _utc_batches(batches: Iterable[pyarrow.RecordBatch]) -> Iterator[pyarrow.RecordBatch]:
    """The batches with their timestamps in UTC, as Spark takes instants."""
    import pyarrow as pa

    instant = pa.timestamp("us", tz="UTC")
    for batch in batches:
        schema = batch.schema
        columns = batch.columns
        for at, field in enumerate(schema):
            if pa.types.is_timestamp(field.type):
                columns[at] = columns[at].cast(instant)
                schema = schema.set(at, field.with_type(instant))
        yield pa.RecordBatch.from_arrays(columns, schema=schema)


def _selected(
    batches: Iterable[pyarrow.RecordBatch], columns: Sequence[tuple[str, bool]]
) -> Iterator[pyarrow.RecordBatch]:
    """The batches' columns (name, nullable) a schema given asks for: Spark
    takes a batch whose fields are nullable as that schema says, no other."""
    import pyarrow as pa

    names = [name for name, _ in columns]
    for batch in batches:
        chosen = batch.select(names)
        fields = [
            field.with_nullable(nullable) for field, (_, nullable) in zip(chosen.schema, columns)
        ]
        yield pa.RecordBatch.from_arrays(chosen.columns, schema=pa.schema(fields))


def _projection(schema: StructType) -> list[tuple[str, bool]] | None:
    """The columns (name, nullable) a schema given to the reader asks for, in
    its order (None for all of them): each must be one of :data:`SCHEMA`'s, of
    its type.
    Spark's Python sources have no column pruning of their own, and every
    column crosses into the JVM: ``.schema("symbol string, price float,
    volume long")`` sends those alone."""
    if schema == SCHEMA:
        return None
    types = {field.name: field.dataType for field in SCHEMA.fields}
    for field in schema.fields:
        if types.get(field.name) != field.dataType:
            known = ", ".join(f"{name} {kind.simpleString()}" for name, kind in types.items())
            raise ValueError(
                f"tickfile data source: no column {field.name} {field.dataType.simpleString()};"
                f" the columns are {known}"
            )
    return [(field.name, field.nullable) for field in schema.fields]


def _checks(sources: Sequence[Source], offset: int) -> CheckTable:
    """:func:`tickfile.check` of files already listed: their headers and
    sizes, every record walked, none kept."""
    buffers, errors = _sources.fetch(sources)
    outcomes, arrow, names = _tickfile.check_files(
        [source.name for source in sources], buffers, errors, 1, offset
    )
    return CheckTable([source.given for source in sources], names, outcomes, arrow, offset)


class TickFileReader(DataSourceReader):
    """Plans groups of tick files on the driver, one group a partition, and
    reads each group on an executor."""

    _known: tuple[str, ...] = _OPTIONS

    def __init__(self, options: Mapping[str, Any]) -> None:
        given = _options(options, self._known)
        self.patterns = _patterns(given)
        self.damaged = _choice("damaged", given.get("damaged", "skip"), ("skip", "raise"))
        self.max_partition_bytes = _byte_count(
            "maxPartitionBytes", given.get("maxpartitionbytes", MAX_PARTITION_BYTES)
        )
        per = given.get("filesperpartition")
        if per is not None and (not str(per).isdigit() or int(per) < 1):
            raise ValueError(f"filesPerPartition must be a positive integer, not {per!r}")
        self.files_per_partition = None if per is None else int(per)
        offset = given.get("utcoffset", str(EXCHANGE_UTC_OFFSET))
        try:
            self.offset = _utc_offset(float(offset))
        except ValueError:
            raise ValueError(
                f"utcOffset must be hours east of UTC in whole minutes, above -24 and below 24,"
                f" not {offset!r}"
            ) from None
        pushdown = str(given.get("filterpushdown", "false")).lower()
        self.pushdown = _choice("filterPushdown", pushdown, ("true", "false")) == "true"
        # Filters pushed by Spark (filterPushdown=true only): files they rule out are left out.
        self.filters: list[Filter] = []
        # The columns of a schema the query gave (.schema(...)): only they go to Spark.
        self.columns: list[tuple[str, bool]] | None = None

    def partitions(self) -> Sequence[InputPartition]:
        """Lists the files, names and sizes only, and packs them by bytes."""
        sources, unmatched = _listing(self.patterns)
        # As Spark's own file sources: a glob that finds nothing fails, and so
        # does a load that names nothing there; a missing file beside others
        # is reported as unreadable where it is read.
        globs = [pattern for pattern in unmatched if _has_magic(pattern)]
        if globs or len(unmatched) == len(self.patterns):
            raise FileNotFoundError(f"Path does not exist: {_shown((globs or unmatched)[0])}")
        groups = _sources.by_bytes(
            _kept(sources, self.filters), self.max_partition_bytes, self.files_per_partition
        )
        # Sources pickle: local ones as names, remote ones with their filesystem
        # (its settings, not the driver's credentials).
        return [InputPartition(tuple(group)) for group in groups]

    def read(self, partition: InputPartition) -> Iterator[pyarrow.RecordBatch]:
        """The partition's files as Arrow record batches of :data:`SCHEMA`;
        each damaged or unreadable one logged here and skipped, or the task
        failed naming it with ``damaged=raise``."""
        table = _read_sources(list(partition.value or ()), 1, self.damaged, self.offset)
        if table.checks.exit_status:
            for row in table.checks:
                if row.status != "ok":
                    logger.warning("skipped, %s: %s", row.status, row.message)
        batches = _record_batches(table, dictionary=False)
        if self.columns is not None:
            batches = _selected(batches, self.columns)
        yield from _utc_batches(batches)


class _FilteringReader(TickFileReader):
    """:class:`TickFileReader` taking Spark's filters. Spark refuses a reader
    that has ``pushFilters`` unless ``spark.sql.python.filterPushdown.enabled``
    is true, hence a class of its own, for ``filterPushdown=true``."""

    def pushFilters(self, filters: list[Filter]) -> Iterable[Filter]:  # noqa: N802 (Spark's name)
        """Keeps the filters on exchange, symbol and date to leave files out;
        hands back to Spark all others, and those on date, which a file's
        folder tells only as the date of all its rows."""
        left = []
        for flt in filters:
            column = _column(flt)
            if column is not None:
                self.filters.append(flt)
            # exchange and symbol come from the path: a file kept matches in every row.
            if column not in ("exchange", "symbol"):
                left.append(flt)
        return left


class _CheckReader(TickFileReader):
    """Plans as :class:`TickFileReader` does; each executor checks its files."""

    _known = _CHECK_OPTIONS

    def read(self, partition: InputPartition) -> Iterator[pyarrow.RecordBatch]:
        """One row of :data:`CHECK_SCHEMA` per file of the partition."""
        import pyarrow as pa

        checks = _checks(list(partition.value or ()), self.offset)
        if not len(checks):
            return
        table = checks.to_arrow()
        messages = pa.array([row.message for row in checks], pa.string())
        table = table.append_column(pa.field("message", pa.string(), nullable=False), messages)
        yield from _utc_batches(table.to_batches())


class TickFileDataSource(DataSource):
    """The ``tickfile`` format: ``spark.read.format("tickfile").load(PATHS)``.

    Options (names in any case; any other is an error): ``damaged``
    (``skip``, the default: damaged and unreadable files are left out, each
    logged by the executor that found it with a warning of the
    ``tickfile.spark`` logger; ``raise``: the first fails its task, naming
    the file), ``maxPartitionBytes`` (default 128 MiB; ``64m``, ``1g`` or a
    count of bytes: files follow each other in a partition up to that many
    bytes, a larger file alone in its own), ``filesPerPartition`` (no
    default: at most that many files in a partition as well),
    ``filterPushdown`` (``false``, the default, or ``true``: filters on
    ``exchange``, ``symbol`` and ``date`` leave files out unread; the
    session needs ``spark.sql.python.filterPushdown.enabled=true``) and
    ``utcOffset`` (hours east of UTC of the clock the files' times count;
    default 8, the exchanges' wall clock). Columns: ``file``, ``exchange``,
    ``symbol``, ``time``, ``timestamp`` (TimestampType: the trade's
    instant, shown in the session's time zone), ``price``, ``volume``
    (LongType), ``date`` (the trading date). A schema given to the reader
    (``.schema("symbol string, price float, volume long")``: any of these
    columns with their types, in any order) is the columns sent: Spark's
    Python sources prune none themselves, and every column sent crosses into
    the JVM.
    """

    @classmethod
    def name(cls) -> str:
        return "tickfile"

    def schema(self) -> StructType:
        TickFileReader(self.options)  # bad options fail load(), not the first action
        return SCHEMA

    def reader(self, schema: StructType) -> DataSourceReader:
        reader = TickFileReader(self.options)
        if reader.pushdown:
            reader = _FilteringReader(self.options)
        reader.columns = _projection(schema)
        return reader


class TickFileCheckDataSource(DataSource):
    """The ``tickfile_check`` format: one row per file, its check, made on
    the executors. :func:`check` loads it; its options are
    :class:`TickFileDataSource`'s but ``damaged``."""

    @classmethod
    def name(cls) -> str:
        return "tickfile_check"

    def schema(self) -> StructType:
        _CheckReader(self.options)
        return CHECK_SCHEMA

    def reader(self, schema: StructType) -> DataSourceReader:
        return _CheckReader(self.options)


def check(
    spark: SparkSession,
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    **options: Any,
) -> DataFrame:
    """The checks of files as a DataFrame, computed on the executors.

    One row per file listed, in order, with :class:`tickfile.CheckRow`'s
    columns: ``file``, ``status`` (``ok``, ``truncated``, ``too-short``,
    ``unreadable``), ``size``, ``tick_total``, ``record_count``,
    ``records_present``, ``first_timestamp``, ``last_timestamp``,
    ``time_backwards``, ``non_finite_prices``, ``trailing_bytes`` and
    ``message``. ``paths`` are named as for the ``tickfile`` format, and
    ``options`` are its ``maxPartitionBytes``, ``filesPerPartition`` and
    ``utcOffset`` (for the timestamps).
    """
    spark.dataSource.register(TickFileCheckDataSource)
    names = [os.fsdecode(os.fspath(path)) for path in _one_or_many(paths)]
    reader = spark.read.format(TickFileCheckDataSource.name())
    return reader.options(**{name: str(value) for name, value in options.items()}).load(names)
