"""Tick files to a Delta Lake table, through the deltalake package: each run one
commit of the table's log, so that readers of the log see a run whole or not
at all, and writers at once are kept apart by its protocol.

The table's columns are the dataset's (``arrow_schema(dictionary=False)``,
the instant in UTC, as Delta keeps timestamps) partitioned by the same keys,
as Delta writes them: ``date=2026-12-21/exchange=sh/`` folders. What each
run converted is kept in its commit's metadata, so that ``new`` and
``replace`` know what the table holds: the sources it added and those it
forgot, replayed from the last run that wrote the table anew.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from . import _manifest, _sources, _tickfile
from ._partitions import _arrow_table, _require_pyarrow, arrow_schema
from ._tables import CheckRow, CheckTable, _check_sources, _read_sources
from ._zones import Zone

# The commit metadata's key of a run's record.
_KEY = "tickfile.run"


def _require_deltalake() -> Any:
    try:
        import deltalake
    except ImportError as error:
        raise ImportError("a Delta table needs deltalake: pip install 'tickfile[delta]'") from error
    return deltalake


def schema(timezone: str) -> Any:
    """The table's columns: the dataset's, plain text, the instant in UTC."""
    pa = _require_pyarrow()
    columns = arrow_schema(dictionary=False, timezone=timezone)
    at = columns.get_field_index("timestamp")
    return columns.set(at, columns.field(at).with_type(pa.timestamp("us", tz="UTC")))


def _schema_text(columns: Any) -> str:
    return columns.to_string(show_field_metadata=False, show_schema_metadata=False)


def held(uri: str, storage: dict[str, str] | None) -> tuple[_manifest.Manifest | None, bool]:
    """The sources the table holds, replayed from its runs' commits (None for
    no table), and whether it holds commits of no run of ours (written by
    another writer, so its sources cannot be told)."""
    deltalake = _require_deltalake()
    try:
        table = deltalake.DeltaTable(uri, storage_options=storage)
    except Exception:  # TableNotFoundError and its kin: no table yet
        return None, False
    runs = []
    foreign = False
    for commit in reversed(list(table.history())):
        text = commit.get(_KEY)
        if text is None:
            foreign = foreign or commit.get("operation") not in (
                "CREATE TABLE",
                "VACUUM START",
                "VACUUM END",
                "OPTIMIZE",
            )
            continue
        runs.append(json.loads(text))
    manifest: _manifest.Manifest | None = None
    for run in runs:
        if manifest is None or run["mode"] == "overwrite":
            manifest = _manifest.Manifest(run["schema"], list(run["partitioning"]))
        for resolved in run["forgotten"]:
            manifest.sources.pop(resolved, None)
        for entry in run["added"]:
            manifest.sources[entry["resolved"]] = _manifest.SourceEntry(**entry)
        manifest.runs.append({"id": run["id"], "mode": run["mode"]})
    return manifest, foreign


def write(
    uri: str,
    storage: dict[str, str] | None,
    sources: Sequence[_sources.Source],
    order: Sequence[int],
    groups: Callable[[Sequence[int]], Iterator[list[int]]],
    *,
    keys: Sequence[str],
    mode: str,
    dropped: set[str],
    record: Callable[[list[int], dict[int, str | None]], dict[str, Any]],
    read_threads: int,
    damaged: str,
    zone: Zone,
    rule: Any,
    progress: Callable[[Sequence[CheckRow], int], None] | None,
) -> CheckTable:
    """Converts the sources (read in ``order``, in ``groups``) as one commit:
    appended, or, where rows of sources are dropped (replaced or pruned),
    written over the rows of those sources and of the sources converted, or
    over the whole table for ``overwrite``. The files are checked first, so
    that the commit's record (``record`` of the positions of the sources
    whose rows are taken and their digests) names what it holds; under
    ``damaged="raise"`` a file not ok stops the run before anything is
    written. Returns the sources' checks, in their order."""
    deltalake = _require_deltalake()
    pa = _require_pyarrow()
    columns = schema(zone.name)
    checks = _check_sources(sources, read_threads, zone, rule)
    outcomes = checks._outcomes
    if damaged == "raise":
        for i in order:
            if outcomes[i].status != "ok":
                from .parquet import _error_of

                raise _error_of(checks[i])
    taken = [i for i in order if _taken(outcomes[i], damaged)]
    digests = {i: outcomes[i].digest or None for i in taken}
    if not taken and not dropped and mode != "overwrite":
        return checks  # nothing to commit: the log stays as it was

    def batches() -> Iterator[Any]:
        for group in groups(taken):
            table = _read_sources(
                [sources[i] for i in group],
                read_threads,
                "keep" if damaged == "keep" else "skip",
                zone,
                rule,
                warn=False,
            )
            arrow = _arrow_table(table, dictionary=False)
            at = arrow.schema.get_field_index("timestamp")
            instant = columns.field("timestamp")
            arrow = arrow.set_column(at, instant, arrow.column(at).cast(instant.type))
            if progress is not None:
                progress(list(table.checks), len(table))
            yield from arrow.cast(columns).to_batches()

    options: dict[str, Any] = {"partition_by": list(keys) or None, "storage_options": storage}
    if mode == "overwrite":
        options.update(mode="overwrite", schema_mode="overwrite")
    elif dropped:
        texts = sorted({_tickfile.name_text(sources[i].name) for i in taken} | dropped)
        options.update(mode="overwrite", predicate=_in_predicate("file", texts))
    else:
        options.update(mode="append")
    metadata = {_KEY: json.dumps(record(taken, digests), ensure_ascii=False)}
    deltalake.write_deltalake(
        uri,
        pa.RecordBatchReader.from_batches(columns, batches()),
        commit_properties=deltalake.CommitProperties(custom_metadata=metadata),
        **options,
    )
    return checks


def _taken(outcome: Any, damaged: str) -> bool:
    """Whether a checked file's rows go into the table."""
    if outcome.status == "ok":
        return True
    return damaged == "keep" and outcome.status != "unreadable"


def _in_predicate(column: str, values: Sequence[str]) -> str:
    """A SQL predicate of a column's values, each quoted as SQL quotes text."""
    quoted = ", ".join("'" + value.replace("'", "''") + "'" for value in values)
    return f"{column} IN ({quoted})"
