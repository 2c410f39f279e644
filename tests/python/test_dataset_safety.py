"""One writer at a time, and nothing written or removed outside the dataset:
the lock between runs and clean(), journals that cannot escape, symbolic
links never written or removed through, a commit that fails undone or told
exactly, folder names that stay names for every hive reader, and run ids
that cannot be reused."""

from __future__ import annotations

import contextlib
import errno
import json
import logging
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import duckdb
import polars as pl
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest
from conftest import record, s3_filesystem, tick_file, tool

import tickfile
import tickfile.parquet

HOST = re.escape(socket.gethostname())
SINCE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d"

# Runs the command and stops itself (SIGSTOP) at the n-th rename of one of
# its hidden files: within its commit, its journal written, n - 1 files
# renamed. The parent learns of the stop from waitpid, with no polling.
PAUSED = """
import os, signal, sys
from tickfile.cli import main

left = int(sys.argv[1])
replace = os.replace

def pausing(source, target, **kwargs):
    global left
    if os.path.basename(os.fsdecode(source)).startswith(".part-"):
        left -= 1
        if left == 0:
            os.kill(os.getpid(), signal.SIGSTOP)
    return replace(source, target, **kwargs)

os.replace = pausing
sys.exit(main(sys.argv[2:]))
"""


def env() -> dict[str, str]:
    """The environment of the commands run: the S3 server's, where started."""
    return {**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"}


def command(*arguments: str | Path, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [tool("tickfile"), *map(str, arguments)], capture_output=True, env=env(), **kwargs
    )


def started(*arguments: str | Path) -> subprocess.Popen:
    return subprocess.Popen(
        [*map(str, arguments)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env()
    )


@pytest.fixture
def launched() -> Iterator[list[subprocess.Popen]]:
    """The processes a test starts: each gone after it, stopped or not."""
    processes: list[subprocess.Popen] = []
    yield processes
    for process in processes:
        if process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(process.pid, signal.SIGCONT)
                process.kill()
        process.communicate(timeout=60)


def paused_run(
    launched: list[subprocess.Popen], dest: Path, files: list[Path], rename: int = 1
) -> subprocess.Popen:
    """A run of the command stopped before its rename number ``rename``."""
    process = started(sys.executable, "-c", PAUSED, rename, "parquet", "--threads=1", dest, *files)
    launched.append(process)
    _, status = os.waitpid(process.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        process.returncode = os.waitstatus_to_exitcode(status)
        pytest.fail(f"the run ended before its commit: {process.stderr.read()!r}")
    return process


def resumed(process: subprocess.Popen) -> tuple[int, str, str]:
    os.kill(process.pid, signal.SIGCONT)
    out, err = process.communicate(timeout=120)
    return process.returncode, out.decode(), err.decode()


def tree(*roots: Path) -> dict[str, object]:
    """Everything below the roots, links not followed: a file's bytes, a
    link's target, a folder."""
    found: dict[str, object] = {}
    for root in roots:
        for folder, folders, names in os.walk(root):
            for name in folders + names:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    found[path] = ("link", os.readlink(path))
                elif os.path.isdir(path):
                    found[path] = "folder"
                else:
                    found[path] = Path(path).read_bytes()
    return found


def rows(dest: Path) -> dict[str, int]:
    """The rows pyarrow and DuckDB see in a local dataset."""
    if not list(dest.rglob("*.parquet")):
        return {"pyarrow": 0, "duckdb": 0}
    [(duck,)] = duckdb.sql(
        f"SELECT count(*) FROM read_parquet('{dest}/**/*.parquet', hive_partitioning = true)"
    ).fetchall()
    return {"pyarrow": ds.dataset(dest, partitioning="hive").count_rows(), "duckdb": duck}


def holder(run: str, pid: int) -> str:
    """The holder of a lock as messages name it, as a regular expression."""
    return rf"run {run} \(pid {pid} on {HOST}, since {SINCE}\)"


def journal_run(dest: Path) -> tuple[Path, str]:
    """The journal of the run committing in a dataset, and the run's id."""
    [journal] = dest.glob(".tickfile-run-*.commit")
    return journal, journal.name[len(".tickfile-run-") : -len(".commit")]


def stray(dest: Path) -> list[str]:
    """What a dataset holds beside its Parquet files and its manifest."""
    return sorted(
        p.name
        for p in dest.rglob("*")
        if p.is_file() and not p.name.endswith(".parquet") and p.name != ".tickfile-manifest.json"
    )


@pytest.fixture
def days(tickgen, tmp_path: Path) -> list[Path]:
    """Two stocks of two days: a run of them writes a file in each day's folder."""
    (tmp_path / "in").mkdir()
    return [
        tickgen(tmp_path / "in" / "600001.L2D", count=700, seed=1, date="2026-12-21"),
        tickgen(tmp_path / "in" / "600002.L2D", count=900, seed=2, date="2026-12-22"),
    ]


@pytest.fixture
def more(tickgen, tmp_path: Path) -> list[Path]:
    (tmp_path / "more").mkdir()
    return [tickgen(tmp_path / "more" / "600003.L2D", count=500, seed=3, date="2026-12-23")]


@contextlib.contextmanager
def waits_told() -> Iterator[threading.Event]:
    """An Event set when the package tells that a writer waits for the lock."""
    told = threading.Event()

    class Handler(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if "waiting up to" in record.getMessage():
                told.set()

    notes = logging.getLogger("tickfile.parquet")
    handler = Handler()
    level = notes.level
    notes.addHandler(handler)
    notes.setLevel(logging.INFO)
    try:
        yield told
    finally:
        notes.removeHandler(handler)
        notes.setLevel(level)


class Holding:
    """A run on a thread of its own, held within its writing (its progress
    callback waits) until let go."""

    def __init__(self, paths: list[Path], dest: object, run_id: str) -> None:
        self.inside = threading.Event()
        self.go = threading.Event()
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self._run, args=(paths, dest, run_id))
        self.thread.start()
        assert self.inside.wait(60), "the run did not begin"

    def _progress(self, rows: object, records: int) -> None:
        self.inside.set()
        assert self.go.wait(60)

    def _run(self, paths: list[Path], dest: object, run_id: str) -> None:
        try:
            tickfile.write_parquet(paths, dest, run_id=run_id, progress=self._progress)
        except BaseException as error:  # told to the test
            self.error = error

    def end(self) -> None:
        self.go.set()
        self.thread.join(60)
        assert self.error is None, self.error


# --- One writer at a time ----------------------------------------------------


@pytest.mark.parametrize("wait", [None, 600])
def test_runs_on_threads_one_at_a_time(days, more, tmp_path: Path, wait) -> None:
    dest = tmp_path / "dataset"
    first = Holding(days, dest, "first")
    try:
        if wait is None:
            with pytest.raises(BlockingIOError) as raised:
                tickfile.write_parquet(more, dest, run_id="second")
            assert raised.value.errno in (errno.EAGAIN, errno.EWOULDBLOCK)
            assert raised.value.filename == str(dest)
            assert re.fullmatch(f"held by {holder('first', os.getpid())}", raised.value.strerror)
            assert not list(dest.rglob("*second*"))
        else:
            errors: list[BaseException] = []

            def second() -> None:
                try:
                    tickfile.write_parquet(more, dest, run_id="second", wait=wait)
                except BaseException as error:  # told to the test
                    errors.append(error)

            with waits_told() as told:
                waiting = threading.Thread(target=second)
                waiting.start()
                assert told.wait(60), "the second run did not wait"
                assert not list(dest.rglob("*second*"))  # waiting, it wrote nothing
                first.end()
                waiting.join(60)
            assert errors == []
    finally:
        first.end()
    expected = 700 + 900 + (500 if wait else 0)
    assert rows(dest) == {"pyarrow": expected, "duckdb": expected}
    assert stray(dest) == []


def test_runs_in_processes_one_at_a_time(launched, days, more, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    first = paused_run(launched, dest, days)
    _, run = journal_run(dest)
    held = f"tickfile: {re.escape(str(dest))}: held by {holder(run, first.pid)}"
    before = tree(dest)
    refused = command("parquet", dest, *more)
    assert refused.returncode == 1
    assert refused.stdout == b""
    assert re.fullmatch(f"{held}\n", refused.stderr.decode())
    assert tree(dest) == before
    waiting = started(tool("tickfile"), "parquet", "--wait", "600", dest, *more)
    launched.append(waiting)
    told = waiting.stderr.readline().decode()  # the handshake: it waits
    assert re.fullmatch(f"{held}: waiting up to 600 s\n", told)
    assert resumed(first)[0] == 0
    out, err = waiting.communicate(timeout=120)
    assert waiting.returncode == 0, err
    assert re.fullmatch(
        r"tickfile: run [0-9a-f]{32}: 1 files, 500 records written to .+\n", out.decode()
    )
    assert rows(dest) == {"pyarrow": 2100, "duckdb": 2100}
    assert stray(dest) == []


def test_clean_while_a_run_commits(launched, days, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    # Stopped within its renames: a file renamed, one not, the journal there.
    run = paused_run(launched, dest, days, rename=2)
    _, run_id = journal_run(dest)
    assert len(list(dest.rglob(f"part-{run_id}-*.parquet"))) == 1
    before = tree(dest)
    refused = command("parquet", "--clean", dest)
    assert refused.returncode == 1
    assert refused.stdout == b""
    held = f"tickfile: {re.escape(str(dest))}: held by {holder(run_id, run.pid)}\n"
    assert re.fullmatch(held, refused.stderr.decode())
    with pytest.raises(BlockingIOError) as raised:
        tickfile.parquet.clean(dest)
    assert raised.value.filename == str(dest)
    assert tree(dest) == before
    # A clean that waits takes its turn once the run is done, and finds nothing.
    cleaned: list[object] = []
    with waits_told() as told:
        waiting = threading.Thread(
            target=lambda: cleaned.append(tickfile.parquet.clean(dest, wait=600))
        )
        waiting.start()
        assert told.wait(60)
        status, _, err = resumed(run)
        waiting.join(60)
    assert status == 0, err
    assert cleaned == [(0, 0)]
    assert rows(dest) == {"pyarrow": 1600, "duckdb": 1600}
    assert stray(dest) == []


@pytest.mark.parametrize("rename", [1, 2])
@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM"])
def test_a_signal_within_the_commit_lets_it_stand(
    launched, days, tmp_path: Path, how: str, rename: int
) -> None:
    # Sent as the run is about to rename a file into view: its commit goes on
    # to the end, rather than be undone half way or cut short.
    dest = tmp_path / "dataset"
    run = paused_run(launched, dest, days, rename=rename)
    run.send_signal(getattr(signal, how))
    status, out, err = resumed(run)
    assert (status, err) == (0, "")
    assert "2 files, 1600 records written" in out
    assert rows(dest) == {"pyarrow": 1600, "duckdb": 1600}
    assert stray(dest) == []


def test_a_stopped_waiting_run_removes_nothing_of_the_live_one(
    launched, days, more, tmp_path: Path
) -> None:
    dest = tmp_path / "dataset"
    live = paused_run(launched, dest, days)
    waiting = started(tool("tickfile"), "parquet", "--wait=600", dest, *more)
    launched.append(waiting)
    assert "waiting up to 600 s" in waiting.stderr.readline().decode()
    before = tree(dest)
    waiting.send_signal(signal.SIGTERM)
    out, err = waiting.communicate(timeout=60)
    assert waiting.returncode == 128 + signal.SIGTERM
    assert out == b""
    stopped = r"tickfile: run [0-9a-f]{32} stopped by a signal: nothing of it was left in .+\n"
    assert re.fullmatch(stopped, err.decode())
    assert tree(dest) == before  # the live run's hidden files, journal and lock all there
    status, _, err = resumed(live)
    assert status == 0, err
    assert rows(dest) == {"pyarrow": 1600, "duckdb": 1600}
    assert stray(dest) == []


def test_a_killed_holder_holds_nothing(launched, days, more, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    killed = paused_run(launched, dest, days)
    killed.kill()
    killed.communicate(timeout=60)
    assert (dest / ".tickfile.lock").exists()  # its record stays, its hold not
    after = command("parquet", dest, *more)
    assert after.returncode == 0, after.stderr
    cleaned = command("parquet", "--clean", dest)
    assert cleaned.returncode == 0, cleaned.stderr
    assert rows(dest) == {"pyarrow": 500, "duckdb": 500}
    assert stray(dest) == []


@pytest.mark.parametrize("wait", ["-1", "soon", "nan"])
def test_wait_must_be_seconds(tmp_path: Path, more, wait) -> None:
    run = command("parquet", f"--wait={wait}", tmp_path / "dataset", *more)
    assert run.returncode == 64
    assert not (tmp_path / "dataset").exists()
    given = wait if wait == "soon" else float(wait)
    with pytest.raises(TypeError if wait == "soon" else ValueError):
        tickfile.write_parquet(more, tmp_path / "dataset", wait=given)
    assert not (tmp_path / "dataset").exists()


# --- Journals that cannot escape ---------------------------------------------


@pytest.fixture
def planted(tmp_path: Path, write) -> dict[str, Path]:
    """A dataset of one committed file of run "other", and files outside it
    that a journal could name: beside it, and far up."""
    dest = tmp_path / "a" / "dataset"
    source = write("600001.L2D", tick_file([record(1797845403, 1.0, 1)]))
    tickfile.write_parquet([source], dest, run_id="other")
    (tmp_path / "victim").mkdir()
    (tmp_path / "victim" / "file").write_bytes(b"not the dataset's")
    (tmp_path / "other-bucket").mkdir()
    (tmp_path / "other-bucket" / "key").write_bytes(b"not the dataset's")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "part-abc-0-5.parquet").write_bytes(b"not the dataset's")
    (dest / "link").symlink_to(tmp_path / "outside")
    return {"dest": dest, "tmp": tmp_path}


# A journal's bad line, given the test's folder.
ESCAPES: dict[str, Callable[[Path], str]] = {
    "absolute": lambda tmp: str(tmp / "victim" / "file"),
    "up and over": lambda tmp: "../victim/file",
    "up two": lambda tmp: "../../other-bucket/key",
    "another run's file": lambda tmp: "date=2026-12-21/part-other-0-0.parquet",
    "not normalised": lambda tmp: "date=2026-12-21/../date=2026-12-21/part-abc-0-1.parquet",
    "a NUL": lambda tmp: "date=2026-12-21/part-abc-0-1.parquet\0",
    "through a link": lambda tmp: "link/part-abc-0-5.parquet",
    "not a run's name": lambda tmp: "date=2026-12-21/notes.txt",
}


@pytest.mark.parametrize("escape", sorted(ESCAPES))
def test_a_journal_naming_anything_else_is_refused(planted, escape: str) -> None:
    dest, tmp = planted["dest"], planted["tmp"]
    folder = dest / "date=2026-12-21"
    # A run "abc" killed within its renames: one renamed, one hidden, and a
    # journal whose second line is not one of its files inside the dataset.
    (folder / "part-abc-0-0.parquet").write_bytes(b"renamed")
    (folder / ".part-abc-0-1.parquet.tmp").write_bytes(b"hidden")
    journal = dest / ".tickfile-run-abc.commit"
    journal.write_text(f"date=2026-12-21/part-abc-0-0.parquet\n{ESCAPES[escape](tmp)}\n")
    before = tree(tmp)
    with pytest.raises(OSError) as raised:
        tickfile.parquet.clean(dest)
    assert raised.value.filename == str(journal)
    assert "line 2 names" in raised.value.strerror
    assert "nothing removed" in raised.value.strerror
    cleaned = command("parquet", "--clean", dest)
    assert cleaned.returncode == 1
    assert cleaned.stdout == b""
    [line] = cleaned.stderr.decode().splitlines()
    assert line.startswith(f"tickfile: {journal}: line 2 names ")
    assert tree(tmp) == before  # nothing of it, nor anything else, touched


def test_clean_enters_and_removes_no_link(planted) -> None:
    dest, tmp = planted["dest"], planted["tmp"]
    # Outside: what clean would remove were it inside, reached by links.
    (tmp / "outside" / ".part-x-0-0.parquet.tmp").write_bytes(b"outside")
    (tmp / "outside" / "empty").mkdir()
    (dest / ".part-y-0-0.parquet.tmp").symlink_to(tmp / "victim" / "file")
    (dest / "date=2026-12-21" / ".part-z-0-0.parquet.tmp").write_bytes(b"a killed run's")
    outside = tree(tmp / "outside", tmp / "victim")
    assert tickfile.parquet.clean(dest) == (1, 0)
    assert tree(tmp / "outside", tmp / "victim") == outside
    assert (dest / "link").is_symlink()
    assert (dest / ".part-y-0-0.parquet.tmp").is_symlink()  # not a file of a run
    assert (dest / "date=2026-12-21" / "part-other-0-0.parquet").exists()


# --- Nothing written through a link ------------------------------------------


@pytest.mark.parametrize("link", ["date=2026-12-21", "date=2026-12-21/sh"])
def test_a_linked_partition_folder_is_refused(write, tmp_path: Path, link: str) -> None:
    (tmp_path / "in" / "sh").mkdir(parents=True)
    source = write("in/sh/600001.L2D", tick_file([record(1797845403, 1.0, 1)]))
    dest = tmp_path / "dataset"
    (dest / link).parent.mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    (dest / link).symlink_to(tmp_path / "elsewhere")
    before = tree(tmp_path / "elsewhere", dest)
    with pytest.raises(OSError) as raised:
        tickfile.write_parquet([source], dest, partitioning=("date", "exchange", "symbol"))
    assert raised.value.errno == errno.ELOOP
    assert raised.value.filename == str(dest / link)
    run = command("parquet", "--partition=date,exchange,symbol", dest, source)
    assert run.returncode == 1
    refused, told = run.stderr.decode().splitlines()
    assert refused == (
        f"tickfile: {dest / link}: a symbolic link inside the dataset: refused,"
        " never written through"
    )
    assert re.fullmatch(r"tickfile: run [0-9a-f]{32} failed: nothing of it was left in .+", told)
    assert tree(tmp_path / "elsewhere", dest) == before


def test_the_dataset_itself_may_be_a_link(write, tmp_path: Path) -> None:
    source = write("600001.L2D", tick_file([record(1797845403, 1.0, 1)]))
    (tmp_path / "real").mkdir()
    (tmp_path / "named").symlink_to(tmp_path / "real")
    tickfile.write_parquet([source], tmp_path / "named")
    assert rows(tmp_path / "real")["pyarrow"] == 1
    assert tickfile.parquet.clean(tmp_path / "named") == (0, 0)


# --- A commit that fails -----------------------------------------------------


class Immutable:
    """Makes folders immutable (chattr +i: nothing renamed into or out of
    them, by root too), and mutable again."""

    def __init__(self) -> None:
        if shutil.which("chattr") is None:
            pytest.skip("no chattr")
        self.made: list[Path] = []

    def __call__(self, folder: Path) -> None:
        done = subprocess.run(["chattr", "+i", str(folder)], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"no immutable folders here: {done.stderr.decode().strip()}")
        self.made.append(folder)

    def undo(self) -> None:
        while self.made:
            subprocess.run(["chattr", "-i", str(self.made.pop())], check=True)


@pytest.fixture
def immutable() -> Iterator[Immutable]:
    made = Immutable()
    yield made
    made.undo()


@pytest.mark.parametrize("undone", [True, False])
def test_a_failed_rename_is_undone_or_told(
    launched, immutable: Immutable, days, more, tmp_path: Path, undone: bool
) -> None:
    dest = tmp_path / "dataset"
    assert command("parquet", dest, *more).returncode == 0  # an earlier run's rows stay
    run = paused_run(launched, dest, days, rename=2)
    journal, run_id = journal_run(dest)
    first, second = (dest / line for line in journal.read_text().splitlines())
    assert first.exists() and not second.exists()
    immutable(second.parent)  # the second rename fails
    if not undone:
        immutable(first.parent)  # and the first cannot be taken back
    status, out, err = resumed(run)
    assert status == 1
    assert out == ""
    failure, told = err.splitlines()
    hidden = second.parent / f".{second.name}.tmp"
    assert failure == f"tickfile: {hidden}: {os.strerror(errno.EPERM)}"  # the rename's error
    clean_it = f"'tickfile parquet --clean {dest}' removes them"
    if undone:
        assert told == (
            f"tickfile: run {run_id} failed: hidden files of it stayed in {dest},"
            f" read by no reader: {clean_it}"
        )
        assert rows(dest) == {"pyarrow": 500, "duckdb": 500}
    else:
        assert told == (
            f"tickfile: run {run_id} failed: 1 of its files stayed visible in {dest}: {clean_it}"
        )
        visible = 500 + pq.read_metadata(first).num_rows
        assert rows(dest) == {"pyarrow": visible, "duckdb": visible}
        assert journal.exists()
    immutable.undo()
    cleaned = command("parquet", "--clean", dest)
    assert cleaned.returncode == 0, cleaned.stderr
    assert rows(dest) == {"pyarrow": 500, "duckdb": 500}
    assert stray(dest) == []


def test_a_failed_rename_in_python_raises_its_own_error(write, tmp_path: Path) -> None:
    sources = [
        write("600001.L2D", tick_file([record(1797845403, 1.0, 1)])),
        write("600002.L2D", tick_file([record(1797845403 + 86400, 2.0, 2)] * 3)),
    ]
    dest = tmp_path / "dataset"
    # Where the second file's final name goes, a folder: its rename fails.
    (dest / "date=2026-12-22" / "part-abc-1-0.parquet").mkdir(parents=True)
    before = tree(dest)
    with pytest.raises(IsADirectoryError) as raised:
        tickfile.write_parquet(sources, dest, run_id="abc", threads=1)
    assert raised.value.tickfile_left == (0, 0, False)  # the first rename undone
    assert tree(dest) == before


# --- Names that stay names ---------------------------------------------------


def plain(value: object) -> str | None:
    """A value as text, a missing one (None, NaN) as None."""
    return None if value is None or value != value else str(value)


# (path, its exchange and symbol, the symbol's folder), written by hand.
ODD_NAMES = [
    ("x/exchange=sz.L2D", None, "exchange=sz", "exchange%3Dsz"),
    ("x/date=2020-01-01.L2D", None, "date=2020-01-01", "date%3D2020-01-01"),
    ("sh/a=b.L2D", "sh", "a=b", "a%3Db"),
    ("sh/p#q.L2D", "sh", "p#q", "p%23q"),
    ("sh/r?s.L2D", "sh", "r?s", "r%3Fs"),
    ("sh/t%u.L2D", "sh", "t%u", "t%25u"),
    ("sh/%3D.L2D", "sh", "%3D", "%253D"),
    # A backslash escaped, and the same text written as its escape: two folders.
    ("sh/a\\b.L2D", "sh", "a\\b", "a%5Cb"),
    ("sh/a%5Cb.L2D", "sh", "a%5Cb", "a%255Cb"),
]


def test_odd_names_read_back_exactly_in_every_reader(write, tmp_path: Path) -> None:
    import dask.dataframe as dd
    import pandas as pd

    for name, *_ in ODD_NAMES:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    paths = [write(name, tick_file([record(1797845403, 1.0, 1)])) for name, *_ in ODD_NAMES]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(paths, dest, partitioning=("date", "exchange", "symbol"))
    folders = {p.parent.relative_to(dest).as_posix() for p in dest.rglob("*.parquet")}
    assert folders == {f"date=2026-12-21/{e or 'none'}/{f}" for _, e, _, f in ODD_NAMES}
    want = {(str(tmp_path / n), e, s, "2026-12-21") for n, e, s, _ in ODD_NAMES}
    glob = f"{dest}/**/*.parquet"
    columns = "file, exchange, symbol, CAST(date AS VARCHAR)"
    found = {
        "pyarrow": ds.dataset(dest, partitioning="hive").to_table().to_pylist(),
        "duckdb": [
            dict(zip(("file", "exchange", "symbol", "date"), row))
            for row in duckdb.sql(
                f"SELECT {columns} FROM read_parquet('{glob}', hive_partitioning = true)"
            ).fetchall()
        ],
        "polars": pl.scan_parquet(glob, hive_partitioning=True).collect().to_dicts(),
        "pandas": pd.read_parquet(dest).to_dict("records"),
        "dask": dd.read_parquet(dest).compute().to_dict("records"),
    }
    for reader, table in found.items():
        got = {
            (plain(r["file"]), plain(r["exchange"]), plain(r["symbol"]), plain(r["date"])[:10])
            for r in table
        }
        assert got == want, reader
        assert len(table) == len(ODD_NAMES), reader


# --- Run ids -----------------------------------------------------------------


# (what the dataset holds: an earlier run of an id, or a hidden file a killed
# run left; the run id given; whether it is refused)
TAKEN = [
    ("run abc", "abc", True),
    ("date=2026-12-21/.part-abc-3-1.parquet.tmp", "abc", True),
    (".tickfile-run-abc.commit", "abc", True),
    ("run abc-1", "abc", False),  # part-abc-1-0-0.parquet: of run abc-1
    ("run abcd", "abc", False),
    ("run abc", "abc-0", False),
    ("date=2026-12-21/.part-abc-0-0.parquet.tmp", "ab", False),
]


@pytest.mark.parametrize(("held", "run_id", "refused"), TAKEN)
def test_a_run_id_in_the_dataset_is_refused(write, tmp_path: Path, held, run_id, refused) -> None:
    earlier = write("600001.L2D", tick_file([record(1797845403, 1.0, 1)]))
    source = write("600002.L2D", tick_file([record(1797845403, 2.0, 2)]))
    dest = tmp_path / "dataset"
    if held.startswith("run "):
        tickfile.write_parquet([earlier], dest, run_id=held[4:])
    else:
        (dest / held).parent.mkdir(parents=True, exist_ok=True)
        (dest / held).write_bytes(b"a killed run's")
    before = tree(dest)
    if not refused:
        tickfile.write_parquet([source], dest, run_id=run_id)
        assert list(dest.rglob(f"part-{run_id}-0-0.parquet"))
        return
    with pytest.raises(ValueError, match=f"run_id {run_id!r} is taken"):
        tickfile.write_parquet([source], dest, run_id=run_id)
    assert tree(dest) == before


# --- On the S3 server --------------------------------------------------------


BUCKET = "safety"


@pytest.fixture(scope="module")
def bucket(s3_server: str):
    filesystem = s3_filesystem(s3_server)
    for name in (BUCKET, "other-bucket"):
        filesystem.create_dir(name)
    return filesystem


def put(filesystem, path: str, data: bytes) -> None:
    with filesystem.open_output_stream(path) as out:
        out.write(data)


def lock_record(run: str, since: float, lease: float) -> bytes:
    """A lock object as another host's run wrote it."""
    return json.dumps(
        {"run": run, "pid": 4242, "host": "elsewhere", "since": since, "lease": lease}
    ).encode()


def test_s3_conditions_the_lock_takes(bucket) -> None:
    from tickfile._lock import _S3Objects

    objects = _S3Objects.of(bucket, "the lock")
    assert objects is not None
    path = f"{BUCKET}/conditions/.tickfile.lock"
    tag = objects.create(path, b"one")
    assert tag is not None
    assert objects.create(path, b"two") is None  # If-None-Match: *
    assert objects.replace(path, b"two", '"not its tag"') is None  # If-Match
    renewed = objects.replace(path, b"three", tag)
    assert renewed is not None
    objects.delete(path, tag)  # stale: stays
    assert objects.read(path)[0] == "three"
    objects.delete(path, renewed)
    assert objects.read(path) is None


@pytest.mark.parametrize("lease", ["running", "ran out"])
def test_an_s3_lock_held_or_lapsed(bucket, days, lease: str) -> None:
    dest = f"s3://{BUCKET}/held-{lease.replace(' ', '-')}"
    # A lease runs from the object's last write, by the store's clock.
    lasts = 3600 if lease == "running" else 0
    put(bucket, f"{dest[5:]}/.tickfile.lock", lock_record("theirs", time.time(), lasts))
    if lease == "running":
        for attempt in (
            lambda: tickfile.write_parquet(days, dest),
            lambda: tickfile.parquet.clean(dest),
        ):
            with pytest.raises(BlockingIOError) as raised:
                attempt()
            assert raised.value.filename == dest
            theirs = rf"run theirs \(pid 4242 on elsewhere, since {SINCE}, its lease to {SINCE}\)"
            assert re.fullmatch(f"held by {theirs}", raised.value.strerror)
        run = command("parquet", dest, *days)
        assert run.returncode == 1
        assert run.stderr.decode().startswith(f"tickfile: {dest}: held by run theirs (pid 4242")
        assert len(run.stderr.decode().splitlines()) == 1
        return
    tickfile.write_parquet(days, dest)  # a killed run's lock, taken over
    assert ds.dataset(f"{dest[5:]}", filesystem=bucket, partitioning="hive").count_rows() == 1600
    assert bucket.get_file_info(f"{dest[5:]}/.tickfile.lock").type.name == "NotFound"


def test_s3_runs_on_threads_one_at_a_time(bucket, days, more) -> None:
    dest = f"s3://{BUCKET}/threads"
    first = Holding(days, dest, "first")
    try:
        with pytest.raises(BlockingIOError, match=rf"held by run first \(pid {os.getpid()}"):
            tickfile.write_parquet(more, dest)
    finally:
        first.end()
    tickfile.write_parquet(more, dest)
    assert ds.dataset(dest[5:], filesystem=bucket, partitioning="hive").count_rows() == 2100


@pytest.mark.parametrize(
    "line",
    [
        "../../other-bucket/key",
        "/other-bucket/key",
        "../threads/date=2026-12-21/part-x-0-0.parquet",
        "date=2026-12-21/part-other-0-0.parquet",
    ],
)
def test_an_s3_journal_naming_anything_else_is_refused(bucket, line: str) -> None:
    top = f"{BUCKET}/escapes"
    put(bucket, "other-bucket/key", b"not the dataset's")
    put(bucket, f"{top}/date=2026-12-21/part-other-0-0.parquet", b"another run's")
    put(bucket, f"{top}/date=2026-12-21/.part-abc-0-1.parquet.tmp", b"hidden")
    put(bucket, f"{top}/.tickfile-run-abc.commit", f"{line}\n".encode())
    with pytest.raises(OSError) as raised:
        tickfile.parquet.clean(f"s3://{top}")
    assert raised.value.filename == f"s3://{top}/.tickfile-run-abc.commit"
    for kept in (
        "other-bucket/key",
        f"{top}/date=2026-12-21/part-other-0-0.parquet",
        f"{top}/date=2026-12-21/.part-abc-0-1.parquet.tmp",
        f"{top}/.tickfile-run-abc.commit",
    ):
        assert bucket.get_file_info(kept).type.name == "File", kept


def test_an_object_store_without_conditions_still_holds_one_writer(days, more) -> None:
    dest = "memory://fallback"
    first = Holding(days, dest, "first")
    try:
        with pytest.raises(BlockingIOError, match=r"held by run first"):
            tickfile.write_parquet(more, dest)
    finally:
        first.end()
    tickfile.write_parquet(more, dest)


class ResettingProxy:
    """A proxy on 127.0.0.1 before the S3 server that resets the connection
    of each request ``resets(method, path, headers)`` picks. Each connection
    carries one request (Connection: close), so each is seen."""

    def __init__(self, upstream: str, resets: Callable[[str, str, dict[str, str]], bool]) -> None:
        self._upstream = upstream.rsplit(":", 1)
        self._resets = resets
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self.reset = 0
        self._threads: list[threading.Thread] = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            thread = threading.Thread(target=self._serve, args=(client,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, client: socket.socket) -> None:
        with client:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = client.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            start, *lines = head.decode("latin-1").split("\r\n")
            method, path, _ = start.split(" ", 2)
            headers = {k.strip().lower(): v.strip() for k, v in (x.split(":", 1) for x in lines)}
            if self._resets(method, path, headers):
                self.reset += 1
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return  # closed with a reset
            kept = [line for line in lines if not line.lower().startswith("connection:")]
            sent = "\r\n".join([start, *kept, "Connection: close"]).encode("latin-1")
            with socket.create_connection((self._upstream[0][7:], int(self._upstream[1]))) as up:
                up.sendall(sent + b"\r\n\r\n" + rest)
                forward = threading.Thread(target=self._pump, args=(client, up))
                forward.start()
                self._pump(up, client)
                for done in (up, client):  # the response ended: the request too
                    with contextlib.suppress(OSError):
                        done.shutdown(socket.SHUT_RDWR)
                forward.join()

    @staticmethod
    def _pump(source: socket.socket, target: socket.socket) -> None:
        with contextlib.suppress(OSError):
            while chunk := source.recv(65536):
                target.sendall(chunk)

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self._listener.close()
        self._accepting.join()
        for thread in self._threads:
            thread.join(60)


def test_an_s3_commit_reset_midway_tells_what_stayed(bucket, s3_server, days, more) -> None:
    top = f"{BUCKET}/reset"
    dest = f"s3://{top}"
    assert command("parquet", dest, *more).returncode == 0  # an earlier run's rows stay

    def resets(method: str, path: str, headers: dict[str, str]) -> bool:
        name = path.split("?", 1)[0].rsplit("/", 1)[-1]
        final = re.fullmatch(r"part-[0-9a-f]{32}-[0-9]+-[0-9]+\.parquet", name) is not None
        # The second file's move (a copy), and every removal of a final
        # name: the rename before it cannot be taken back.
        copy = "x-amz-copy-source" in headers and name.endswith("-1-0.parquet")
        return final and (copy or method == "DELETE")

    proxy = ResettingProxy(s3_server, resets)
    try:
        run = subprocess.run(
            [tool("tickfile"), "parquet", "--threads=1", dest, *map(str, days)],
            capture_output=True,
            env={**env(), "AWS_ENDPOINT_URL": proxy.endpoint},
        )
    finally:
        proxy.close()
    assert proxy.reset > 0
    assert run.returncode == 1
    assert run.stdout == b""
    failure, told = run.stderr.decode().splitlines()
    # The move's error, first: pyarrow's, naming the file in its text.
    assert failure.startswith(f"tickfile: {dest}: When copying key 'reset/date=2026-12-22/.part-")
    assert "Connection reset" in failure
    assert re.fullmatch(
        rf"tickfile: run ([0-9a-f]{{32}}) failed: 1 of its files stayed visible in {dest}:"
        rf" 'tickfile parquet --clean {dest}' removes them",
        told,
    )
    back = ds.dataset(top, filesystem=bucket, partitioning="hive")
    assert back.count_rows() == 500 + 700  # the first day's file of the run, visible
    cleaned = command("parquet", "--clean", dest)
    assert cleaned.returncode == 0, cleaned.stderr
    assert ds.dataset(top, filesystem=bucket, partitioning="hive").count_rows() == 500
