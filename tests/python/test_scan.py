"""tickfile.scan: the stream of record batches every engine reads, its
groups of files, the columns asked for, damaged files, and reading as the
stream is consumed rather than before."""

from __future__ import annotations

import logging
import struct
import time
from collections.abc import Callable
from contextlib import nullcontext
from pathlib import Path

import duckdb
import polars as pl
import pyarrow as pa
import pytest
from conftest import HEADER_SIZE, RECORD_SIZE, decode, record, tick_file

import tickfile


@pytest.fixture
def six(tickgen, tmp_path: Path) -> list[Path]:
    """Six files of one day, of 5 to 30 records, in the folder sh/20261221."""
    folder = tmp_path / "sh" / "20261221"
    folder.mkdir(parents=True)
    return [
        tickgen(folder / f"60000{i}.L2D", count=5 * (i + 1), seed=i, date="2026-12-21")
        for i in range(6)
    ]


def expected(paths: list[Path]) -> dict[str, list]:
    """The columns of the files' records, decoded by struct."""
    columns: dict[str, list] = {"symbol": [], "time": [], "volume": []}
    for path in paths:
        found = decode(path.read_bytes())
        columns["symbol"] += [path.stem] * len(found["time"])
        columns["time"] += found["time"]
        columns["volume"] += found["volume"]
    return columns


# (columns asked for, bytes a group may take, batches expected): a group of
# every file, one of each file (each larger than the bound), and pairs.
GROUPS = [
    (["symbol", "volume"], 1 << 20, 1),
    (["volume", "time", "symbol"], 1, 6),
    (["time", "symbol", "volume"], 2 * HEADER_SIZE + 70 * RECORD_SIZE, 3),
]


@pytest.mark.parametrize(("columns", "batch_bytes", "batches"), GROUPS)
def test_the_stream_is_the_files_records_in_groups(
    six: list[Path], columns: list[str], batch_bytes: int, batches: int
) -> None:
    reader = tickfile.scan(six[0].parent, columns=columns, batch_bytes=batch_bytes)
    assert isinstance(reader, pa.RecordBatchReader)
    assert reader.schema.names == columns
    read = list(reader)
    assert len(read) == batches
    table = pa.Table.from_batches(read, schema=reader.schema)
    want = expected(six)
    assert {name: table.column(name).to_pylist() for name in columns} == {
        name: want[name] for name in columns
    }


def test_engines_consume_the_stream(six: list[Path]) -> None:
    want = expected(six)
    sums: dict[str, int] = {}
    for symbol, volume in zip(want["symbol"], want["volume"]):
        sums[symbol] = sums.get(symbol, 0) + volume
    connection = duckdb.connect()
    connection.register("ticks", tickfile.scan(six, columns=["symbol", "volume"], batch_bytes=1))
    by_duckdb = connection.sql(
        "select symbol::varchar, sum(volume)::bigint from ticks group by 1 order by 1"
    ).fetchall()
    assert by_duckdb == sorted(sums.items())
    frame = pl.from_arrow(tickfile.scan(six, columns=["time"], batch_bytes=1))
    assert isinstance(frame, pl.DataFrame)
    assert frame["time"].to_list() == want["time"]
    # The full columns are read_many's Arrow columns.
    whole = tickfile.scan(six).read_all()
    assert whole.schema == tickfile.read_many(six[:1]).to_arrow().schema
    assert whole.num_rows == len(want["time"])


def test_files_are_read_as_the_stream_is_consumed(six: list[Path], caplog) -> None:
    # A file removed once the first group is handed over was not read yet:
    # it is reported as the stream reaches it, the rows before it kept.
    reader = tickfile.scan(six, columns=["symbol"], batch_bytes=1)
    first = reader.read_next_batch()
    assert set(first.column("symbol").to_pylist()) == {six[0].stem}
    # Time for any read queued beyond the groups ahead to be done.
    time.sleep(0.5)
    six[-1].unlink()
    with caplog.at_level(logging.WARNING, logger="tickfile.scan"):
        rest = reader.read_all()
    assert rest.num_rows == sum(5 * (i + 1) for i in range(1, 5))
    assert any(str(six[-1]) in message and "unreadable" in message for message in caplog.messages)


@pytest.mark.parametrize(
    ("damaged", "rows"), [("skip", 5 + 10 + 20), ("keep", 5 + 10 + 2 + 20), ("raise", 5 + 10)]
)
def test_a_damaged_file_in_the_stream(tickgen, write, tmp_path: Path, damaged: str, rows: int):
    paths = [
        tickgen(tmp_path / "600000.L2D", count=5, seed=1),
        tickgen(tmp_path / "600001.L2D", count=10, seed=2),
        write("600002.L2D", tick_file([record(9, 1.25, 100)] * 2, count=4)),
        tickgen(tmp_path / "600003.L2D", count=20, seed=3),
    ]
    reader = tickfile.scan(paths, columns=["volume"], batch_bytes=1, damaged=damaged)
    taken = 0
    with pytest.raises(tickfile.DamagedFileError) if damaged == "raise" else nullcontext():
        for batch in reader:
            taken += batch.num_rows
    # With "raise" the batches before the damaged file were handed over.
    assert taken == rows


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"columns": ["volume", "bogus"]}, KeyError),
        ({"batch_bytes": 0}, ValueError),
        ({"batch_bytes": 1.5}, ValueError),
        ({"damaged": "hide"}, ValueError),
    ],
)
def test_bad_options_are_refused_at_once(six: list[Path], options: dict, error: type) -> None:
    with pytest.raises(error):
        tickfile.scan(six, **options)


def test_a_missing_path_is_refused_at_once(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        tickfile.scan([tmp_path / "missing.L2D"])


# --- One file larger than a group, read in slices ------------------------

# Records of the large file: more than three of the smallest slices (32768
# records, one read of the walk), so that it is sliced at any batch_bytes.
LARGE = 100_000
SMALLEST_SLICE = 32768


@pytest.fixture(scope="module")
def large_records(tmp_path_factory, tickgen) -> bytes:
    """The bytes of a sample file of LARGE records."""
    path = tickgen(tmp_path_factory.mktemp("large") / "600000.L2D", count=LARGE, seed=11)
    return path.read_bytes()


def with_count(data: bytes, count: int, trailer: bytes = b"") -> bytes:
    """The file's bytes with another count in its header, and bytes after."""
    changed = bytearray(data + trailer)
    struct.pack_into("<i", changed, 680, count)
    return bytes(changed)


# (the file as written from the sample's bytes, its whole records read): as
# written, a count beyond the records (damaged), a last record cut short,
# and records past the count, a whole slice of them at the smallest slices.
SHAPES = {
    "as written": (lambda data: data, LARGE),
    "counts more than it holds": (lambda data: with_count(data, LARGE + 10), LARGE),
    "a last record cut short": (lambda data: with_count(data, LARGE + 1, b"\1" * 13), LARGE),
    "records past the count": (lambda data: with_count(data, LARGE - 2000), LARGE - 2000),
}


def test_a_large_file_among_small_ones_is_sliced(
    large_records: bytes, tmp_path: Path, tickgen
) -> None:
    # One group's bytes would hold all three files; the large one is larger
    # than a slice (an eighth of the group) all the same.
    folder = tmp_path / "sh" / "20261221"
    folder.mkdir(parents=True)
    small = [tickgen(folder / f"60000{i}.L2D", count=50, seed=i) for i in (0, 2)]
    large = folder / "600001.L2D"
    large.write_bytes(large_records)
    paths = [small[0], large, small[1]]
    batch_bytes = 2 * len(large_records)
    reader = tickfile.scan(paths, columns=["file", "volume"], batch_bytes=batch_bytes)
    batches = [batch for batch in reader if batch.num_rows > 0]
    each = max(batch_bytes // 8 // RECORD_SIZE, SMALLEST_SLICE)
    sizes = [batch.num_rows for batch in batches]
    assert sizes[0] == 50 and sizes[-1] == 50
    assert sum(sizes[1:-1]) == LARGE and max(sizes[1:-1]) <= each and len(sizes) > 3
    streamed = pa.Table.from_batches(batches, schema=reader.schema)
    want = [v for path in paths for v in decode(path.read_bytes())["volume"]]
    assert streamed.column("volume").to_pylist() == want


@pytest.mark.parametrize("shape", SHAPES)
# Slices (an eighth of batch_bytes) of the smallest size (a batch_bytes below
# it), and of 35000 and of 52428 records, none of which divides the records.
@pytest.mark.parametrize("batch_bytes", [1, 8 * 35000 * RECORD_SIZE, 8 << 20])
# Every column, or some (handed over from the table's own arrays).
@pytest.mark.parametrize("columns", [None, ["timestamp", "volume", "symbol", "ordinal"]])
def test_a_large_file_is_read_in_slices_as_a_whole_read(
    large_records: bytes, tmp_path: Path, shape: str, batch_bytes: int, columns: list | None
) -> None:
    make, rows = SHAPES[shape]
    path = tmp_path / "sh" / "20261221" / "600000.L2D"
    path.parent.mkdir(parents=True)
    path.write_bytes(make(large_records))
    reader = tickfile.scan(path, columns=columns, batch_bytes=batch_bytes, damaged="keep")
    batches = [batch for batch in reader if batch.num_rows > 0]
    each = max(batch_bytes // 8 // RECORD_SIZE, SMALLEST_SLICE)
    assert len(batches) == -(-rows // each)
    sliced = pa.Table.from_batches(batches, schema=reader.schema)
    whole = tickfile.read_many(path, damaged="keep").to_arrow()
    assert sliced.equals(whole if columns is None else whole.select(columns))
    # And by struct, independently of both.
    want = decode(path.read_bytes())
    assert sliced.column("volume").to_pylist() == want["volume"]
    assert sliced.column("ordinal").to_pylist() == list(range(1, rows + 1))
    assert set(sliced.column("symbol").to_pylist()) == {"600000"}
    # The instant: the stored wall clock of UTC+8, less eight hours.
    first = sliced.column("timestamp")[0].as_py()
    assert first.timestamp() == want["time"][0] - 8 * 3600


@pytest.mark.parametrize(("damaged", "rows"), [("skip", 0), ("raise", None)])
def test_a_damaged_large_file_is_judged_at_its_first_slice(
    large_records: bytes, write, caplog, damaged: str, rows: int | None
) -> None:
    path = write("600000.L2D", with_count(large_records, LARGE + 10))
    reader = tickfile.scan(path, batch_bytes=1, damaged=damaged)
    with caplog.at_level(logging.WARNING, logger="tickfile.scan"):
        if rows is None:
            with pytest.raises(tickfile.DamagedFileError):
                reader.read_next_batch()
            return
        assert reader.read_all().num_rows == rows
    # Left out once, as a whole: not once a slice.
    assert len([message for message in caplog.messages if str(path) in message]) == 1


def appended(path: Path) -> None:
    """A writer's append: records, then the count that takes them in."""
    data = path.read_bytes()
    (count,) = struct.unpack_from("<i", data, 680)
    with open(path, "r+b") as out:
        out.seek(0, 2)
        out.write(record(2_000_000_000, 9.5, 1) * 40000)
        out.seek(680)
        out.write(struct.pack("<i", count + 40000))


def cut(path: Path) -> None:
    with open(path, "r+b") as out:
        out.truncate(HEADER_SIZE + RECORD_SIZE * 150_000)


def recounted(path: Path) -> None:
    with open(path, "r+b") as out:
        out.seek(680)
        out.write(struct.pack("<i", 150_000))


@pytest.mark.parametrize("change", [appended, cut, recounted, Path.unlink])
@pytest.mark.parametrize("damaged", ["skip", "keep"])
def test_a_file_changed_while_sliced_fails_the_stream(
    tmp_path: Path, tickgen, change: Callable[[Path], None], damaged: str
) -> None:
    # Seven slices: the last read once the first three are handed over.
    path = tickgen(tmp_path / "600000.L2D", count=7 * SMALLEST_SLICE - 100, seed=3)
    want = decode(path.read_bytes())["volume"]
    reader = tickfile.scan(path, columns=["volume"], batch_bytes=1, damaged=damaged)
    taken = [reader.read_next_batch() for _ in range(3)]
    time.sleep(0.5)  # for the slices read ahead to be read
    change(path)
    with pytest.raises(OSError):
        for batch in reader:
            taken.append(batch)
    # What was handed over is the file as it was, in order.
    volumes = pa.Table.from_batches(taken).column("volume").to_pylist()
    assert SMALLEST_SLICE * 3 <= len(volumes) < len(want)
    assert volumes == want[: len(volumes)]
