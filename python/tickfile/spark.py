"""Tick files as a Spark DataFrame: a Python data source for pyspark 4.

>>> import tickfile.spark
>>> from tickfile.spark import TickFileDataSource
>>> spark.dataSource.register(TickFileDataSource)                       # doctest: +SKIP
>>> ticks = spark.read.format("tickfile").load("archive/**/*.L2D")       # doctest: +SKIP
>>> ticks.groupBy("symbol").agg({"volume": "sum"}).show()                # doctest: +SKIP
>>> tickfile.spark.check(spark, "archive/").where("status != 'ok'").show()  # doctest: +SKIP

The driver only lists the files (a path, a folder, a glob with ``**``, a URL
such as ``s3://bucket/prefix`` of any of these, or a list of them): their
names and sizes, no record. It reads each file's ``exchange``, ``symbol``
and ``path_date`` from its path (:func:`tickfile.path_keys`, by the options
``layout`` and ``exchanges``), and packs the files, in order, into
partitions of up to ``maxPartitionBytes``; the executors read, check and
fetch them (remote files whole), and skip or fail there, so a damaged file
is logged where it is found. On a cluster the package must be installed on
the executors, and local paths be the same there; remote files are fetched
through the filesystem the driver listed them in, with the executors' own
credentials.

Filters are Spark's to apply, to the rows read: a filter on ``exchange``,
``symbol`` or ``path_date`` reads every file listed. (Spark, 4.3, keeps on a
loaded DataFrame the plan its last pushdown made and reuses it for a later
query on that DataFrame that pushes no filter, so a source that left files
out for one query would leave them out of the next: after
``df.where("symbol = '600003'").count()``, ``df.count()`` would count that
symbol alone.) The option ``filterPushdown`` is taken, ``true`` or
``false``, and changes nothing read; for a query over a part of a large
archive, name that part's folders or a glob in ``load``. A file of no
exchange has a null ``exchange``, which ``exchange = 'sh'`` and ``exchange
!= 'sh'`` both leave out, as SQL does; ``date`` is each record's own
trading date, whatever folder its file is in.

Folders reached through symbolic links are listed, each folder once (a link
loop ends), and a file reached by two names is read once. A glob that
matches nothing, or a path that does not exist, fails the load with
``FileNotFoundError`` ("Path does not exist: ..."), as Spark's own file
sources do; :func:`check` reports a missing file as unreadable instead, as
any file that cannot be read. A file whose path does not fit ``layout``
fails the load, naming it (:class:`tickfile.LayoutError`); :func:`check`
reports it unreadable. When no file is left, the DataFrame is empty.

Where the package was built with it, :func:`jar` gives ``tickfile-spark.jar``,
a JVM source of the same rows under the same name, for PySpark, Scala, Java
and SQL, at about Parquet's speed; :func:`session` starts a session with it,
in which ``format("tickfile")`` is the JVM source (doc/spark-jvm.md).
"""

from __future__ import annotations

import json
import logging
import os
import re
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from pyspark.sql.datasource import DataSource, DataSourceReader, Filter, InputPartition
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

from . import _sources, _tables
from ._jar import jar, session
from ._partitions import _BATCH_ROWS, _arrow_table
from ._sources import Source, _has_magic, _one_or_many, _unique, list_sources
from ._tables import (
    LayoutError,
    UnknownExchangeWarning,
    _check_sources,
    _choice,
    _read_sources,
    _rule,
    _utc_offset,
    _warn_unknown_exchanges,
)
from ._tickfile import shown_name
from ._zones import zone_of

if TYPE_CHECKING:
    import pyarrow
    from pyspark.sql import DataFrame, SparkSession

__all__ = [
    "TickFileCheckDataSource",
    "TickFileDataSource",
    "TickFileReader",
    "check",
    "files_of",
    "jar",
    "session",
]

logger = logging.getLogger(__name__)

#: The DataFrame's columns: those of :func:`tickfile.write_parquet`'s rows.
SCHEMA = StructType(
    [
        StructField("file", StringType(), nullable=False),
        StructField("exchange", StringType(), nullable=True),
        StructField("symbol", StringType(), nullable=False),
        StructField("path_date", DateType(), nullable=True),
        StructField("ordinal", IntegerType(), nullable=False),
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
        StructField("records_past_count", LongType()),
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
    "exchanges",
    "filesPerPartition",
    "filterPushdown",
    "layout",
    "maxPartitionBytes",
    "timezone",
    "utcOffset",
)
_CHECK_OPTIONS = (
    "path",
    "paths",
    "exchanges",
    "filesPerPartition",
    "layout",
    "maxPartitionBytes",
    "timezone",
    "utcOffset",
)

# Spark's byte units, as powers of two: 1k is 1024 bytes.
_UNITS = {"": 0, "b": 0, "k": 10, "kb": 10, "m": 20, "mb": 20, "g": 30, "gb": 30, "t": 40, "tb": 40}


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


def _exchanges(text: Any) -> dict[str, str] | None:
    """The option ``exchanges``: a JSON object of names and codes."""
    if text is None:
        return None
    try:
        names = json.loads(str(text))
    except ValueError:
        names = None
    if not isinstance(names, dict):
        raise ValueError(
            'exchanges must be a JSON object of names and codes, \'{"上海": "sh"}\','
            f" not {text!r}"
        )
    return names


def _byte_count(name: str, text: Any) -> int:
    """A positive number of bytes, as Spark writes them: 134217728, 128m, 1g."""
    found = re.fullmatch(r"\s*(\d+)\s*([a-z]*)\s*", str(text).lower())
    if found is None or found[2] not in _UNITS or int(found[1]) < 1:
        raise ValueError(
            f"{name} must be a positive number of bytes (134217728, 128m, 1g), not {text!r}"
        )
    return int(found[1]) << _UNITS[found[2]]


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


# A column a schema given asks for: (our name, the name as given, nullable).
_Column = tuple[str, str, bool]


def _spark_batches(
    table: _tables.TickTable, columns: Sequence[_Column] | None
) -> Iterator[pyarrow.RecordBatch]:
    """A table's rows as Spark takes them: the columns a schema given asks
    for (all of :data:`SCHEMA`'s for None), named and nullable as it says,
    selected before anything is cast, so that only those asked for are
    built; the key columns, dictionaries in the reader's table, cast to
    strings a batch at a time, and timestamps as UTC instants."""
    import pyarrow as pa

    if columns is None:
        columns = [(field.name, field.name, field.nullable) for field in SCHEMA.fields]
    ours = [name for name, _, _ in columns]
    whole = _arrow_table(table, date="date" in ours)
    if whole.num_rows == 0:
        return
    chosen = whole.select(ours)
    fields = []
    for field, (_, given, nullable) in zip(chosen.schema, columns):
        kind = field.type
        if pa.types.is_dictionary(kind):
            kind = pa.string()
        elif pa.types.is_timestamp(kind):
            kind = pa.timestamp("us", tz="UTC")
        fields.append(pa.field(given, kind, nullable=nullable))
    schema = pa.schema(fields)
    for batch in chosen.to_batches(max_chunksize=_BATCH_ROWS):
        arrays = [
            column if column.type == field.type else column.cast(field.type)
            for column, field in zip(batch.columns, schema)
        ]
        yield pa.RecordBatch.from_arrays(arrays, schema=schema)


def _projection(schema: StructType) -> list[_Column] | None:
    """The columns a schema given to the reader asks for, in its order (None
    for all of them, as :data:`SCHEMA` has them): each one of
    :data:`SCHEMA`'s, of its type, named in any case, once.
    Spark's Python sources have no column pruning of their own, and every
    column crosses into the JVM: ``.schema("symbol string, price float,
    volume long")`` sends those alone."""
    if schema == SCHEMA:
        return None
    ours = {field.name: field for field in SCHEMA.fields}
    known = ", ".join(f"{field.name} {field.dataType.simpleString()}" for field in SCHEMA.fields)
    columns: list[_Column] = []
    seen: dict[str, str] = {}
    for field in schema.fields:
        name = field.name.lower()
        if name in seen:
            raise ValueError(
                f"tickfile data source: column {field.name} given twice"
                f" ({seen[name]} and {field.name}): a schema names each column once"
            )
        seen[name] = field.name
        column = ours.get(name)
        if column is None or column.dataType != field.dataType:
            raise ValueError(
                f"tickfile data source: no column {field.name} {field.dataType.simpleString()};"
                f" the columns are {known}"
            )
        if column.nullable and not field.nullable:
            raise ValueError(
                f"tickfile data source: column {field.name} is null where the path names none;"
                " the schema must not declare it NOT NULL"
            )
        columns.append((column.name, field.name, field.nullable))
    return columns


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
        offset = given.get("utcoffset")
        hours = None
        if offset is not None:
            try:
                hours = _utc_offset(float(offset)) / 3600
            except ValueError:
                raise ValueError(
                    f"utcOffset must be hours east of UTC in whole minutes, above -24 and below"
                    f" 24, not {offset!r}"
                ) from None
        # The zone's name: the executors build the zone again from it.
        self.timezone = zone_of(given.get("timezone"), hours).name
        pushdown = str(given.get("filterpushdown", "false")).lower()
        self.pushdown = _choice("filterPushdown", pushdown, ("true", "false")) == "true"
        # The rule does not pickle: the executors build it again from these.
        self.layout: str | None = given.get("layout")
        if self.layout is not None and not self.layout:
            raise ValueError("layout must not be empty: leave the option out for the default rule")
        self.exchanges = _exchanges(given.get("exchanges"))
        _rule(self.layout, self.exchanges)  # a bad layout fails load(), not a task
        # The columns of a schema the query gave (.schema(...)): only they go to Spark.
        self.columns: list[_Column] | None = None

    def _path_rule(self) -> Any:
        return _rule(self.layout, self.exchanges)

    def _listed(self) -> list[Source]:
        """The files, names and sizes only. As Spark's own file sources, a
        load naming a path that is not there, or a glob that finds nothing,
        fails."""
        sources, unmatched = _listing(self.patterns)
        if unmatched:
            raise FileNotFoundError(f"Path does not exist: {_shown(unmatched[0])}")
        return sources

    def partitions(self) -> Sequence[InputPartition]:
        """Lists the files, reads their paths' keys, and packs the files by
        bytes."""
        sources = self._listed()
        rule = self._path_rule()
        keys = rule.keys([source.name for source in sources])
        for source, found in zip(sources, keys):
            if found is None:
                raise LayoutError(rule.mismatch(source.name), source.given, rule.layout)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UnknownExchangeWarning)
            _warn_unknown_exchanges(
                [source.name for source in sources],
                [k[1] for k in keys],
                [k[2] for k in keys],
                rule,
            )
        for warning in caught:
            logger.warning("%s", warning.message)
        groups = _sources.by_bytes(sources, self.max_partition_bytes, self.files_per_partition)
        # Sources pickle: local ones as names, remote ones with their filesystem
        # (its settings, not the driver's credentials).
        return [InputPartition(tuple(group)) for group in groups]

    def read(self, partition: InputPartition) -> Iterator[pyarrow.RecordBatch]:
        """The partition's files as Arrow record batches of :data:`SCHEMA`;
        each damaged or unreadable one logged here and skipped, or the task
        failed naming it with ``damaged=raise``."""
        # The driver logged unknown exchanges of the whole listing; a task sees a part.
        files = list(partition.value or ())
        zone = zone_of(self.timezone)
        table = _read_sources(files, 1, self.damaged, zone, self._path_rule(), warn=False)
        if table.checks.exit_status:
            for row in table.checks:
                if row.status != "ok":
                    logger.warning("skipped, %s: %s", row.status, row.message)
        yield from _spark_batches(table, self.columns)


class _FilteringReader(TickFileReader):
    """:class:`TickFileReader` taking Spark's filters, for
    ``filterPushdown=true`` (Spark refuses a reader that has ``pushFilters``
    unless ``spark.sql.python.filterPushdown.enabled`` is true, hence a
    class of its own).

    It takes none of them: Spark keeps, on a loaded DataFrame, the plan of
    its last pushdown and reuses it for a later query that pushes no filter,
    so files left out for one query would be left out of the next
    (``df.count()`` after ``df.where("symbol = '600003'").count()`` would
    count that symbol alone). Every filter goes back to Spark, which applies
    it to the rows read.
    """

    def pushFilters(self, filters: list[Filter]) -> Iterable[Filter]:  # noqa: N802 (Spark's name)
        return list(filters)


class _CheckReader(TickFileReader):
    """Plans as :class:`TickFileReader` does; each executor checks its files."""

    _known = _CHECK_OPTIONS

    def _listed(self) -> list[Source]:
        # A missing file is a row of its own, unreadable; a glob that finds
        # nothing names no file to report.
        sources, unmatched = _listing(self.patterns)
        globs = [pattern for pattern in unmatched if _has_magic(pattern)]
        if globs:
            raise FileNotFoundError(f"Path does not exist: {_shown(globs[0])}")
        return sources

    def partitions(self) -> Sequence[InputPartition]:
        """The files listed, packed by bytes; a path that does not fit the
        layout is checked, and reported, on an executor."""
        groups = _sources.by_bytes(
            self._listed(), self.max_partition_bytes, self.files_per_partition
        )
        return [InputPartition(tuple(group)) for group in groups]

    def read(self, partition: InputPartition) -> Iterator[pyarrow.RecordBatch]:
        """One row of :data:`CHECK_SCHEMA` per file of the partition."""
        import pyarrow as pa

        checks = _check_sources(
            list(partition.value or ()), 1, zone_of(self.timezone), self._path_rule()
        )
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
    default: at most that many files in a partition as well), ``layout``
    and ``exchanges`` (:func:`tickfile.path_keys`'s: ``layout`` as
    ``{exchange}/{date}/{symbol}.L2D``, ``exchanges`` a JSON object of
    names and codes, ``{"上海": "sh"}``; a file whose path does not fit the
    layout fails the load, naming it), ``filterPushdown`` (``false``, the
    default, or ``true``, which needs the session's
    ``spark.sql.python.filterPushdown.enabled=true``: either way Spark
    applies every filter to the rows read, and no file is left out, see
    :mod:`tickfile.spark`), ``timezone`` (the zone of the clock the files'
    times count: an IANA name, default ``Asia/Shanghai``, the exchanges'; or
    an offset as ``+08:00``) and ``utcOffset`` (instead of ``timezone``: hours
    east of UTC of a fixed clock).

    Columns: ``file``, ``exchange`` (null where the path names none),
    ``symbol``, ``path_date`` (the date the path names, null where none),
    ``ordinal`` (the record's number in its file, from 1), ``time``,
    ``timestamp`` (TimestampType: the trade's instant, shown in the session's
    time zone), ``price``, ``volume`` (LongType), ``date`` (the trading date
    of the record's own time). A schema given to the reader
    (``.schema("symbol string, price float, volume long")``: any of these
    columns with their types, named in any case, each once, in any order)
    is the columns sent: Spark's Python sources prune none themselves, and
    every column sent crosses into the JVM.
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
    :class:`TickFileDataSource`'s but ``damaged`` and ``filterPushdown``;
    a missing file, or one whose path does not fit ``layout``, is a row of
    status ``unreadable`` saying so."""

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
    ``time_backwards``, ``non_finite_prices``, ``trailing_bytes``,
    ``records_past_count`` and ``message``. ``paths`` are named as for the ``tickfile`` format, a
    missing file a row of status ``unreadable``; ``options`` are its
    ``maxPartitionBytes``, ``filesPerPartition``, ``layout``, ``exchanges``
    (its JSON text, or a mapping), ``timezone`` and ``utcOffset`` (for the
    timestamps).
    """
    spark.dataSource.register(TickFileCheckDataSource)
    names = [os.fsdecode(os.fspath(path)) for path in _one_or_many(paths)]
    reader = spark.read.format(TickFileCheckDataSource.name())
    texts = {
        name: json.dumps(value) if isinstance(value, Mapping) else str(value)
        for name, value in options.items()
    }
    return reader.options(**texts).load(names)
