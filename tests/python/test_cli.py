"""The tickfile command: exit statuses, summary, quiet or a progress bar, paths
from standard input, and check rows byte for byte as tickcat --check's."""

from __future__ import annotations

import csv
import datetime as dt
import errno
import fcntl
import io
import os
import pty
import re
import struct
import subprocess
import sys
import termios
from pathlib import Path

import pyarrow.dataset as ds
import pytest
from archive_data import expected_rows
from conftest import record, tick_file, tool

import tickfile

SUMMARY = re.compile(
    r"tickfile: run ([0-9a-f]{32}): (\d+) files, (\d+) records written to (.+), (\d+) skipped"
    r"(, stopped after \d+)?\n"
)


def tickfile_command(*arguments: str | Path, stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run(
        [tool("tickfile"), *map(str, arguments)],
        input=stdin,
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )


@pytest.fixture
def files(tickgen, write, tmp_path: Path) -> dict[str, Path]:
    return {
        "good": tickgen(tmp_path / "600001.L2D", count=300, seed=1),
        "other": tickgen(tmp_path / "600002.L2D", count=200, seed=2),
        "truncated": write("600003.L2D", tick_file([record(9, 1.5, 100)] * 2, count=6)),
        "missing": tmp_path / "600004.L2D",
        "short": write("600005.L2D", b"\1" * 100),
    }


def summary(run: subprocess.CompletedProcess) -> tuple[int, int, int]:
    match = SUMMARY.fullmatch(run.stdout.decode())
    assert match, run.stdout
    # The run's id is the one in the names of the files it wrote.
    dest = Path(match[4])
    names = {p.name.split("-")[1] for p in dest.rglob("*.parquet")} if dest.is_dir() else set()
    assert names <= {match[1]}
    return int(match[2]), int(match[3]), int(match[5])


@pytest.mark.parametrize(
    ("names", "damaged", "status", "skipped"),
    [
        (["good", "other"], "skip", 0, 0),
        (["good", "truncated", "other"], "skip", 2, 1),
        (["good", "truncated", "other"], "keep", 2, 0),
        (["good", "missing", "truncated"], "skip", 1, 2),
        (["good", "missing", "truncated"], "keep", 1, 1),
        (["good", "short", "other"], "skip", 2, 1),
        (["short", "missing"], "skip", 1, 2),
    ],
)
def test_parquet_statuses_and_summary(files, tmp_path: Path, names, damaged, status, skipped):
    paths = [files[name] for name in names]
    dest = tmp_path / "dataset"
    run = tickfile_command("parquet", f"--damaged={damaged}", dest, *paths)
    assert run.returncode == status, run.stderr
    written = expected_rows(paths, damaged=damaged)
    assert summary(run) == (len(paths), len(written), skipped)
    assert ds.dataset(dest, partitioning="hive").count_rows() == len(written)
    # One line on standard error per file not ok, naming it, in the order read.
    bad = [str(files[name]) for name in names if name in ("truncated", "missing", "short")]
    lines = run.stderr.decode().splitlines()
    assert sorted(path for path in bad for line in lines if path in line) == sorted(bad)
    assert len(lines) == len(bad)


def test_parquet_raise_stops_before_the_damaged_file(files, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    run = tickfile_command("parquet", "--damaged=raise", dest, *files.values())
    assert run.returncode == 2
    assert str(files["truncated"]) in run.stderr.decode()
    written = expected_rows([files["good"], files["other"]])
    assert summary(run) == (len(files), len(written), 0)
    assert ds.dataset(dest, partitioning="hive").count_rows() == len(written)


def test_parquet_raise_names_the_missing_file(files, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    run = tickfile_command("parquet", "--damaged=raise", dest, files["good"], files["missing"])
    assert run.returncode == 1
    [line] = run.stderr.decode().splitlines()
    assert str(files["missing"]) in line and str(dest) not in line


def test_paths_from_standard_input_and_partitions(files, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    listing = f"{files['good']}\n\n{files['other']}\r\n".encode()
    run = tickfile_command(
        "parquet", "--partition=date,exchange,symbol", "--threads=2", dest, "-", stdin=listing
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == b""  # standard error is no terminal: no progress bar
    assert summary(run)[:2] == (2, 500)
    assert sorted(p.parent.relative_to(dest).as_posix() for p in dest.rglob("*.parquet")) == [
        "date=2026-12-21/none/600001",
        "date=2026-12-21/none/600002",
    ]


def test_utc_offset_gives_the_instants_of_another_clock(files, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    run = tickfile_command("parquet", "--utc-offset=0", dest, files["good"])
    assert run.returncode == 0, run.stderr
    table = ds.dataset(dest, partitioning="hive").to_table()
    assert str(table.schema.field("timestamp").type) == "timestamp[us, tz=+00:00]"
    first = table.column("timestamp")[0].as_py()
    assert first.isoformat() == "2026-12-21T09:30:03+00:00"  # the stored second as UTC
    check = tickfile_command("check", "--utc-offset=-5.5", files["good"])
    row = next(csv.DictReader(io.StringIO(check.stdout.decode())))
    assert row["first_timestamp"] == "2026-12-21 09:30:03-05:30"  # the same clock
    for bad in ("24", "5.01", "eight", "nan"):
        refused = tickfile_command("check", f"--utc-offset={bad}", files["good"])
        assert refused.returncode == 64, bad
        assert b"--utc-offset" in refused.stderr


def test_a_progress_bar_when_standard_error_is_a_terminal(files, tmp_path: Path) -> None:
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    run = subprocess.run(
        [tool("tickfile"), "parquet", str(tmp_path / "dataset"), str(files["good"])],
        stdout=subprocess.PIPE,
        stderr=follower,
        check=False,
    )
    os.close(follower)
    shown = os.read(leader, 65536).decode(errors="replace")
    os.close(leader)
    assert run.returncode == 0
    assert "1/1" in shown and "300 records" in shown, shown
    assert summary(run) == (1, 300, 0)


def test_a_dataset_folder_that_cannot_be_made(files, write) -> None:
    blocker = write("blocker", b"a file where the dataset's folder would be")
    for dest in (blocker, blocker / "dataset"):
        run = tickfile_command("parquet", dest, files["good"])
        assert run.returncode == 1
        assert run.stdout == b""  # no summary of a run that wrote nothing
        first, second = run.stderr.decode().splitlines()
        assert first.endswith(f": {os.strerror(errno.ENOTDIR)}") and str(blocker) in first
        assert re.fullmatch(
            rf"tickfile: run [0-9a-f]{{32}} failed: nothing of it was left in {dest}", second
        )


# (what the FILE is named as, the modes, the error): an error writing the
# dataset fails the run though it names a FILE, whatever --damaged says.
NAMED_AS_THE_DATASET = [
    ("the dataset", ["skip", "keep", "raise"], errno.ENOTDIR),
    ("a partition's folder", ["skip", "keep"], errno.EEXIST),
]


@pytest.mark.parametrize(
    ("named", "damaged", "error"),
    [(named, mode, error) for named, modes, error in NAMED_AS_THE_DATASET for mode in modes],
)
def test_a_file_named_as_the_datasets_own_fails_the_run(
    tickgen, tmp_path: Path, named: str, damaged: str, error: int
) -> None:
    if named == "the dataset":
        dest = file = tickgen(tmp_path / "600001.L2D", count=30)
    else:
        dest = tmp_path / "dataset"
        dest.mkdir()
        file = tickgen(dest / "date=2026-12-21", count=30)
    run = tickfile_command("parquet", f"--damaged={damaged}", dest, file)
    assert run.returncode == 1
    assert run.stdout == b""
    first, second = run.stderr.decode().splitlines()
    assert first == f"tickfile: {file}: {os.strerror(error)}"
    assert re.fullmatch(
        rf"tickfile: run [0-9a-f]{{32}} failed: nothing of it was left in {dest}", second
    )


@pytest.mark.parametrize(
    "arguments",
    [
        [],
        ["parquet"],
        ["parquet", "dest"],
        ["check"],
        ["convert", "x"],
        ["parquet", "--partition=day", "dest", "x"],
        ["parquet", "--partition=date,date", "dest", "x"],
        ["parquet", "--threads=0", "dest", "x"],
        ["parquet", "--damaged=ignore", "dest", "x"],
        ["check", "--bogus", "x"],
        ["check", "--exchange=hk", "x"],
    ],
)
def test_usage_errors_exit_64_with_nothing_on_standard_output(tmp_path: Path, arguments) -> None:
    run = tickfile_command(*arguments)
    assert run.returncode == 64
    assert run.stdout == b""
    assert b"usage: tickfile" in run.stderr
    assert not (tmp_path / "dest").exists()


def test_help_and_version() -> None:
    version = tickfile_command("--version")
    assert (version.returncode, version.stdout) == (
        0,
        f"tickfile {tickfile.__version__}\n".encode(),
    )
    for arguments in (["--help"], ["parquet", "--help"], ["check", "--help"]):
        run = tickfile_command(*arguments)
        assert run.returncode == 0
        assert b"Exit status" in run.stdout and run.stderr == b""
    module = subprocess.run([sys.executable, "-m", "tickfile", "--version"], capture_output=True)
    assert module.stdout == version.stdout


def test_check_prints_what_tickcat_check_prints(files, write, tmp_path: Path, tickcat) -> None:
    odd = [
        write('comma,"quote".L2D', tick_file([record(5, 1.0, 1), record(4, float("nan"), 2)])),
        write("line\nend.L2D", tick_file([record(5, 1.0, 1)], count=-3, trailer=b"zz")),
        write("short.L2D", b"\1" * 100),
        # Bytes that are not UTF-8 nor GBK: each as \xNN, as tickcat has it.
        write(os.fsdecode(b"cut\xe4\xb8\xffshort.L2D"), tick_file([record(1, 1.0, 1)])),
    ]
    paths = [*files.values(), *odd]  # a folder here would be its files: tickcat reads one
    ours = tickfile_command("check", "--threads=3", *paths)
    theirs = subprocess.run(
        [tickcat, "--check", *map(str, paths)],
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )
    assert ours.stdout == theirs.stdout
    assert ours.returncode == theirs.returncode == 1
    statuses = [row["status"] for row in csv.DictReader(io.StringIO(theirs.stdout.decode()))]
    said = ours.stderr.decode().splitlines()
    # The record behind the count of -3 is noted, the file still ok.
    notes = [line for line in said if "records past its count" in line]
    assert len(notes) == 1 and notes[0].endswith("end.L2D: 1 record")
    assert len(said) - len(notes) == len(statuses) - statuses.count("ok") == 4
    good = tickfile_command("check", files["good"], files["other"])
    assert (good.returncode, good.stderr) == (0, b"")
    damaged = tickfile_command("check", files["good"], files["truncated"])
    assert damaged.returncode == 2


def test_check_rows_written_out(write, tmp_path: Path) -> None:
    # Hand-made files and the rows their checks must print, written by hand.
    paths = [
        write(
            "a.L2D",
            tick_file([record(1797845403, 1.0, 1), record(1797845400, 2.0, 1)], tick_total=7),
        ),
        write("b.L2D", tick_file([record(0, float("nan"), 1)], count=3, tick_total=-1)),
        write("c.L2D", b"\1" * 100),
        write("d.L2D", tick_file([], count=-2, trailer=b"xyz")),
        write("cr\rname.L2D", tick_file([])),
        write("工商银行.L2D".encode("gbk").decode(errors="surrogateescape"), tick_file([])),
    ]
    run = tickfile_command("check", *paths)
    folder = os.fsdecode(tmp_path)
    assert run.stdout.decode().split("\n")[:-1] == [
        "file,status,size,tick_total,record_count,records_present,first_timestamp,"
        "last_timestamp,time_backwards,non_finite_prices,trailing_bytes,records_past_count",
        f"{folder}/a.L2D,ok,724,7,2,2,2026-12-21 09:30:03+08:00,2026-12-21 09:30:00+08:00,1,0,0,0",
        f"{folder}/b.L2D,truncated,704,-1,3,1,1970-01-01 00:00:00+08:00,"
        "1970-01-01 00:00:00+08:00,0,1,0,0",
        f"{folder}/c.L2D,too-short,100,,,,,,,,,",
        f"{folder}/d.L2D,ok,687,0,-2,0,,,0,0,3,0",
        f'"{folder}/cr\rname.L2D",ok,684,0,0,0,,,0,0,0,0',
        f"{folder}/工商银行.L2D,ok,684,0,0,0,,,0,0,0,0",
    ]
    assert run.returncode == 2


def test_a_folder_counts_its_files_in_the_summary(files, tmp_path: Path) -> None:
    # The folder holds good, other, truncated and short: four files, not one argument.
    run = tickfile_command("parquet", tmp_path / "dataset", tmp_path)
    assert run.returncode == 2, run.stderr
    assert summary(run) == (4, 500, 2)


def test_layout_and_exchange(write, tmp_path: Path) -> None:
    for folder in ("港股/20261221", "sh/20261221", "sh"):
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
    fits = write("港股/20261221/00700.L2D", tick_file([record(1797845403, 300.5, 10)]))
    other = write("sh/20261221/600000.L2D", tick_file([record(1797845404, 10.5, 20)]))
    misfit = write("sh/600001.L2D", tick_file([record(1797845405, 11.5, 30)]))
    layout = ["--layout={exchange}/{date}/{symbol}.L2D", "--exchange=港股=hk"]
    run = tickfile_command("parquet", *layout, tmp_path / "out", fits, other)
    assert run.returncode == 0, run.stderr
    table = ds.dataset(tmp_path / "out", partitioning="hive").to_table()
    keys = zip(*(table.column(n).to_pylist() for n in ("exchange", "symbol", "path_date")))
    day = dt.date(2026, 12, 21)
    assert sorted(keys) == [("hk", "00700", day), ("sh", "600000", day)]
    # A file that does not fit: a check row says so; a run writes nothing.
    message = f"{misfit}: does not fit the layout {{exchange}}/{{date}}/{{symbol}}.L2D"
    run = tickfile_command("check", *layout, fits, misfit)
    assert run.returncode == 1
    assert [row[:2] for row in csv.reader(io.StringIO(run.stdout.decode()))][1:] == [
        [str(fits), "ok"],
        [str(misfit), "unreadable"],
    ]
    assert run.stderr.decode() == f"tickfile: {message}\n"
    run = tickfile_command("parquet", *layout, tmp_path / "none", fits, misfit)
    assert run.returncode == 1 and run.stdout == b""
    assert run.stderr.decode().splitlines()[0] == f"tickfile: {message}"
    assert not (tmp_path / "none").exists()
    # A layout that cannot be read is a usage error.
    run = tickfile_command("check", "--layout={exchange}/{day}.L2D", fits)
    assert run.returncode == 64 and run.stdout == b""
    assert "no field {day}" in run.stderr.decode()
