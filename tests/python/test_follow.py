"""Today's file while a writer appends to it: one consistent look in every
reader, the records past the count, read(start=), tickfile.follow."""

from __future__ import annotations

import csv
import errno
import io
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import polars as pl
import pytest
from conftest import record, tick_file

import tickfile
import tickfile.polars

HEADER = 684
FIRST = 1797845400  # 2026-12-21 09:30:00 on the exchange's clock


def records(n: int, first: int = FIRST) -> list[bytes]:
    return [record(first + i, 10.0 + i / 4, 100 + i) for i in range(n)]


# The writer the race runs beside the readers: it makes the file through a
# temporary name and a rename, then appends a record at a time and counts it
# after, in bursts at tens of thousands a second, until the file it is told
# of exists.
RACE_WRITER = textwrap.dedent(
    """
    import os, struct, sys, time
    path, stop = sys.argv[1], sys.argv[2]
    header = bytearray(684)
    with open(path + ".part", "wb") as made:
        made.write(header)
    os.replace(path + ".part", path)
    fd = os.open(path, os.O_WRONLY)
    n = 0
    while not os.path.exists(stop) and n < 400000:
        time.sleep(0.001)
        for _ in range(50):
            body = struct.pack("<ifi", 1797845400 + n, 10.0, n) + bytes(8)
            os.pwrite(fd, body, 684 + 20 * n)
            n += 1
            os.pwrite(fd, struct.pack("<i", n), 680)
    os.close(fd)
    print(n)
    """
)


def consecutive(times: list[int]) -> bool:
    return times == list(range(FIRST, FIRST + len(times)))


def test_a_growing_file_is_never_damaged_in_any_reader(tmp_path: Path, tickcat: str) -> None:
    path = tmp_path / "sh" / "600000.L2D"
    path.parent.mkdir()
    other = tmp_path / "sh" / "600001.L2D"
    other.write_bytes(tick_file(records(3)))
    stop = tmp_path / "stop"
    writer = subprocess.Popen(
        [sys.executable, "-c", RACE_WRITER, str(path), str(stop)], stdout=subprocess.PIPE
    )
    try:
        while not path.exists():
            time.sleep(0.01)

        def read() -> list[int]:
            table = tickfile.read(path)
            assert table.status == "ok"
            return table.time.tolist()

        def read_many() -> list[int]:
            table = tickfile.read_many([path, other], threads=2)
            assert len(table.checks) == 2 and {row.status for row in table.checks} == {"ok"}
            return table.time[: len(table) - 3].tolist()

        def check() -> list[int]:
            (row,) = tickfile.check([path])
            assert row.status == "ok", row
            return list(range(FIRST, FIRST + row.records_present))

        def scan() -> list[int]:
            frame = tickfile.polars.scan([path, other]).collect()
            mine = frame.filter(pl.col("file").cast(pl.String).str.ends_with("600000.L2D"))
            # The file is there, short of nothing: the scan never drops it.
            assert (
                frame.filter(pl.col("file").cast(pl.String).str.ends_with("600001.L2D")).height == 3
            )
            return mine["time"].to_list()

        def tickcat_check() -> list[int]:
            run = subprocess.run([tickcat, "--check", str(path)], capture_output=True, check=False)
            assert run.returncode == 0, run.stderr
            (row,) = csv.DictReader(io.StringIO(run.stdout.decode()))
            assert row["status"] == "ok"
            return list(range(FIRST, FIRST + int(row["records_present"])))

        def tickcat_csv() -> list[int]:
            run = subprocess.run(
                [tickcat, "--format=csv", str(path)], capture_output=True, check=False
            )
            assert run.returncode == 0, run.stderr
            return [int(row["time"]) for row in csv.DictReader(io.StringIO(run.stdout.decode()))]

        readers = [read, read_many, check, scan, tickcat_check, tickcat_csv]
        for reader in readers:
            # Many looks each, while the count moves thousands of times a second.
            deadline = time.monotonic() + 1.0
            looks = 0
            while time.monotonic() < deadline or looks < 5:
                times = reader()
                assert consecutive(times), reader.__name__
                looks += 1
    finally:
        stop.touch()
        written = int(writer.communicate(timeout=60)[0])
    assert written > 1000  # the race ran
    assert tickfile.read(path).time.tolist() == list(range(FIRST, FIRST + written))


@pytest.mark.parametrize(
    ("name", "present", "count", "tail", "past"),
    [
        ("counted", 5, 5, b"", 0),
        ("one behind", 5, 4, b"", 1),
        ("a hundred behind", 150, 50, b"", 100),
        ("torn tail", 5, 5, b"\1" * 7, 0),
        ("behind and torn", 5, 3, b"\1" * 13, 2),
    ],
)
def test_records_past_the_count_are_counted_never_read(
    write, tickcat: str, name: str, present: int, count: int, tail: bytes, past: int
) -> None:
    path = write("600000.L2D", tick_file(records(present), count=count, trailer=tail))
    trailing = 20 * past + len(tail)

    table = tickfile.read(path)
    assert (table.status, len(table), table.records_past_count) == ("ok", count, past)
    assert table.time.tolist() == list(range(FIRST, FIRST + count))

    (row,) = tickfile.check([path])
    assert (row.status, row.records_present, row.trailing_bytes) == ("ok", count, trailing)
    assert row.records_past_count == past
    assert pl.DataFrame(tickfile.check([path]))["records_past_count"].to_list() == [past]

    run = subprocess.run([tickcat, "--check", str(path)], capture_output=True, check=False)
    assert run.returncode == 0
    header, line = run.stdout.decode().splitlines()
    assert header.endswith(",trailing_bytes,records_past_count")
    assert line.endswith(f",{trailing},{past}")
    assert run.stderr == b""  # the row says it

    # The other formats print the counted records, and say what is past them.
    text = subprocess.run(
        [tickcat, "--format=csv", "--encoding=utf-8", str(path)], capture_output=True, check=False
    )
    assert text.returncode == 0
    assert len(text.stdout.decode().splitlines()) == 1 + count
    said = text.stderr.decode()
    records_past = f"{past} record" + ("" if past == 1 else "s")
    note = f"tickcat: file holds records past its count: {path}: {records_past}\n"
    assert said == ("" if past == 0 else note)
    # The text format's messages are the dump's, in Chinese.
    text = subprocess.run(
        [tickcat, "--encoding=utf-8", str(path)], capture_output=True, check=False
    )
    assert text.returncode == 0
    chinese = f"tickcat: 文件在计数之外另有记录 {path}: {past} 条记录\n"
    assert text.stderr.decode() == ("" if past == 0 else chinese)


@pytest.mark.parametrize(
    ("start", "ordinals"),
    [
        (1, [1, 2, 3, 4]),
        (2, [2, 3, 4]),
        (4, [4]),
        (5, []),  # past the count: nothing, never the records behind it
        (99, []),
    ],
)
def test_read_from_a_later_record(write, start: int, ordinals: list[int]) -> None:
    # Four counted, two more present past the count.
    path = write("600000.L2D", tick_file(records(6), count=4))
    table = tickfile.read(path, start=start)
    assert table.ordinal.tolist() == ordinals
    assert table.time.tolist() == [FIRST + n - 1 for n in ordinals]
    assert table.to_pandas()["ordinal"].tolist() == ordinals
    assert pl.DataFrame(table)["ordinal"].to_list() == ordinals
    # In memory too, and through a truncated file's records.
    assert tickfile.read(bytearray(path.read_bytes()), start=start).ordinal.tolist() == ordinals
    cut = write("cut.L2D", tick_file(records(3), count=9))
    kept = tickfile.read(cut, start=start, damaged="keep")
    assert kept.ordinal.tolist() == [n for n in ordinals if n <= 3]


@pytest.mark.parametrize("start", [0, -1, 1.5, True, "2"])
def test_read_refuses_a_start_that_is_no_ordinal(write, start: object) -> None:
    path = write("600000.L2D", tick_file(records(2)))
    with pytest.raises(ValueError, match="start"):
        tickfile.read(path, start=start)  # type: ignore[arg-type]


# The writer the follow test runs: appends at random sizes and moments,
# tears a record and holds it, counts ahead of the bytes, truncates the file
# and writes it again, replaces it through a rename; each file it leaves
# (its last state under the name) is kept beside, for the test to compare.
FOLLOW_WRITER = textwrap.dedent(
    """
    import os, random, struct, sys, time
    path, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    def body(day, n):
        return struct.pack("<ifi", 1797845400 + 86400 * day + n, 10.0 + n % 7, n) + bytes(8)
    def made(day, n):
        header = bytearray(684)
        struct.pack_into("<i", header, 680, n)
        return bytes(header) + b"".join(body(day, i) for i in range(n))
    def grow(day, n, upto):
        fd = os.open(path, os.O_WRONLY)
        while n < upto:
            step = min(rng.choice([1, 1, 2, 5, 40]), upto - n)
            data = b"".join(body(day, n + i) for i in range(step))
            if rng.random() < 0.2:
                # Torn: half the bytes now, and for a moment a count ahead of them.
                os.pwrite(fd, data[:7], 684 + 20 * n)
                os.pwrite(fd, struct.pack("<i", n + step), 680)
                time.sleep(rng.uniform(0.02, 0.1))
                os.pwrite(fd, data[7:], 684 + 20 * n + 7)
            else:
                os.pwrite(fd, data, 684 + 20 * n)
                os.pwrite(fd, struct.pack("<i", n + step), 680)
            n += step
            time.sleep(rng.choice([0, 0, 0.001, 0.01, 0.03]))
        os.close(fd)
        return n
    def keep(index):
        with open(path, "rb") as f, open(path + ".final%d" % index, "wb") as out:
            out.write(f.read())
    def renamed(day, n, upto):
        with open(path + ".part", "wb") as f:
            f.write(made(day, n))
        os.replace(path + ".part", path)
        grow(day, n, upto)
        time.sleep(0.2)
        keep(day)
    renamed(0, 3, 200)
    # Truncated to nothing and written again in place: briefly too short.
    open(path, "wb").close()
    time.sleep(0.2)
    with open(path, "r+b") as f:
        f.write(made(1, 0))
    grow(1, 0, 120)
    time.sleep(0.2)
    keep(1)
    # A new day's file renamed over the name.
    renamed(2, 10, 150)
    print("done", flush=True)
    """
)


def final_records(tmp_path: Path, name: str) -> list[tuple[int, int]]:
    """(time, volume) of every counted record of each file the writer left."""
    rows: list[tuple[int, int]] = []
    for index in range(3):
        data = (tmp_path / f"{name}.final{index}").read_bytes()
        (count,) = struct.unpack_from("<i", data, 680)
        for n in range(count):
            t, _, volume = struct.unpack_from("<ifi", data, HEADER + 20 * n)
            rows.append((t, volume))
    return rows


def test_tickcat_follow_prints_every_record_once_in_order(tmp_path: Path, tickcat: str) -> None:
    path = tmp_path / "600000.L2D"
    printed = tmp_path / "printed.csv"
    with printed.open("wb") as out:
        follower = subprocess.Popen(
            [tickcat, "--follow", "--format=csv", str(path)],
            stdout=out,
            stderr=subprocess.PIPE,
            env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
        )
        try:
            subprocess.run(
                [sys.executable, "-c", FOLLOW_WRITER, str(path), "1"], check=True, timeout=120
            )
            expected = final_records(tmp_path, path.name)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if printed.read_bytes().count(b"\n") >= 1 + len(expected):
                    break
                time.sleep(0.02)
        finally:
            follower.send_signal(signal.SIGINT)
            _, err = follower.communicate(timeout=30)
    assert follower.returncode == 128 + signal.SIGINT, err
    rows = list(csv.DictReader(io.StringIO(printed.read_text())))
    assert [(int(r["time"]), int(r["volume"])) for r in rows] == expected
    said = err.decode()
    assert f"tickcat: 文件被截短\uff0c从头读起 {path}" in said
    assert f"tickcat: 文件已被替换\uff0c从头读新文件 {path}" in said


def test_follow_yields_every_record_once_in_order(tmp_path: Path) -> None:
    path = tmp_path / "600000.L2D"
    writer = subprocess.Popen([sys.executable, "-c", FOLLOW_WRITER, str(path), "2"])
    seen: list[tuple[int, int]] = []
    ordinals: list[int] = []
    # The writer never pauses for half a second: five without a record, and it is done.
    with pytest.raises(TimeoutError):
        for batch in tickfile.follow(path, interval=0.05, timeout=5):
            assert set(batch.to_pandas().columns) >= {"time", "timestamp", "price", "volume"}
            assert pl.DataFrame(batch).height == len(batch)
            seen += zip(batch.time.tolist(), batch.volume.tolist())
            ordinals += batch.ordinal.tolist()
    assert writer.wait(timeout=60) == 0
    assert seen == final_records(tmp_path, path.name)
    # Each file numbered from 1: 200 records, then 120, then 150.
    assert ordinals == [*range(1, 201), *range(1, 121), *range(1, 151)]


def test_follow_without_reopen_ends_at_a_replaced_file(write, tmp_path: Path) -> None:
    path = write("600000.L2D", tick_file(records(4)))
    batches = tickfile.follow(path, interval=0.05, reopen=False, timeout=30)
    assert next(batches).time.tolist() == list(range(FIRST, FIRST + 4))
    replacement = write("new.L2D", tick_file(records(2, FIRST + 86400)))
    os.replace(replacement, path)
    assert list(batches) == []


def test_follow_times_out_naming_the_file_and_the_last_record(write) -> None:
    path = write("600000.L2D", tick_file(records(3)))
    batches = tickfile.follow(path, interval=0.05, timeout=0.3)
    assert len(next(batches)) == 3
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        next(batches)
    assert time.monotonic() - started >= 0.25
    assert raised.value.filename == os.fsdecode(path)
    assert "2026-12-21 09:30:02+08:00" in str(raised.value)


def test_follow_waits_for_a_file_not_there_yet(tmp_path: Path) -> None:
    path = tmp_path / "600000.L2D"
    batches = tickfile.follow(path, interval=0.05, timeout=0.3)
    with pytest.raises(TimeoutError, match="none yet"):
        next(batches)
    # Shorter than its header: waited for as well, then read.
    path.write_bytes(b"\0" * 100)
    batches = tickfile.follow(path, interval=0.05, timeout=30)
    threading.Timer(0.2, lambda: path.write_bytes(tick_file(records(2)))).start()
    assert next(batches).time.tolist() == [FIRST, FIRST + 1]


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"interval": 0}, ValueError),
        ({"interval": -1}, ValueError),
        ({"timeout": 0}, ValueError),
        ({"timeout": "5"}, ValueError),
    ],
)
def test_follow_refuses_bad_arguments(write, kwargs: dict[str, object], error: type) -> None:
    path = write("600000.L2D", tick_file(records(1)))
    with pytest.raises(error):
        tickfile.follow(path, **kwargs)  # type: ignore[arg-type]


def test_follow_refuses_a_folder(tmp_path: Path) -> None:
    with pytest.raises(IsADirectoryError):
        next(tickfile.follow(tmp_path, timeout=5))


def test_follow_lets_other_threads_run_while_it_waits(write) -> None:
    path = write("600000.L2D", tick_file(records(1)))
    batches = tickfile.follow(path, interval=10, timeout=0.6)
    next(batches)
    timed_out: list[bool] = []

    def wait() -> None:
        try:
            next(batches)
        except TimeoutError:
            timed_out.append(True)

    waiting = threading.Thread(target=wait)
    waiting.start()
    # This thread needs the GIL all along: a wait that held it would stall it.
    longest, last = 0.0, time.monotonic()
    while waiting.is_alive():
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    waiting.join()
    assert timed_out and longest < 0.2


def test_tickcat_follow_ends_when_its_reader_goes(write, tickcat: str) -> None:
    # No record comes after the reader has gone: the closed pipe alone ends it.
    path = write("600000.L2D", tick_file(records(3)))
    follower = subprocess.Popen(
        [tickcat, "--follow", "--format=csv", str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**os.environ, "LC_ALL": "C.UTF-8"},
    )
    assert follower.stdout is not None
    assert follower.stdout.readline().startswith(b"file,ordinal")
    follower.stdout.close()
    try:
        _, err = follower.communicate(timeout=30)
    finally:
        follower.kill()
    assert follower.returncode == 1
    assert err.decode().splitlines() == [f"tickcat: 写入标准输出失败: {os.strerror(errno.EPIPE)}"]
