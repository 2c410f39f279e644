"""What notebooks show of the tables, and selections of a table's rows.

Every text that comes from a file, a path or a message is HTML-escaped:
a file may be named ``<script>.L2D``.
"""

from __future__ import annotations

import datetime as _dt
import html
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from ._tables import CheckTable, TickFile, TickTable

#: The rows a table shows at its head (and as many at its tail when longer).
SHOWN_ROWS = 5
#: The damaged or unreadable files a table lists by name, at most.
SHOWN_DAMAGED = 10

_STYLE = "border-collapse:collapse;font-size:90%"
_DAMAGED_STYLE = "background:#fde2e2;color:#8a1010"
_EPOCH = _dt.datetime(1970, 1, 1)


def _escape(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _cell(value: Any, tag: str = "td") -> str:
    return f"<{tag}>{'' if value is None else _escape(value)}</{tag}>"


def _row(values: Iterable[Any], style: str | None = None) -> str:
    attribute = f' style="{style}"' if style else ""
    return f"<tr{attribute}>{''.join(_cell(v) for v in values)}</tr>"


def _table(header: Sequence[str], rows: Iterable[str]) -> str:
    head = "".join(_cell(name, "th") for name in header)
    body = "".join(rows)
    return f'<table style="{_STYLE}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _clock(seconds: int, zone: str) -> str:
    """A stored time as the exchange's wall clock, with the clock's offset."""
    try:
        wall = _EPOCH + _dt.timedelta(seconds=int(seconds))
    except OverflowError:
        return str(seconds)
    return wall.strftime("%Y-%m-%d %H:%M:%S") + zone


def _shown(count: int) -> list[int | None]:
    """The rows shown of ``count``: the head, None for those left out, the tail."""
    if count <= 2 * SHOWN_ROWS:
        return list(range(count))
    return [*range(SHOWN_ROWS), None, *range(count - SHOWN_ROWS, count)]


def _records(table: Any, keys: Sequence[str], key_values: Any) -> str:
    from ._tables import _zone_name

    clock = table._zone.clock
    header = [*keys, "ordinal", "time", "timestamp", "price", "volume"]
    rows = []
    ordinal = table.ordinal if len(table) else np.zeros(0, np.int32)
    for at in _shown(len(table)):
        if at is None:
            rows.append(_row(["\u2026"] * len(header)))
            continue
        seconds = int(table.time[at])
        rows.append(
            _row(
                [
                    *key_values(at),
                    int(ordinal[at]),
                    seconds,
                    _clock(seconds, _zone_name(clock.wall_offset(seconds))),
                    table.price[at],  # numpy's shortest text of the float32
                    int(table.volume[at]),
                ]
            )
        )
    return _table(header, rows)


def _damaged(checks: CheckTable, limit: int = SHOWN_DAMAGED) -> str:
    """The damaged and unreadable files of the checks, highlighted, by name."""
    bad = [(i, row) for i, row in enumerate(checks._rows) if row.status != "ok"]
    if not bad:
        return ""
    rows = [
        _row([checks._names[i], row.status, row.message], _DAMAGED_STYLE) for i, row in bad[:limit]
    ]
    more = len(bad) - limit
    tail = f"<p>and {more} more files damaged or not read</p>" if more > 0 else ""
    return _table(["file", "status", "message"], rows) + tail


def _status_counts(statuses: Iterable[str]) -> str:
    counts: dict[str, int] = {}
    for status in statuses:
        counts[status] = counts.get(status, 0) + 1
    return ", ".join(f"{n} {status}" for status, n in sorted(counts.items()))


def table_html(table: TickTable) -> str:
    """A TickTable: its counts, its damaged files, its first and last rows."""
    checks = table.checks
    summary = (
        f"<p><b>TickTable</b>: {len(table.files)} files, {len(table)} records"
        f" (of {len(checks)} files given: {_escape(_status_counts(r.status for r in checks))})</p>"
    )

    def keys(at: int) -> list[Any]:
        i = int(table.file[at])  # named for the rows shown alone: a table may hold many files
        return [_text_of(table.files[i]), table.exchanges[i], table.symbols[i]]

    return (
        f"<div>{summary}{_damaged(checks)}"
        f"{_records(table, ['file', 'exchange', 'symbol'], keys)}</div>"
    )


def file_html(tick_file: TickFile) -> str:
    """A TickFile: what its header says, its status, its first and last rows."""
    status = _escape(tick_file.status)
    if tick_file.status != "ok":
        status = f'<span style="{_DAMAGED_STYLE}">{status}: {_escape(tick_file.message)}</span>'
    summary = (
        f"<p><b>TickFile</b> {_escape(_text_of(tick_file.path))}: {status};"
        f" {tick_file.size} bytes, tick total {_escape(tick_file.tick_total)},"
        f" record count {_escape(tick_file.record_count)}, {len(tick_file)} records</p>"
    )
    return f"<div>{summary}{_records(tick_file, [], lambda at: [])}</div>"


def checks_html(checks: CheckTable) -> str:
    """A CheckTable: its counts and exit status, the damaged files first and
    highlighted, then the first of the rest."""
    summary = (
        f"<p><b>CheckTable</b>: {len(checks)} files"
        f" ({_escape(_status_counts(r.status for r in checks))}),"
        f" exit status {checks.exit_status}</p>"
    )
    rows = checks._rows
    bad = [i for i, row in enumerate(rows) if row.status != "ok"]
    good = [i for i, row in enumerate(rows) if row.status == "ok"]
    shown = bad[:SHOWN_DAMAGED] + good[:SHOWN_ROWS]
    header = [
        "file",
        "status",
        "size",
        "record_count",
        "records_present",
        "first_timestamp",
        "last_timestamp",
        "message",
    ]
    body = []
    for i in shown:
        row = rows[i]
        values = [
            checks._names[i],
            row.status,
            row.size,
            row.record_count,
            row.records_present,
            row.first_timestamp,
            row.last_timestamp,
            row.message,
        ]
        body.append(_row(values, _DAMAGED_STYLE if row.status != "ok" else None))
    left = len(rows) - len(shown)
    tail = f"<p>and {left} more files</p>" if left > 0 else ""
    return f"<div>{summary}{_table(header, body)}{tail}</div>"


def _text_of(given: Any) -> str:
    from ._chart import name_of
    from ._tables import name_text

    return name_text(name_of(given))
