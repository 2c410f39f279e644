"""Files named every way the package takes them, local and on an S3 server
started on 127.0.0.1: the same counts, volume sums and first and last
timestamps per stock as the files decoded with struct."""

from __future__ import annotations

import errno
import io
import mmap
import os
import shutil
import subprocess
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pyarrow.dataset as ds
import pyarrow.fs as pafs
import pytest
from archive_data import aggregates, expected_rows
from conftest import record, tick_file, tool, upload

import tickfile
import tickfile.dask
import tickfile.parquet

BUCKET = "ticks"


@pytest.fixture(scope="module")
def archive(tmp_path_factory, tickgen, s3_server: str) -> dict[str, object]:
    """The same archive on disk and in the bucket: two exchanges' 000001, a
    second day, another stock, a damaged file and a file of another name."""
    root = tmp_path_factory.mktemp("local")
    files = {
        "sh/20261221/000001.L2D": (300, 1, "2026-12-21"),
        "sz/20261221/000001.L2D": (200, 2, "2026-12-21"),
        "sh/20261222/000001.L2D": (250, 3, "2026-12-22"),
        "sh/20261222/600000.L2D": (400, 4, "2026-12-22"),
    }
    for name, (count, seed, date) in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        tickgen(root / name, count=count, seed=seed, date=date)
    (root / "sh/20261222/600009.L2D").write_bytes(tick_file([record(1, 1.0, 1)] * 2, count=5))
    (root / "sh/20261222/notes.txt").write_text("not a tick file")
    filesystem = upload(root, s3_server, BUCKET)
    good = sorted(root / name for name in files)
    return {"root": root, "good": good, "filesystem": filesystem}


def per_stock(table: tickfile.TickTable) -> dict[tuple[str, str], tuple]:
    """Records, volume sum, first and last timestamp per exchange and symbol."""
    frame = table.to_pandas()
    found = {}
    for (exchange, symbol), group in frame.groupby(["exchange", "symbol"], observed=True):
        found[str(exchange), str(symbol)] = (
            len(group),
            int(group["volume"].sum()),
            group["timestamp"].min().to_pydatetime(),
            group["timestamp"].max().to_pydatetime(),
        )
    return found


# (how the files are named, given the archive) -> sources for read_many
SOURCES: dict[str, Callable[[dict], object]] = {
    "local files": lambda a: a["good"],
    "local folder": lambda a: a["root"],
    "local glob": lambda a: [f"{a['root']}/**/0*.L2D", f"{a['root']}/sh/*/6*.L2D"],
    "local folders, a list": lambda a: [a["root"] / "sh", str(a["root"] / "sz")],
    "file URL": lambda a: f"file://{a['root']}",
    "s3 folder": lambda a: f"s3://{BUCKET}/",
    "s3 glob": lambda a: [f"s3://{BUCKET}/*/2026122?/0*.L2D", f"s3://{BUCKET}/sh/*/6*.L2D"],
    "s3 files": lambda a: [f"s3://{BUCKET}/{p.relative_to(a['root'])}" for p in a["good"]],
}


@pytest.mark.parametrize("named", sorted(SOURCES))
def test_every_way_of_naming_files_reads_the_same(archive, named: str) -> None:
    table = tickfile.read_many(SOURCES[named](archive), damaged="skip")
    assert per_stock(table) == aggregates(archive["good"])
    damaged = [row for row in table.checks if row.status != "ok"]
    assert [row.status for row in damaged] == (["truncated"] if "600009" in str(damaged) else [])


def test_a_filesystem_given_pyarrow_or_fsspec(archive, s3_server: str) -> None:
    import s3fs

    for filesystem in (archive["filesystem"], s3fs.S3FileSystem()):
        table = tickfile.read_many(f"{BUCKET}/sh", filesystem=filesystem, damaged="skip")
        sh = {key: value for key, value in aggregates(archive["good"]).items() if key[0] == "sh"}
        assert per_stock(table) == sh
        checks = tickfile.check(f"{BUCKET}/sh", filesystem=filesystem, pattern="*")
        assert sorted(row.status for row in checks) == ["ok", "ok", "ok", "too-short", "truncated"]


def test_file_objects_and_buffers(archive) -> None:
    path = archive["good"][0]
    data = path.read_bytes()
    expected = expected_rows([path])
    with open(path, "rb") as opened, open(path, "rb") as mapped_file:
        mapped = mmap.mmap(mapped_file.fileno(), 0, access=mmap.ACCESS_READ)
        sources = {
            "open file": opened,
            "BytesIO": io.BytesIO(data),
            "bytearray": bytearray(data),
            "memoryview": memoryview(data),
            "mmap": mapped,
            "numpy": np.frombuffer(data, dtype=np.uint8),
        }
        for name, source in sources.items():
            day = tickfile.read(source)
            assert day.time.tolist() == [row[3] for row in expected], name
            assert day.volume.tolist() == [row[6] for row in expected], name
        mapped.close()
    assert tickfile.read(io.BytesIO(data)).path is not None
    with open(path, "rb") as opened:
        assert tickfile.read(opened).message == ""
    short = io.BytesIO(data[:700])
    with pytest.raises(tickfile.DamagedFileError, match="<memory>"):
        tickfile.read(short)
    named = archive["root"] / "sh/20261222/600009.L2D"
    with open(named, "rb") as opened, pytest.raises(tickfile.DamagedFileError) as raised:
        tickfile.read(opened)
    assert str(named) in str(raised.value)


def test_one_remote_file_and_its_errors(archive) -> None:
    day = tickfile.read(f"s3://{BUCKET}/sh/20261221/000001.L2D")
    assert day.time.tolist() == [row[3] for row in expected_rows(archive["good"][:1])]
    with pytest.raises(FileNotFoundError) as raised:
        tickfile.read(f"s3://{BUCKET}/sh/missing.L2D")
    assert raised.value.errno == errno.ENOENT
    checks = tickfile.check([f"s3://{BUCKET}/sh/missing.L2D"])
    assert checks[0].status == "unreadable"
    assert (
        checks[0].message
        == f"cannot open s3://{BUCKET}/sh/missing.L2D: {os.strerror(errno.ENOENT)}"
    )


def test_parquet_from_s3_and_the_command(archive, tmp_path: Path) -> None:
    dest = tmp_path / "dataset"
    tickfile.write_parquet(f"s3://{BUCKET}/", dest, partitioning=("date", "exchange", "symbol"))
    rows = ds.dataset(dest, partitioning="hive").to_table()
    assert rows.num_rows == sum(count for count, *_ in aggregates(archive["good"]).values())
    run = subprocess.run(
        [tool("tickfile"), "check", f"s3://{BUCKET}/sz"],
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )
    assert run.returncode == 0, run.stderr
    assert (
        run.stdout.decode().splitlines()[1].startswith(f"s3://{BUCKET}/sz/20261221/000001.L2D,ok,")
    )


def test_dask_reads_the_bucket_on_worker_processes(archive) -> None:
    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster),
    ):
        frame = tickfile.dask.read_many(f"s3://{BUCKET}/", max_partition_bytes=10_000)
        assert frame.npartitions > 1
        sums = frame.groupby(["exchange", "symbol"], observed=True).volume.sum().compute()
    want = {key: value[1] for key, value in aggregates(archive["good"]).items()}
    assert {(str(e), str(s)): int(v) for (e, s), v in sums.items()} == want


# (entry point, how it is called with a source)
EMPTY: dict[str, Callable[[str], object]] = {
    "read_many": lambda source: tickfile.read_many(source),
    "check": lambda source: tickfile.check(source),
    "write_parquet": lambda source: tickfile.write_parquet(source, "/nonexistent/dataset"),
    "dask": lambda source: tickfile.dask.read_many(source),
}


@pytest.mark.parametrize("entry", sorted(EMPTY))
@pytest.mark.parametrize("where", ["local", "s3"])
def test_a_pattern_that_matches_nothing(archive, entry: str, where: str) -> None:
    pattern = f"{archive['root']}/**/*.L3D" if where == "local" else f"s3://{BUCKET}/**/*.L3D"
    with pytest.raises(FileNotFoundError) as raised:
        EMPTY[entry](pattern)
    assert raised.value.filename == pattern
    assert pattern in str(raised.value)
    run = subprocess.run([tool("tickfile"), "check", pattern], capture_output=True)
    assert run.returncode == 1
    assert run.stderr.decode() == f"tickfile: {pattern}: no file matches {pattern}\n"
    assert shutil.which("tickfile") or tool("tickfile")


def test_parquet_to_the_bucket_and_back(archive, tmp_path: Path) -> None:
    want = sum(count for count, *_ in aggregates(archive["good"]).values())
    filesystem = archive["filesystem"]
    tickfile.write_parquet(
        archive["good"], f"s3://{BUCKET}/datasets/one", partitioning=("date", "exchange", "symbol")
    )
    back = ds.dataset(f"{BUCKET}/datasets/one", filesystem=filesystem, partitioning="hive")
    assert back.count_rows() == want
    names = [
        info.base_name
        for info in filesystem.get_file_info(
            pafs.FileSelector(f"{BUCKET}/datasets", recursive=True)
        )
        if info.type == pafs.FileType.File
    ]
    # The run's files, and the dataset's manifest: no hidden file left, no lock.
    files = [name for name in names if name != ".tickfile-manifest.json"]
    assert files and all(name.startswith("part-") and name.endswith(".parquet") for name in files)
    run = subprocess.run(
        [tool("tickfile"), "parquet", f"s3://{BUCKET}/datasets/two", *map(str, archive["good"])],
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )
    assert run.returncode == 0, run.stderr
    two = ds.dataset(f"{BUCKET}/datasets/two", filesystem=filesystem, partitioning="hive")
    assert two.count_rows() == want
    # What a killed run leaves in the bucket, cleaned away.
    with filesystem.open_output_stream(f"{BUCKET}/datasets/two/.part-x-0-0.parquet.tmp") as out:
        out.write(b"half")
    assert tickfile.parquet.clean(f"s3://{BUCKET}/datasets/two") == (1, 0)
    assert two.count_rows() == want


def test_names_with_escapes_and_fragments_are_the_objects_they_name(archive) -> None:
    # Keys holding what URLs escape: a listed name reads back the same object,
    # and a dataset's URL writes where it says.
    filesystem = archive["filesystem"]
    day = tick_file([record(1797845403 + k, 10.0, 100 + k) for k in range(3)])
    keys = [f"{BUCKET}/odd/a%20b/600000.L2D", f"{BUCKET}/odd/x#y/600001.L2D"]
    for key in keys:
        with filesystem.open_output_stream(key) as out:
            out.write(day)
    table = tickfile.read_many(f"s3://{BUCKET}/odd/")
    assert table.files == [f"s3://{key}" for key in sorted(keys)]
    for name in table.files:
        assert len(tickfile.read(name)) == 3  # the listed name, read again
    tickfile.write_parquet(table.files, f"s3://{BUCKET}/odd/data#set")
    written = filesystem.get_file_info(pafs.FileSelector(f"{BUCKET}/odd", recursive=True))
    assert any(info.path.startswith(f"{BUCKET}/odd/data#set/") for info in written)
    assert not any(info.path.startswith(f"{BUCKET}/odd/data/") for info in written)


# Files at the bucket's top, one and two folders down, and hidden ones.
GLOB_TREE = [
    "600000.L2D",
    "notes.txt",
    "sh/600001.L2D",
    "sh/20261221/600002.L2D",
    "sh/20261221/600003.L2D",
    "sz/20261221/000001.L2D",
    "sz/.snap/000002.L2D",
    ".snap/600004.L2D",
    "sh/.600005.L2D",
]


@pytest.fixture(scope="module")
def glob_tree(tmp_path_factory, s3_server: str) -> Path:
    """GLOB_TREE on disk and in a bucket of its own."""
    root = tmp_path_factory.mktemp("globs")
    for i, name in enumerate(GLOB_TREE):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(tick_file([record(1797845403 + i, 10.5, 100 + i)]))
    upload(root, s3_server, "globs")
    return root


@pytest.mark.parametrize(
    "pattern",
    [
        "**/*.L2D",
        "*.L2D",
        "sh/*.L2D",
        "*/*.L2D",
        "*/*/*.L2D",
        "**/20261221/*.L2D",
        "sh/**/*.L2D",
        "**/600002.L2D",
        "**/.*.L2D",
        "sh/*",
    ],
)
def test_a_remote_glob_lists_what_the_same_local_glob_lists(glob_tree: Path, pattern: str) -> None:
    local = [row.file for row in tickfile.check(f"{glob_tree}/{pattern}")]
    remote = [row.file for row in tickfile.check(f"s3://globs/{pattern}")]
    assert local  # each pattern finds some file
    assert remote == [f"s3://globs/{Path(name).relative_to(glob_tree)}" for name in local]


@pytest.mark.parametrize(
    "named",
    [
        "s3://nobucket/sh/20261221/000001.L2D",
        "s3://nobucket/sh",
        "s3://nobucket/sh/**/*.L2D",
        "fsspec:nobucket/sh/*.L2D",
    ],
)
def test_a_missing_bucket_is_named(archive, named: str) -> None:
    import s3fs

    filesystem = None
    if named.startswith("fsspec:"):
        named, filesystem = named.removeprefix("fsspec:"), s3fs.S3FileSystem()
    calls = [tickfile.read_many, tickfile.check, tickfile.dask.read_many]
    if "*" not in named and not named.endswith("sh"):
        calls.append(tickfile.read)
    for call in calls:
        with pytest.raises(
            FileNotFoundError, match=r"^\[Errno 2\] no such bucket: nobucket"
        ) as raised:
            call(named, filesystem=filesystem)
        assert raised.value.filename == named
    # A bucket that is there but holds no such file is not said to be missing.
    with pytest.raises(FileNotFoundError, match="No such file") as raised:
        tickfile.read(f"s3://{BUCKET}/sh/none.L2D")


def test_a_dataset_in_a_missing_bucket_is_named(archive, tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError, match="no such bucket: nobucket"):
        tickfile.write_parquet(archive["good"], "s3://nobucket/dataset")
    run = subprocess.run(
        [tool("tickfile"), "parquet", "s3://nobucket/dataset", str(archive["good"][0])],
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )
    assert run.returncode == 1
    assert run.stderr.startswith(b"tickfile: s3://nobucket/dataset: no such bucket: nobucket\n")
