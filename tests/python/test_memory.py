"""Memory: a read holds its columns and one bounded buffer; the columns are
shared with numpy and Arrow, outlive their table and are freed after."""

from __future__ import annotations

import gc
import json
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
from conftest import limited_script, record, sparse_tick_file, tick_file

import tickfile

MIB = 1 << 20


def peak_script(path: Path) -> str:
    return f"""
import tickfile

def high_water_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

def resident_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

before = resident_kib()
day = tickfile.read({str(path)!r})
# Every column touched, as an analysis would.
touched = [day.time.sum(), day.volume.sum(), day.price.sum(), day.timestamp.view("i8")[-1]]
print(len(day), (high_water_kib() - before) * 1024)
"""


def test_a_large_read_peaks_at_its_columns_plus_32_mib(tickgen, tmp_path: Path) -> None:
    records = 10_000_000
    path = tickgen(tmp_path / "big.L2D", count=records)
    run = subprocess.run(
        [sys.executable, "-c", peak_script(path)], capture_output=True, text=True, check=True
    )
    rows, grown = map(int, run.stdout.split())
    columns = records * (4 + 8 + 4 + 8)  # time, timestamp, price, volume (ordinal: when asked)
    assert rows == records
    assert grown <= columns + 32 * MIB, f"peak grew {grown / MIB:.1f} MiB over {columns / MIB:.1f}"


def test_columns_without_room_raise_memory_error(tmp_path: Path) -> None:
    # Ten million counted records of zeros, in a sparse file: 240 MB of columns.
    path = sparse_tick_file(tmp_path / "sparse.L2D", 10_000_000)
    script = limited_script(
        "tickfile",
        64,
        f"""for reader in (tickfile.read, lambda path: tickfile.read_many([path])):
    try:
        reader({str(path)!r})
    except MemoryError:
        pass
    else:
        raise AssertionError("read without room for its columns")
print(tickfile.check([{str(path)!r}])[0].status)
""",
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["ok"]  # a check holds no columns


def test_a_file_without_room_is_unreadable_and_the_others_are_read(tmp_path: Path) -> None:
    small = tmp_path / "small.L2D"
    small.write_bytes(tick_file([record(34200, 10.5, 300), record(34203, 10.25, -7)]))
    huge = sparse_tick_file(tmp_path / "huge.L2D", 10_000_000)  # 240 MB of columns
    script = limited_script(
        "json, tickfile",
        64,
        f"""paths = [{str(small)!r}, {str(huge)!r}]
table = tickfile.read_many(paths, damaged="skip")
seen = {{
    "files": [str(path) for path in table.files],
    "time": table.time.tolist(),
    "price": table.price.tolist(),
    "volume": table.volume.tolist(),
    "file": table.file.tolist(),
    "checks": [[row.status, row.size, row.message] for row in table.checks],
}}
try:
    tickfile.read_many(paths, damaged="raise")
except MemoryError as error:
    seen["raised"] = str(error)
print(json.dumps(seen))
""",
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {
        "files": [str(small)],
        "time": [34200, 34203],
        "price": [10.5, 10.25],
        "volume": [300, -7],
        "file": [0, 0],
        "checks": [
            ["ok", 684 + 2 * 20, ""],
            ["unreadable", 684 + 20 * 10_000_000, f"cannot read {huge}: Cannot allocate memory"],
        ],
        "raised": f"cannot read {huge}: Cannot allocate memory",
    }


def test_columns_outlive_their_table(tickgen, tmp_path: Path) -> None:
    path = tickgen(tmp_path / "day.L2D", count=1000)
    day = tickfile.read(path)
    volume, first_time = day.volume, int(day.time[0])
    expected = volume.tolist()
    arrow = pa.table(day)
    del day
    gc.collect()
    assert volume.tolist() == expected
    assert arrow.column("time")[0].as_py() == first_time


def resident() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_no_leak_over_a_thousand_reads(tickgen, tmp_path: Path) -> None:
    path = tickgen(tmp_path / "day.L2D", count=100_000)  # 2 MB of columns a read
    for _ in range(50):  # let the allocator settle
        tickfile.read(path).to_arrow()
    before = resident()
    for _ in range(1000):
        day = tickfile.read(path)
        pa.table(day)
        day.time[::1000].sum()
    del day
    gc.collect()
    # A leak of one read's columns each time would be 2 GB.
    assert resident() - before < 64 * MIB


ARENAS_SCRIPT = """
import ctypes, os, sys, tempfile
import tickfile

libc = ctypes.CDLL("libc.so.6")
libc.fdopen.restype = ctypes.c_void_p
libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]

def arenas():
    with tempfile.TemporaryFile() as out:
        stream = libc.fdopen(os.dup(out.fileno()), b"w")
        libc.malloc_info(0, stream)
        libc.fclose(stream)
        out.seek(0)
        return out.read().count(b"<heap nr=")

before = arenas()
for _ in range(3):
    table = tickfile.read_many(sys.argv[1], threads=8)
    checks = tickfile.check(sys.argv[1], threads=8)
print(before, arenas(), len(table))
"""


def test_the_reading_threads_take_no_arenas_of_their_own(tickgen, tmp_path: Path) -> None:
    # The C library gives every thread that allocates or frees an arena of
    # its own, address space reserved for the rest of the process; threads
    # that read whole files well (a folder listed, then read) take none.
    day = tmp_path / "sh" / "20261221"
    day.mkdir(parents=True)
    for i in range(40):
        tickgen(day / f"{600000 + i}.L2D", count=50 + i, seed=i)
    run = subprocess.run(
        [sys.executable, "-c", ARENAS_SCRIPT, str(tmp_path)],
        capture_output=True,
        text=True,
        check=True,
    )
    before, after, rows = map(int, run.stdout.split())
    assert rows == sum(50 + i for i in range(40))
    assert after == before
