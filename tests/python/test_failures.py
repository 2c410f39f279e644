"""A conversion that fails tells the truth and leaves nothing behind: output
that cannot be written, a dataset that cannot be written, interrupts and
kills of a long run, one line and a status where a traceback would be."""

from __future__ import annotations

import contextlib
import errno
import os
import re
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import duckdb
import polars as pl
import pyarrow.dataset as ds
import pytest
from conftest import record, tick_file, tool

import tickfile
import tickfile.parquet
from tickfile._manifest import MANIFEST

ENV = {**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"}
FAILED = re.compile(r"tickfile: run [0-9a-f]{32} failed: nothing of it was left in .+")


def command(*arguments: str | Path, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [tool("tickfile"), *map(str, arguments)], capture_output=True, env=ENV, **kwargs
    )


@pytest.fixture
def day(tickgen, tmp_path: Path) -> list[Path]:
    (tmp_path / "in").mkdir()
    return [tickgen(tmp_path / "in" / f"60000{i}.L2D", count=3000, seed=i) for i in range(4)]


def visible_rows(dest: Path) -> dict[str, int]:
    """The rows each reader sees in a dataset: none raises."""
    if not any(dest.rglob("*")):
        return {"pyarrow": 0, "polars": 0, "duckdb": 0}
    glob = f"{dest}/**/*.parquet"
    polars = (
        pl.scan_parquet(glob, hive_partitioning=True) if list(dest.rglob("*.parquet")) else None
    )
    [(duck,)] = (
        duckdb.sql(
            f"SELECT count(*) FROM read_parquet('{glob}', hive_partitioning = true)"
        ).fetchall()
        if polars is not None
        else [(0,)]
    )
    return {
        "pyarrow": ds.dataset(dest, partitioning="hive").count_rows(),
        "polars": 0 if polars is None else polars.select(pl.len()).collect().item(),
        "duckdb": duck,
    }


def leftovers(dest: Path) -> list[str]:
    """What a run left beside its dataset's files and manifest."""
    return sorted(
        p.name
        for p in dest.rglob("*")
        if p.is_file() and not p.name.endswith(".parquet") and p.name != MANIFEST
    )


# --- Output that cannot be written -------------------------------------------


def full_output() -> Iterator[int]:
    with open("/dev/full", "wb") as out:
        yield out.fileno()


def closed_pipe() -> Iterator[int]:
    reader, writer = os.pipe()
    os.close(reader)  # nobody reads: a write fails with EPIPE
    try:
        yield writer
    finally:
        os.close(writer)


OUTPUTS: dict[str, tuple[Callable[[], Iterator[int]], str]] = {
    "ENOSPC": (full_output, os.strerror(errno.ENOSPC)),
    "EPIPE": (closed_pipe, os.strerror(errno.EPIPE)),
}


@pytest.mark.parametrize("buffering", ["buffered", "unbuffered"])
@pytest.mark.parametrize("failure", sorted(OUTPUTS))
@pytest.mark.parametrize("kind", ["check", "parquet"])
def test_output_that_cannot_be_written(day, tmp_path: Path, kind, failure, buffering) -> None:
    opened, reason = OUTPUTS[failure]
    env = {**ENV, **({"PYTHONUNBUFFERED": "1"} if buffering == "unbuffered" else {})}
    dest = tmp_path / "dataset"
    arguments = ["check", *day] if kind == "check" else ["parquet", dest, *day]
    for stdout in opened():
        run = subprocess.run(
            [tool("tickfile"), *map(str, arguments)], stdout=stdout, stderr=subprocess.PIPE, env=env
        )
    assert run.returncode == 1
    assert run.stderr.decode() == f"tickfile: standard output: {reason}\n"
    if kind == "parquet":  # the dataset was written before its summary
        assert visible_rows(dest)["pyarrow"] == 12000


# --- A dataset that cannot be written ----------------------------------------


@pytest.fixture
def small_disk(tmp_path: Path) -> Iterator[Path]:
    """A tmpfs of 256 KiB: a few files fill it."""
    where = tmp_path / "disk"
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(where)], check=True)
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=True)


def fill(disk: Path) -> None:
    """Fills the disk, then frees 16 KiB: a run's first files fit, the rest not."""
    with open(disk / "_filler", "wb", buffering=0) as out:
        with contextlib.suppress(OSError):
            while out.write(b"\0" * 4096):
                pass
        out.truncate(max(0, out.tell() - (16 << 10)))


def read_only(disk: Path) -> None:
    subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)


def partition_taken(disk: Path) -> None:
    (disk / "date=2026-12-21").write_bytes(b"a file where a partition folder goes")


WRITE_FAILURES: dict[str, Callable[[Path], None]] = {
    "full": fill,
    "read-only": read_only,
    "file-in-the-way": partition_taken,
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("failure", sorted(WRITE_FAILURES))
def test_a_failed_write_leaves_the_dataset_as_it_was(
    tickgen, day, small_disk: Path, failure: str, threads: int
) -> None:
    dest = small_disk
    # A dataset already there: an earlier run's rows must stay, and be all.
    tickfile.write_parquet(
        [tickgen(dest.parent / "600009.L2D", count=50, seed=9, date="2026-12-22")], dest
    )
    before = visible_rows(dest)
    WRITE_FAILURES[failure](dest)
    more = [tickgen(dest.parent / f"60001{i}.L2D", count=30000, seed=i) for i in range(6)]
    run = command("parquet", f"--threads={threads}", dest, *day, *more)
    assert run.returncode == 1, run.stderr
    assert run.stdout == b""
    lines = run.stderr.decode().splitlines()
    assert FAILED.fullmatch(lines[-1]), lines
    assert len(lines) == 2
    if failure == "file-in-the-way":
        (dest / "date=2026-12-21").unlink()  # not the run's: readers would refuse it anyway
    assert visible_rows(dest) == before == {"pyarrow": 50, "polars": 50, "duckdb": 50}
    assert [name for name in leftovers(dest) if name != "_filler"] == []


def test_write_parquet_raises_and_removes_what_it_wrote(tickgen, small_disk: Path) -> None:
    fill(small_disk)
    paths = [tickgen(small_disk.parent / f"60001{i}.L2D", count=30000, seed=i) for i in range(4)]
    with pytest.raises(OSError):
        tickfile.write_parquet(paths, small_disk / "dataset")
    assert not (small_disk / "dataset").exists()  # made by the run, gone with it


# --- Interrupted and killed runs ---------------------------------------------


@pytest.fixture
def archive(tickgen, tmp_path: Path) -> list[Path]:
    """Enough records that a run takes a while, in files of their own."""
    (tmp_path / "big").mkdir()
    first = tickgen(tmp_path / "big" / "600000.L2D", count=400_000, seed=1)
    paths = [first]
    for i in range(1, 40):
        path = tmp_path / "big" / f"{600000 + i}.L2D"
        os.link(first, path)
        paths.append(path)
    return paths


def started(dest: Path, process: subprocess.Popen, files: int) -> None:
    """Waits until the run has written ``files`` hidden files (bounded)."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if len(list(dest.rglob(".part-*.parquet.tmp"))) >= files:
            return
        time.sleep(0.005)
    pytest.fail(f"the run ended or wrote fewer than {files} files in time")


def interruptible() -> None:
    """In the child before it runs: SIGINT as a fresh process has it, whatever
    this one has (a runner in the background ignores it, and an ignored
    SIGINT stays ignored across exec; Popen's restore_signals leaves it be)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def started_ignoring_sigint(arguments: list, **kwargs) -> subprocess.Popen:
    """The command started, interruptible, from a process that ignores
    SIGINT, as a test runner in the background does."""
    kept = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return subprocess.Popen(arguments, preexec_fn=interruptible, **kwargs)
    finally:
        signal.signal(signal.SIGINT, kept)


@pytest.mark.parametrize("files", [1, 4])
@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM", "SIGKILL"])
def test_a_run_stopped_half_way(archive, tmp_path: Path, how: str, files: int) -> None:
    dest = tmp_path / "dataset"
    dest.mkdir()
    process = started_ignoring_sigint(
        [tool("tickfile"), "parquet", "--threads=4", dest, *map(str, archive)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=ENV,
    )
    started(dest, process, files)
    process.send_signal(getattr(signal, how))
    out, err = process.communicate(timeout=120)
    assert visible_rows(dest) == {"pyarrow": 0, "polars": 0, "duckdb": 0}
    if how == "SIGKILL":
        assert process.returncode == -signal.SIGKILL
        assert leftovers(dest)  # hidden files, read by no reader
        clean = command("parquet", "--clean", dest)
        assert clean.returncode == 0, clean.stderr
        assert re.fullmatch(
            rb"tickfile: \d+ files and \d+ folders of unfinished runs removed .*\n", clean.stdout
        )
        assert list(dest.iterdir()) == []
        return
    assert process.returncode == 128 + getattr(signal, how)
    assert out == b""
    [line] = err.decode().splitlines()
    assert re.fullmatch(
        r"tickfile: run [0-9a-f]{32} stopped by a signal: nothing of it was left in .+", line
    )
    assert list(dest.iterdir()) == []


# The command with the signal raised once at a chosen point: inside
# concurrent.futures.wait, just as it has taken the lock of a future still
# being encoded, or as a pool of threads already running takes the lock of
# its count of idle ones (an interrupt raised there left the lock held, and
# the run waited for ever for threads that could not hand their work over);
# or just as a partition's folder is made (one raised before the run listed
# it as its own left the folder behind).
SIGNAL_AT = """
import concurrent.futures
import os
import signal
import sys

from tickfile.cli import main

point, due = sys.argv[1], [getattr(signal, sys.argv[2])]


def signalled():
    if due:
        signal.raise_signal(due.pop())


if point == "within a wait":
    made = concurrent.futures.Future.__init__

    def made_with_a_signal_in_its_lock(future):
        made(future)
        take = future._condition.acquire

        def acquire(*arguments):
            taken = take(*arguments)
            if future._state == "RUNNING":
                signalled()
            return taken

        future._condition.acquire = acquire

    concurrent.futures.Future.__init__ = made_with_a_signal_in_its_lock
elif point == "as a pool counts its idle threads":
    import threading

    class SignalledCondition(threading.Condition):
        def __enter__(self):
            taken = super().__enter__()
            if self.pool._threads and threading.current_thread() is threading.main_thread():
                signalled()
            return taken

    made = concurrent.futures.ThreadPoolExecutor.__init__

    def made_with_a_signal_in_its_count(pool, *arguments, **keywords):
        made(pool, *arguments, **keywords)
        pool._idle_semaphore._cond = SignalledCondition(threading.Lock())
        pool._idle_semaphore._cond.pool = pool

    concurrent.futures.ThreadPoolExecutor.__init__ = made_with_a_signal_in_its_count
else:
    make = os.mkdir

    def made_with_a_signal(path, *arguments, **keywords):
        make(path, *arguments, **keywords)
        if os.path.basename(path).startswith("date="):
            signalled()

    os.mkdir = made_with_a_signal
sys.exit(main(sys.argv[3:]))
"""


@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize(
    "point", ["within a wait", "as a pool counts its idle threads", "as a folder is made"]
)
def test_a_signal_at_any_point_ends_the_run_clean(
    archive, tmp_path: Path, point: str, how: str
) -> None:
    dest = tmp_path / "dataset"
    dest.mkdir()
    process = started_ignoring_sigint(
        [sys.executable, "-c", SIGNAL_AT, point, how, "parquet", "--threads=4", dest]
        + [str(path) for path in archive],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=ENV,
    )
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"the run did not end within 120 s of {how}")
    assert (process.returncode, out) == (128 + getattr(signal, how), b""), err
    [line] = err.decode().splitlines()
    assert re.fullmatch(
        r"tickfile: run [0-9a-f]{32} stopped by a signal: nothing of it was left in .+", line
    )
    assert list(dest.iterdir()) == []


def killed_within_its_renames(tickgen, tmp_path: Path) -> Path:
    """A dataset of 10 rows as a kill between the renames of a second run
    leaves it: a journal, one file renamed, one not (three files to remove,
    no folder)."""
    dest = tmp_path / "dataset"
    keep = [tickgen(tmp_path / "600001.L2D", count=10)]
    tickfile.write_parquet(keep, dest)
    folder = dest / "date=2026-12-21"
    (folder / "part-abc-0-0.parquet").write_bytes((next(folder.glob("*.parquet"))).read_bytes())
    (folder / ".part-abc-0-1.parquet.tmp").write_bytes(b"half")
    (dest / ".tickfile-run-abc.commit").write_text(
        "date=2026-12-21/part-abc-0-0.parquet\ndate=2026-12-21/part-abc-0-1.parquet\n"
    )
    return dest


def test_clean_undoes_a_run_killed_within_its_renames(tickgen, tmp_path: Path) -> None:
    dest = killed_within_its_renames(tickgen, tmp_path)
    assert tickfile.parquet.clean(dest) == (3, 0)
    assert visible_rows(dest)["pyarrow"] == 10
    assert leftovers(dest) == []


def test_the_command_counts_the_files_and_folders_it_cleans(tickgen, tmp_path: Path) -> None:
    dest = killed_within_its_renames(tickgen, tmp_path)
    # A folder holding only a temporary file goes with it.
    (dest / "date=2026-12-30").mkdir()
    (dest / "date=2026-12-30" / ".part-abd-0-0.parquet.tmp").write_bytes(b"half")
    cleaned = command("parquet", "--clean", dest)
    assert (cleaned.returncode, cleaned.stderr) == (0, b"")
    assert cleaned.stdout == (
        f"tickfile: 4 files and 1 folders of unfinished runs removed from {dest}\n".encode()
    )
    assert visible_rows(dest)["pyarrow"] == 10
    again = command("parquet", "--clean", dest)
    assert again.stdout == (
        f"tickfile: 0 files and 0 folders of unfinished runs removed from {dest}\n".encode()
    )


def reading_standard_input(process: subprocess.Popen) -> None:
    """Waits (bounded) until the command has its SIGTERM handler and waits in
    a read of its standard input, where a signal must find it."""
    deadline = time.monotonic() + 60
    status, call = Path(f"/proc/{process.pid}/status"), Path(f"/proc/{process.pid}/syscall")
    while time.monotonic() < deadline and process.poll() is None:
        caught = next(
            int(line.split()[1], 16)
            for line in status.read_text().splitlines()
            if line.startswith("SigCgt:")
        )
        handled = all(caught >> (number - 1) & 1 for number in (signal.SIGINT, signal.SIGTERM))
        # The read system call (0 on x86-64), of file descriptor 0.
        if handled and call.read_text().split()[:2] == ["0", "0x0"]:
            return
        time.sleep(0.01)
    pytest.fail("the command did not come to read its standard input in time")


# A signal while the command waits for the names of its files: for check, and
# for parquet before its run begins.
@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("kind", ["check", "parquet"])
def test_a_signal_before_any_run_exits_128_and_its_number(tmp_path: Path, kind, how) -> None:
    dest = [tmp_path / "dataset"] if kind == "parquet" else []
    process = started_ignoring_sigint(
        [tool("tickfile"), kind, *map(str, dest), "-"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=ENV,
    )
    try:
        reading_standard_input(process)
        process.send_signal(getattr(signal, how))
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == {"SIGINT": 130, "SIGTERM": 143}[how]
    assert (out, err) == (b"", b"tickfile: interrupted\n")
    assert not (tmp_path / "dataset").exists()


# --- One line and a status ---------------------------------------------------


def test_a_nul_in_the_path_list_is_one_line(day) -> None:
    run = command("check", "-", input=b"\0".join(map(os.fsencode, day)) + b"\0")
    assert run.returncode == 64
    assert run.stdout == b""
    assert run.stderr.decode() == (
        "tickfile: standard input, line 1: a path holds a NUL byte"
        " (give one path a line, not find -print0's list)\n"
    )


def test_names_in_messages_are_escaped(tmp_path: Path, day) -> None:
    odd = tmp_path / "miss\x1bXRED\nline.L2D"
    dest = tmp_path / "ds\x07"
    for arguments in (["parquet", "--damaged=raise", dest, odd], ["check", odd]):
        run = command(*arguments)
        assert run.returncode == 1
        text = run.stderr.decode()
        assert "\x1b" not in text and "\x07" not in text
        assert "miss\\033XRED\\nline.L2D" in text
        assert len(text.splitlines()) == 1
    summary = command("parquet", dest, *day)
    assert summary.returncode == 0
    assert "\x07" not in summary.stdout.decode() and "ds\\a" in summary.stdout.decode()


def test_check_messages_carry_the_commands_name(tmp_path: Path) -> None:
    missing = tmp_path / "missing.L2D"
    run = command("check", missing)
    assert run.stderr.decode() == f"tickfile: cannot open {missing}: {os.strerror(errno.ENOENT)}\n"


@pytest.mark.parametrize("kind", [str, os.fsencode, Path])
def test_one_path_given_alone(day, tmp_path: Path, kind) -> None:
    import tickfile.dask

    checks = tickfile.write_parquet(kind(day[0]), tmp_path / "dataset")
    assert [row.file for row in checks] == [kind(day[0])]
    assert visible_rows(tmp_path / "dataset")["pyarrow"] == 3000
    assert len(tickfile.dask.read_many(kind(day[0])).compute()) == 3000


def test_a_plain_file_and_bytes_as_the_destination(day, tmp_path: Path) -> None:
    plain = tmp_path / "plain"
    plain.write_bytes(b"x")
    with pytest.raises(NotADirectoryError) as raised:
        tickfile.write_parquet(day, plain)
    assert raised.value.errno == errno.ENOTDIR
    tickfile.write_parquet(day, os.fsencode(tmp_path / "bytes"))
    assert visible_rows(tmp_path / "bytes")["pyarrow"] == 12000


def test_a_symbol_named_as_the_default_partition_reads_back(write, tmp_path: Path) -> None:
    path = write("__HIVE_DEFAULT_PARTITION__.L2D", tick_file([record(1797845403, 1.0, 1)]))
    dest = tmp_path / "dataset"
    tickfile.write_parquet([path], dest, partitioning=("date", "symbol"))
    table = ds.dataset(dest, partitioning="hive").to_table()
    assert table.column("symbol").to_pylist() == ["__HIVE_DEFAULT_PARTITION__"]


def test_columns_are_read_only(day) -> None:
    one = tickfile.read(day[0])
    many = tickfile.read_many(day)
    for table, names in ((one, ()), (many, ("file",))):
        for name in ("time", "timestamp", "price", "volume", *names):
            column = getattr(table, name)
            assert not column.flags.writeable, name
            with pytest.raises(ValueError, match="read-only"):
                column[0] = 1
    assert sys.getrefcount(one) > 0
