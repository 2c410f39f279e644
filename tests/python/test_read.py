"""tickfile.read: columns against an independent decoding, damaged files, errors."""

from __future__ import annotations

import errno
import os
import pickle
import socket
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import NAN_BITS, SIGNALLING_NAN_BITS, decode, record, tick_file

import tickfile


def assert_columns_match(table: tickfile.TickFile, data: bytes) -> None:
    expected = decode(data)
    assert table.time.dtype == np.int32
    assert table.price.dtype == np.float32
    assert table.volume.dtype == np.int64
    assert table.timestamp.dtype == np.dtype("datetime64[us]")
    assert table.time.tolist() == expected["time"]
    assert table.price.view(np.uint32).tolist() == expected["price_bits"]
    assert table.volume.tolist() == expected["volume"]
    # The stored second is the exchange's wall clock, 8 hours east of UTC.
    micros = [(t - 8 * 3600) * 1_000_000 for t in expected["time"]]
    assert table.timestamp.view(np.int64).tolist() == micros


def test_sample_day_matches_struct_decoding(tickgen, tmp_path: Path) -> None:
    path = tickgen(tmp_path / "600634.L2D", count=4000)
    data = path.read_bytes()
    day = tickfile.read(path)
    assert (day.status, day.size, day.record_count, len(day)) == ("ok", len(data), 4000, 4000)
    assert day.tick_total == struct.unpack_from("<i", data, 40)[0]
    assert day.path == path
    assert day.message == ""
    assert_columns_match(day, data)
    # The sample writer's first trade is at 09:30:04 on its default day, in
    # exchange time: 01:30:04 UTC.
    assert str(day.timestamp[0]) == "2026-12-21T01:30:04.000000"


# (name, file bytes, status, whole records read)
SHAPES = [
    ("empty", b"", "too-short", 0),
    ("header-less-one", tick_file([])[:683], "too-short", 0),
    ("header-only", tick_file([]), "ok", 0),
    ("truncated", tick_file([record(1, 1.0, 1)] * 3, count=5), "truncated", 3),
    ("torn-last", tick_file([record(1, 1.0, 1)] * 2, count=3, trailer=b"x" * 10), "truncated", 2),
    ("negative-count", tick_file([record(1, 1.0, 1)] * 3, count=-5), "ok", 0),
    ("huge-count", tick_file([record(1, 1.0, 1)] * 2, count=2**31 - 1), "truncated", 2),
    ("count-below-present", tick_file([record(i, 1.0, i) for i in range(5)], count=2), "ok", 2),
    ("trailing-bytes", tick_file([record(7, 2.5, 3)], trailer=b"abc"), "ok", 1),
]


@pytest.mark.parametrize(("name", "data", "status", "rows"), SHAPES, ids=[s[0] for s in SHAPES])
def test_shapes_kept_and_raised(write, name: str, data: bytes, status: str, rows: int) -> None:
    path = write(f"{name}.L2D", data)
    kept = tickfile.read(path, damaged="keep")
    assert (kept.status, kept.size, len(kept)) == (status, len(data), rows)
    if len(data) < 684:
        assert kept.tick_total is None and kept.record_count is None
    else:
        assert kept.record_count == struct.unpack_from("<i", data, 680)[0]
        assert_columns_match(kept, data)
    if status == "ok":
        assert len(tickfile.read(path)) == rows
        return
    with pytest.raises(tickfile.DamagedFileError) as raised:
        tickfile.read(path)
    error = raised.value
    assert isinstance(error, ValueError)
    assert (error.path, error.status) == (path, status)
    assert str(path) in str(error)
    assert str(error) == kept.message


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (
            b"\0" * 683,
            "file too short to hold its header: {}: expected 684 bytes, actual 683 bytes",
        ),
        (b"", "file too short to hold its header: {}: expected 684 bytes, actual 0 bytes"),
        (
            tick_file([record(1, 1.0, 1)] * 2, count=4),
            "file counts more records than it holds: {}: expected 4 records, actual 2 records",
        ),
    ],
)
def test_damaged_messages_in_english(write, data: bytes, message: str) -> None:
    path = write("cut.L2D", data)
    with pytest.raises(tickfile.DamagedFileError) as raised:
        tickfile.read(path)
    assert str(raised.value) == message.format(path)


def test_values_no_script_checks(write) -> None:
    records = [
        record(-1, 1.5, -7),  # 1969-12-31 23:59:59
        record(-(2**31), NAN_BITS, 2**31 - 1),
        record(2**31 - 1, SIGNALLING_NAN_BITS, 0),
        record(0, float("inf"), 1),
        record(0, float("-inf"), 1),
        record(5, 0x80000000, 1),  # -0.0
        record(5, 0x00000001, 1),  # the smallest subnormal
    ]
    data = tick_file(records)
    table = tickfile.read(write("odd.L2D", data))
    assert_columns_match(table, data)
    assert str(table.timestamp[0]) == "1969-12-31T15:59:59.000000"
    assert str(table.timestamp[1]) == "1901-12-13T12:45:52.000000"
    assert str(table.timestamp[2]) == "2038-01-18T19:14:07.000000"


# (utc_offset, the instant of the stored second 1797845403, which reads as
# 2026-12-21 09:30:03 on the file's clock)
OFFSETS = [
    (8, "2026-12-21T01:30:03"),
    (0, "2026-12-21T09:30:03"),
    (-5, "2026-12-21T14:30:03"),
    (5.5, "2026-12-21T04:00:03"),
    (5.75, "2026-12-21T03:45:03"),
]


@pytest.mark.parametrize(("hours", "instant"), OFFSETS)
def test_utc_offset_names_the_files_clock(write, hours: float, instant: str) -> None:
    path = write("a.L2D", tick_file([record(1797845403, 1.0, 1)]))
    day = tickfile.read(path, utc_offset=hours)
    assert str(day.timestamp[0]) == f"{instant}.000000"
    shown = day.to_pandas()["timestamp"][0]
    assert shown.isoformat().startswith("2026-12-21T09:30:03")  # the file's clock
    assert str(day.to_arrow().schema.field("timestamp").type.tz) == shown.isoformat()[-6:]
    many = tickfile.read_many([path], utc_offset=hours)
    assert str(many.timestamp[0]) == f"{instant}.000000"
    assert many.checks[0].first_timestamp.isoformat() == shown.isoformat()


@pytest.mark.parametrize("hours", [24, -24, 5.01, float("nan"), "8", True])
def test_utc_offset_must_be_whole_minutes_within_a_day(write, hours) -> None:
    path = write("a.L2D", tick_file([record(1, 1.0, 1)]))
    for call in (tickfile.read, lambda p, **k: tickfile.read_many([p], **k)):
        with pytest.raises(ValueError, match="utc_offset"):
            call(path, utc_offset=hours)


def test_any_path_type(write) -> None:
    path = write("day.L2D", tick_file([record(1, 1.0, 1)]))
    for given in (path, str(path), os.fsencode(path)):
        assert len(tickfile.read(given)) == 1
        assert tickfile.read(given).path == given


def test_a_name_that_is_not_utf8(tmp_path: Path) -> None:
    raw = os.fsencode(tmp_path) + b"/\xd6\xd0\xe9.L2D"
    with open(raw, "wb") as out:
        out.write(tick_file([record(1, 1.0, 1)], count=3))
    with pytest.raises(tickfile.DamagedFileError) as raised:
        tickfile.read(raw)
    assert raised.value.path == raw
    # The name's bytes that are not UTF-8 are shown as octal escapes, as tickcat shows them.
    shown = f"{tmp_path}/\\326\\320\\351.L2D"
    assert str(raised.value) == (
        f"file counts more records than it holds: {shown}: expected 3 records, actual 1 record"
    )


def test_files_that_cannot_be_opened(tmp_path: Path) -> None:
    missing = tmp_path / "missing.L2D"
    with pytest.raises(FileNotFoundError) as raised:
        tickfile.read(missing)
    assert raised.value.filename == missing
    with pytest.raises(IsADirectoryError) as raised_dir:
        tickfile.read(tmp_path)
    assert raised_dir.value.filename == tmp_path


def test_a_file_without_read_permission(write) -> None:
    path = write("locked.L2D", tick_file([]))
    path.chmod(0)
    script = f"""
import tickfile
try:
    tickfile.read({str(path)!r})
except PermissionError as error:
    print(type(error).__name__, error.errno, error.filename)
"""
    # Root reads a file whatever its mode, unless it gives up overriding modes.
    command = [sys.executable, "-c", script]
    if os.geteuid() == 0:
        dropped = "-dac_override,-dac_read_search"
        command = ["setpriv", f"--bounding-set={dropped}", f"--inh-caps={dropped}", *command]
    run = subprocess.run(command, capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["PermissionError", str(errno.EACCES), str(path)]


# A sysfs file says it holds a page and reads as fewer bytes.
SYSFS = Path("/sys/devices/system/cpu/online")


@pytest.mark.skipif(
    not SYSFS.is_file() or SYSFS.stat().st_size <= len(SYSFS.read_bytes()),
    reason="no file that ends before its size",
)
def test_a_file_that_ends_before_its_size_is_a_read_error() -> None:
    for reader in (tickfile.read, lambda path: tickfile.read_many([path])):
        with pytest.raises(OSError) as raised:
            reader(SYSFS)
        assert (raised.value.errno, raised.value.filename) == (errno.EIO, SYSFS)
        # The read's own message: no strerror of an open, no ": Success".
        size, actual = SYSFS.stat().st_size, len(SYSFS.read_bytes())
        message = f"short read of {SYSFS}: expected {size} bytes, actual {actual} bytes"
        assert raised.value.strerror == message
        assert str(raised.value) == f"[Errno {errno.EIO}] {message}: {SYSFS!r}"
    row = tickfile.check([SYSFS])[0]
    assert (row.status, row.size, row.message) == ("unreadable", SYSFS.stat().st_size, message)


def test_fifo_device_and_socket_are_refused_at_once(tmp_path: Path) -> None:
    fifo = tmp_path / "pipe.L2D"
    os.mkfifo(fifo)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "socket.L2D"))
    # No writer ever opens the FIFO: a read that waited for one would hang.
    with listener:
        for path in (fifo, Path("/dev/zero"), tmp_path / "socket.L2D"):
            with pytest.raises(tickfile.NotRegularFileError) as raised:
                tickfile.read(path)
            assert isinstance(raised.value, OSError)
            assert raised.value.filename == path
            assert str(raised.value) == f"not a regular file: {path}"
            row = tickfile.check([path])[0]
            assert (row.status, row.message) == ("unreadable", f"not a regular file: {path}")


# (case, error) for an error raised by read
ERRORS = [
    ("too-short", tickfile.DamagedFileError),
    ("fifo", tickfile.NotRegularFileError),
    ("missing", FileNotFoundError),
]


@pytest.mark.parametrize(("case", "error_type"), ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_name_the_file_and_survive_pickling(write, tmp_path: Path, case, error_type) -> None:
    # Workers of a process pool send their exceptions back pickled.
    path = tmp_path / f"{case}.L2D"
    if case == "too-short":
        write(path.name, b"\0" * 100)
    elif case == "fifo":
        os.mkfifo(path)
    with pytest.raises(error_type) as raised:
        tickfile.read(path)
    error = raised.value
    assert str(path) in str(error)
    assert "None" not in str(error)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy)) == (error_type, str(error))
    for name in ("path", "status", "filename", "errno"):
        assert getattr(copy, name, None) == getattr(error, name, None), name


# Each reader given a path as the os functions take it.
READERS = {
    "read": lambda path: tickfile.read(path),
    "read_many": lambda path: tickfile.read_many([path]),
    "check": lambda path: tickfile.check([path]),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_a_nul_in_a_path_is_refused_as_os_refuses_it(write, reader, as_bytes: bool) -> None:
    # The system would stop at the NUL and open this file instead.
    path = write("day.L2D", tick_file([record(1, 1.0, 1)]))
    given = os.fsencode(path) + b"\0.old" if as_bytes else f"{path}\0.old"
    with pytest.raises(ValueError, match="embedded null"):
        os.stat(given)
    with pytest.raises(ValueError, match="embedded null"):
        reader(given)


def test_bad_arguments() -> None:
    with pytest.raises(ValueError, match="damaged"):
        tickfile.read("x.L2D", damaged="skip")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        tickfile.read(42)  # type: ignore[arg-type]


def test_help_explains_columns_and_statuses() -> None:
    doc = tickfile.read.__doc__ or ""
    for word in (
        "time",
        "timestamp",
        "utc_offset",
        "price",
        "volume",
        "truncated",
        "too-short",
        "DamagedFileError",
    ):
        assert word in doc
