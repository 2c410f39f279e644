"""The ``tickfile`` command: tick files to a Parquet dataset, and their checks.

    tickfile parquet [--partition=KEYS] [--threads=N] [--damaged=HOW] [--timezone=ZONE]
                     DEST FILE...
    tickfile check [--threads=N] [--timezone=ZONE] FILE...

Exit statuses are tickcat's: 0 all well, 1 a file could not be read (or the
output could not be written), 2 otherwise a file is damaged, 64 a command
line that cannot be used.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import IO, Any, NoReturn

from ._lock import _HeldError
from ._manifest import DatasetError
from ._runs import _Left, _left_of, _left_text
from ._tables import (
    _CHECK_COLUMNS,
    CheckRow,
    DamagedFileError,
    LayoutError,
    _exit_status,
    check,
    name_text,
)
from ._version import __version__

__all__ = ["main", "parser"]

EXIT_OK = 0
EXIT_UNREADABLE = 1
EXIT_DAMAGED = 2
EXIT_USAGE = 64

_CHECK_HEADER = ",".join(_CHECK_COLUMNS)

_EPILOG = """\
A FILE is a tick file, a folder (every *.L2D file under it), a glob (** spans
folders) or a URL of these (s3://bucket/sh/, anything pyarrow or fsspec
resolves; credentials from the environment); a FILE of - reads the paths
from standard input, one a line.

Exit status: 0 if every file was read in full; 1 if a file could not be
opened, examined or read, a glob matched nothing, or the output or the
dataset could not be written; else 2 if a file is shorter than its header
or than the records it counts; 64 for a command line that cannot be used;
128 plus the signal for a run stopped by SIGINT (130) or SIGTERM (143).
"""


class _Parser(argparse.ArgumentParser):
    """argparse with tickcat's usage status, 64, in place of its 2."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: {message}\nTry '{self.prog} --help' for more.\n")


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number of threads: {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0:  # NaN too
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def _utc_offset(text: str) -> float:
    from ._tables import _utc_offset as seconds_of

    try:
        hours = float(text)
        seconds_of(hours)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not hours east of UTC in whole minutes, above -24 and below 24: {text!r}"
        ) from None
    return hours


def _timezone(text: str) -> str:
    from ._zones import named_zone

    try:
        return named_zone(text).name
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a zone of the IANA database (as Asia/Shanghai) or an offset (as +08:00): {text!r}"
        ) from None


def _add_utc_offset(command: argparse.ArgumentParser) -> None:
    clock = command.add_mutually_exclusive_group()
    clock.add_argument(
        "--timezone",
        type=_timezone,
        default=None,
        metavar="ZONE",
        help=(
            "the zone of the clock the files' times count: an IANA name (default:"
            " Asia/Shanghai, the exchanges' wall clock; America/New_York, daylight saving"
            " and all) or an offset (+08:00; +00:00 for times that are UTC instants)"
        ),
    )
    clock.add_argument(
        "--utc-offset",
        type=_utc_offset,
        default=None,
        metavar="HOURS",
        help="instead of --timezone, a fixed offset east of UTC in hours (8, -5, 5.5)",
    )


def _exchange(text: str) -> tuple[str, str]:
    name, equals, code = text.partition("=")
    if not equals or not name or not code:
        raise argparse.ArgumentTypeError(f"not NAME=CODE: {text!r}")
    return name, code


def _add_layout(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--layout",
        metavar="LAYOUT",
        help=(
            "the path's last components, naming {exchange}, {symbol} and {date}, * for any"
            " text (e.g. {exchange}/{date}/{symbol}.L2D); a file that does not fit is refused."
            " By default the layouts in common use are read"
        ),
    )
    command.add_argument(
        "--exchange",
        type=_exchange,
        action="append",
        default=[],
        metavar="NAME=CODE",
        help="a name of an exchange in paths and its code (e.g. 上海=sh); repeatable",
    )


def _rule_options(options: argparse.Namespace) -> dict[str, Any]:
    """The layout and exchanges the options give, checked: a bad layout is a
    usage error."""
    from ._tables import _rule

    rule = {"layout": options.layout, "exchanges": dict(options.exchange) or None}
    try:
        _rule(**rule)
    except ValueError as error:
        raise _CommandError(f"tickfile: {error}", EXIT_USAGE) from None
    return rule


def _partition(text: str) -> tuple[str, ...]:
    from .parquet import PARTITION_KEYS

    keys = tuple(text.split(","))
    if not all(key in PARTITION_KEYS for key in keys) or len(set(keys)) != len(keys):
        raise argparse.ArgumentTypeError(
            f"not a list of {', '.join(PARTITION_KEYS)} without repeats: {text!r}"
        )
    return keys


def parser() -> argparse.ArgumentParser:
    """The command line's parser."""
    top = _Parser(
        prog="tickfile",
        description="Tick files to a partitioned Parquet dataset, and their checks.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    top.add_argument("--version", action="version", version=f"tickfile {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True)

    parquet = commands.add_parser(
        "parquet",
        help="write the files' records to a Parquet dataset under DEST",
        description=(
            "Writes the records of FILEs to a partitioned Parquet dataset under DEST,"
            " adding files to what is there and never replacing one. A progress bar goes"
            " to standard error when it is a terminal; a summary line to standard output."
        ),
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parquet.add_argument("dest", metavar="DEST", help="the dataset's folder")
    parquet.add_argument("files", metavar="FILE", nargs="*", help="tick files, or -")
    parquet.add_argument(
        "--clean",
        action="store_true",
        help=(
            "write nothing: remove what runs that were killed left in DEST (hidden"
            " .part-*.parquet.tmp files, the files a journal of a run killed within its"
            " renames names, and the folders left empty), holding DEST as a run does"
        ),
    )
    parquet.add_argument(
        "--partition",
        type=_partition,
        default=("date",),
        metavar="KEYS",
        help=(
            "partition keys, any of date, exchange and symbol, comma-separated, in folder"
            " order (default: date)"
        ),
    )
    parquet.add_argument(
        "--threads", type=_threads, default=None, help="reading threads (default: all cores)"
    )
    parquet.add_argument(
        "--damaged",
        choices=("skip", "keep", "raise"),
        default="skip",
        help=(
            "a damaged file is left out (skip, the default), written as far as it goes"
            " (keep), or stops the run before it (raise)"
        ),
    )
    parquet.add_argument(
        "--wait",
        type=_seconds,
        default=None,
        metavar="SECONDS",
        help=(
            "while another run (or a --clean) holds DEST, wait up to SECONDS for it"
            " (default: fail at once, naming it)"
        ),
    )
    parquet.add_argument(
        "--compression",
        choices=("zstd", "snappy", "gzip", "lz4", "brotli", "none"),
        default="zstd",
        help="the Parquet compression (default: zstd)",
    )
    parquet.add_argument(
        "--mode",
        choices=("new", "replace", "append", "overwrite"),
        default="new",
        help=(
            "new (the default): convert the files the dataset does not hold yet, skip those it"
            " holds unchanged; replace: also replace the rows of files changed since; append:"
            " add every file's rows, held or not; overwrite: the dataset becomes these files"
        ),
    )
    parquet.add_argument(
        "--format",
        choices=("parquet", "delta"),
        default="parquet",
        help=(
            "parquet (the default): a partitioned Parquet dataset; delta: a Delta Lake table,"
            " each run one commit of its log (needs tickfile[delta])"
        ),
    )
    parquet.add_argument(
        "--prune-missing",
        action="store_true",
        help="with --mode replace: remove the rows of files the dataset holds that are gone",
    )
    _add_utc_offset(parquet)
    _add_layout(parquet)

    check_command = commands.add_parser(
        "check",
        help="print one CSV line of checks per file, as tickcat --check",
        description="Prints one CSV row of checks per FILE, as tickcat --check does.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    check_command.add_argument("files", metavar="FILE", nargs="+", help="tick files, or -")
    check_command.add_argument(
        "--threads", type=_threads, default=None, help="reading threads (default: all cores)"
    )
    _add_utc_offset(check_command)
    _add_layout(check_command)
    return top


class _CommandError(Exception):
    """Ends the command with one line on standard error and a status."""

    def __init__(self, message: str, status: int = EXIT_UNREADABLE) -> None:
        super().__init__(message)
        self.status = status


def _shown(text: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str:
    """A name or a message as tickcat shows it: control characters escaped."""
    from ._tickfile import shown_name

    raw = os.fspath(text)
    return shown_name(raw if isinstance(raw, bytes) else os.fsencode(raw))


def _say(text: str) -> None:
    """A line on standard error; one that cannot be written is lost, as
    nothing else could tell of it."""
    try:
        sys.stderr.write(f"{text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def _write_out(data: bytes) -> None:
    """All of ``data`` on standard output, whatever kind of stream it is (a
    raw one writes part and tells how much), or a _CommandError."""
    try:
        sys.stdout.flush()
        descriptor = sys.stdout.fileno()
        view = memoryview(data)
        while view:
            view = view[os.write(descriptor, view) :]
    except OSError as error:
        raise _CommandError(f"tickfile: standard output: {error.strerror or error}") from None


def _paths(arguments: Sequence[str], stdin: IO[bytes]) -> list[str]:
    """The paths named, with those on standard input in place of each -."""
    paths: list[str] = []
    for argument in arguments:
        if argument != "-":
            paths.append(argument)
            continue
        for number, line in enumerate(stdin, 1):
            name = line.rstrip(b"\r\n")
            if b"\0" in name:
                raise _CommandError(
                    f"tickfile: standard input, line {number}: a path holds a NUL byte"
                    " (give one path a line, not find -print0's list)",
                    EXIT_USAGE,
                )
            if name:
                paths.append(os.fsdecode(name))
    return paths


def _csv_field(text: str) -> str:
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def _check_line(row: CheckRow) -> str:
    """A check row as tickcat --check prints it."""
    fields = [_csv_field(name_text(row.file)), row.status]
    for value in row[2:-1]:
        if value is None:
            fields.append("")
        elif hasattr(value, "isoformat"):
            fields.append(value.isoformat(sep=" "))  # 2026-12-21 09:30:03+08:00
        else:
            fields.append(str(value))
    return ",".join(fields)


def _report(rows: Iterable[CheckRow], write: Callable[[str], object]) -> None:
    """Each file's message where it is not ok; a note where it holds whole
    records past its count, which no read returns."""
    for row in rows:
        if row.status != "ok":
            write(f"tickfile: {row.message}")
        elif row.records_past_count:
            past = row.records_past_count
            write(
                f"tickfile: file holds records past its count: {_shown(row.file)}:"
                f" {past} record{'' if past == 1 else 's'}"
            )


def _run_check(options: argparse.Namespace, paths: list[str]) -> int:
    table = check(
        paths,
        threads=options.threads,
        timezone=options.timezone,
        utc_offset=options.utc_offset,
        **_rule_options(options),
    )
    text = "".join(f"{line}\n" for line in [_CHECK_HEADER, *map(_check_line, table)])
    _write_out(text.encode("utf-8"))
    _report(table, _say)
    return table.exit_status


class _Progress:
    """A tqdm bar of files and records on standard error, where it is a terminal."""

    def __init__(self, total: int) -> None:
        self.files = 0
        self.records = 0
        self.rows: list[CheckRow] = []
        self._bar: Any = None
        if sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:  # the bar is optional: tickfile[cli]
                pass
            else:
                self._bar = tqdm(total=total, unit="file", file=sys.stderr)

    def __call__(self, rows: Sequence[CheckRow], records: int) -> None:
        self.files += len(rows)
        self.records += records
        self.rows.extend(rows)
        _report(rows, self.message)
        if self._bar is not None:
            self._bar.set_postfix_str(f"{self.records:,} records", refresh=False)
            self._bar.update(len(rows))

    def message(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            _say(text)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _run_parquet(options: argparse.Namespace, paths: list[str]) -> int:

    from .parquet import clean

    dest = _shown(options.dest)
    if options.clean:
        try:
            files, folders = clean(options.dest, wait=options.wait)
        except OSError as error:
            where = _shown(error.filename if error.filename is not None else options.dest)
            raise _CommandError(
                f"tickfile: {where}: {_shown(error.strerror or str(error))}"
            ) from None
        _write_out(
            f"tickfile: {files} files and {folders} folders of unfinished runs removed"
            f" from {dest}\n".encode()
        )
        return EXIT_OK
    from ._sources import sources_of

    _rule_options(options)
    from .parquet import DrawnRunId

    run = DrawnRunId()
    # Listed once, here, so that the summary counts the files a folder or a
    # glob gives, not the arguments; a missing file is reported as unreadable.
    try:
        files = sources_of(paths, missing="keep")
    except OSError as error:
        where = error.filename if error.filename is not None else options.dest
        _say(f"tickfile: {_shown(where)}: {_shown(error.strerror or str(error))}")
        _say(f"tickfile: run {run} failed: nothing of it was left in {dest}")
        return EXIT_UNREADABLE
    progress = _Progress(len(files))
    status = EXIT_OK
    failed = ""
    left = _Left()
    result = None
    try:
        result = _write(files, options, progress, run)
    except KeyboardInterrupt as error:
        progress.close()
        signal = getattr(error, "signal_number", 2)
        _say(f"tickfile: run {run} stopped by a signal: {_left_text(_left_of(error), run, dest)}")
        return 128 + signal
    except _HeldError as error:
        progress.close()
        _say(f"tickfile: {dest}: {_shown(error.strerror or str(error))}")
        return EXIT_UNREADABLE
    except MemoryError as error:
        failed = f"tickfile: {_shown(str(error))}"
    except ImportError as error:
        failed = f"tickfile: {error}"
    except LayoutError as error:
        failed = f"tickfile: {error}"
    except DatasetError as error:
        progress.close()
        _say(f"tickfile: {error}")
        _say(f"tickfile: run {run} not begun: nothing was written to {dest}")
        return EXIT_USAGE
    except OSError as error:
        where = error.filename if error.filename is not None else options.dest
        failed = f"tickfile: {_shown(where)}: {_shown(error.strerror or str(error))}"
        left = _left_of(error)
    except _Stopped as stop:
        status = stop.status
    finally:
        progress.close()
    if failed:
        _say(failed)
        _say(f"tickfile: run {run} failed: {_left_text(left, run, dest)}")
        return EXIT_UNREADABLE
    if status == EXIT_OK:
        status = _exit_status(row.status for row in progress.rows)
    skipped = sum(
        row.status == "unreadable" or (row.status != "ok" and options.damaged != "keep")
        for row in progress.rows
    )
    unchanged = len(result.unchanged) if result is not None else 0
    changed = list(result.changed) if result is not None else []
    for name in changed:
        _say(
            f"tickfile: {_shown(os.fspath(name))}: changed since the dataset took it, left as"
            " it was (--mode replace takes its new rows)"
        )
    read = len(progress.rows) + unchanged + len(changed)
    stopped = "" if read == len(files) else f", stopped after {progress.files}"
    held = f", {unchanged} unchanged" if unchanged else ""
    held += f", {len(changed)} changed and left (--mode replace)" if changed else ""
    _write_out(
        f"tickfile: run {run}: {len(files)} files, {progress.records} records written to"
        f" {dest}, {skipped} skipped{held}{stopped}\n".encode()
    )
    return status


class _Stopped(Exception):  # noqa: N818 - a stop, not an error
    """--damaged=raise stopped the run at a file; the files before it were committed."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def _write(paths: list[Any], options: argparse.Namespace, progress: _Progress, run: str) -> Any:
    """The run; its RunChecks."""
    from .parquet import write_parquet

    try:
        return write_parquet(
            paths,
            options.dest,
            partitioning=options.partition,
            threads=options.threads,
            damaged=options.damaged,
            compression=None if options.compression == "none" else options.compression,
            progress=progress,
            timezone=options.timezone,
            utc_offset=options.utc_offset,
            run_id=run,
            wait=options.wait,
            mode=options.mode,
            prune_missing=options.prune_missing,
            format=options.format,
            **_rule_options(options),
        )
    except DamagedFileError as error:
        progress.message(f"tickfile: {error}")
        raise _Stopped(EXIT_DAMAGED) from None
    except OSError as error:
        # An error of DEST or a folder above it fails the run, though a FILE bear its name.
        dest = Path(os.fsdecode(options.dest))
        named = {os.fsdecode(os.fspath(source.given)) for source in paths}
        named -= {str(dest), *map(str, dest.parents)}
        if options.damaged != "raise" or os.fsdecode(os.fspath(error.filename or "")) not in named:
            raise
        progress.message(f"tickfile: {_shown(error.filename)}: {_shown(error.strerror or '')}")
        raise _Stopped(EXIT_UNREADABLE) from None


class _Interrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM, taken as an interrupt so that a run cleans up after
    itself."""

    def __init__(self, signal_number: int) -> None:
        super().__init__()
        self.signal_number = signal_number


class _Stops:
    """The handler of SIGINT and SIGTERM: the interrupt is raised only where
    the main thread runs this package's code all the way down to main().
    Raised anywhere else, in the standard library's thread machinery above
    all, it can leave a lock held for ever (a condition's __enter__ stopped
    once it has the lock, as a pool counts its idle threads, or
    concurrent.futures.wait stopped between taking its futures' locks: the
    threads that need it wait for it, and the run's join of them with them)
    or a condition's lock given up and not taken back (a traceback, not the
    run's clean end). There the signal is kept, and the main thread traced
    until it runs a line that is a safe point, where it is raised. One kept
    until the signals are held (ignored around a commit) is dropped, as
    though it had come then."""

    def __init__(self) -> None:
        self.pending: int | None = None
        self.tracing = False
        self.kept_trace: Any = None

    def __call__(self, signum: int, frame: Any) -> None:
        if self.pending is None:
            self.pending = signum
        if frame is None or _at_a_safe_point(frame):
            self._stop()
            return
        if not self.tracing:
            self.tracing = True
            self.kept_trace = sys.gettrace()
            sys.settrace(self._called)
        # The package's frames already running, traced from their next line.
        while frame is not None:
            if _is_own(frame):
                frame.f_trace = self._line
            frame = frame.f_back

    def _called(self, frame: Any, event: str, arg: Any) -> Any:
        return self._line if _is_own(frame) else None

    def _line(self, frame: Any, event: str, arg: Any) -> Any:
        if event == "line" and _at_a_safe_point(frame):
            self._stop()
        return self._line

    def _stop(self) -> None:
        import signal

        number, self.pending = self.pending, None
        self.untrace()
        if number is not None and signal.getsignal(number) != signal.SIG_IGN:
            raise _Interrupted(number)

    def untrace(self) -> None:
        if self.tracing:
            self.tracing = False
            sys.settrace(self.kept_trace)


def _is_own(frame: Any) -> bool:
    return frame.f_globals.get("__name__", "").partition(".")[0] == __package__


def _at_a_safe_point(frame: Any) -> bool:
    """Whether every frame from ``frame`` down to main() is this package's."""
    while frame is not None and frame.f_code is not main.__code__:
        if not _is_own(frame):
            return False
        frame = frame.f_back
    return True


@contextlib.contextmanager
def _stopped_at_safe_points() -> Iterator[None]:
    """SIGTERM, and SIGINT unless it is ignored, raise an interrupt at a safe
    point of the main thread (see :class:`_Stops`); the handlers before
    are put back after."""
    import signal

    if not _in_main_thread():
        yield
        return
    stops = _Stops()
    kept = {}
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        kept[signal.SIGINT] = signal.signal(signal.SIGINT, stops)
    kept[signal.SIGTERM] = signal.signal(signal.SIGTERM, stops)
    try:
        yield
    finally:
        for number, handler in kept.items():
            signal.signal(number, handler)
        stops.untrace()


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns its exit status."""
    import signal

    top = parser()
    options = top.parse_args(argv)
    if options.command == "parquet" and not options.files and not options.clean:
        top.error("parquet: the following arguments are required: FILE (or --clean)")
    try:
        with _stopped_at_safe_points():
            paths = _paths(options.files, sys.stdin.buffer)
            if options.command == "check":
                return _run_check(options, paths)
            with _notes():
                return _run_parquet(options, paths)
    except _CommandError as failure:
        _say(str(failure))
        return failure.status
    except KeyboardInterrupt as error:
        _say("tickfile: interrupted")
        return 128 + getattr(error, "signal_number", signal.SIGINT)
    except MemoryError as error:
        _say(f"tickfile: {_shown(str(error)) or 'out of memory'}")
        return EXIT_UNREADABLE
    except OSError as error:  # a glob that matches nothing, say
        where = "" if error.filename is None else f"{_shown(error.filename)}: "
        _say(f"tickfile: {where}{_shown(error.strerror or str(error))}")
        return EXIT_UNREADABLE


class _Notes(logging.Handler):
    """The package's notes (a wait for the dataset's lock) as lines on
    standard error."""

    def emit(self, record: logging.LogRecord) -> None:
        _say(f"tickfile: {_shown(record.getMessage())}")


@contextlib.contextmanager
def _notes() -> Iterator[None]:
    notes = logging.getLogger("tickfile.parquet")
    handler = _Notes(logging.INFO)
    kept = notes.level, notes.propagate
    notes.addHandler(handler)
    notes.setLevel(logging.INFO)
    notes.propagate = False
    try:
        yield
    finally:
        notes.removeHandler(handler)
        notes.setLevel(kept[0])
        notes.propagate = kept[1]


def _in_main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()
