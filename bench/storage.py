#!/usr/bin/env python3
"""Storage benchmark, each pair in one run, alternating, best of --repeat:

- the Spark source's planning on the driver for an archive of --list-files
  files (the listing, names and sizes, and the packing by bytes; the
  binding's read functions made to fail, so that no record is read) against
  listing it with pyarrow.fs alone;
- reading --s3-files files from an S3 server on 127.0.0.1 (moto's, from the
  test extra) with tickfile.read_many against pyarrow reading the same
  objects' bytes, 16 at once;
- a polars scan of one symbol against a full read_many of an archive of
  --scan-files files (a symbol's files are one in a hundred).

Usage: bench/storage.py [--list-files N] [--s3-files N] [--scan-files N] [--records N] [--repeat N]
Run it in an environment with the package and its test extra (build/test/venv).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow.fs as pafs
from python_read import best_of  # the runs alternating, as every pairing here

import tickfile
import tickfile.polars
from tickfile import _tickfile
from tickfile.spark import TickFileReader

HEADER = bytes(684)


def archive(root: Path, files: int, records: int, symbols: int) -> list[Path]:
    """Files of one sample day, copied under exchange and day folders, each of
    `symbols` symbols on files // symbols of them."""
    sample = root / "sample.L2D"
    subprocess.run(
        [shutil.which("tickgen") or "tickgen", "--count", str(records), str(sample)], check=True
    )
    data = sample.read_bytes()
    paths = []
    per_symbol = max(1, files // symbols)
    for i in range(files):
        folder = root / ("sh" if i % 2 else "sz") / f"2026{1 + i % 12:02}{1 + i % 28:02}"
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"{600000 + i // per_symbol:06}.L2D"
        path.write_bytes(data)
        paths.append(path)
    sample.unlink()
    return paths


def failing(*_: object) -> None:
    raise AssertionError("the driver read a record")


def listing(root: Path, files: int, repeat: int) -> tuple[float, float]:
    for i in range(files):
        folder = root / f"{i // 1000:03}"
        if i % 1000 == 0:
            folder.mkdir()
        (folder / f"{i:06}.L2D").write_bytes(HEADER)
    local = pafs.LocalFileSystem()

    def ours() -> None:
        partitions = TickFileReader({"path": str(root)}).partitions()
        assert sum(len(partition.value) for partition in partitions) == files

    def theirs() -> None:
        found = local.get_file_info(pafs.FileSelector(str(root), recursive=True))
        assert sum(info.type == pafs.FileType.File for info in found) == files

    saved = _tickfile.read_file, _tickfile.read_files, _tickfile.check_files
    _tickfile.read_file = _tickfile.read_files = _tickfile.check_files = failing
    try:
        return tuple(best_of(repeat, ours, theirs))  # type: ignore[return-value]
    finally:
        _tickfile.read_file, _tickfile.read_files, _tickfile.check_files = saved


def s3(paths: list[Path], root: Path, repeat: int) -> tuple[float, float]:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [str(Path(sys.executable).with_name("moto_server")), "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        endpoint = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        os.environ.update(
            AWS_ACCESS_KEY_ID="bench",
            AWS_SECRET_ACCESS_KEY="bench",
            AWS_DEFAULT_REGION="us-east-1",
            AWS_ENDPOINT_URL=endpoint,
        )
        fs = pafs.S3FileSystem(endpoint_override=endpoint, allow_bucket_creation=True)
        fs.create_dir("bench")
        keys = []
        for path in paths:
            key = f"bench/{path.relative_to(root)}"
            with fs.open_output_stream(key) as out:
                out.write(path.read_bytes())
            keys.append(key)

        def ours() -> None:
            tickfile.read_many("s3://bench/")

        def theirs() -> None:
            def get(key: str) -> int:
                with fs.open_input_file(key) as stream:
                    return len(stream.readall())

            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                assert sum(pool.map(get, keys)) > 0

        return tuple(best_of(repeat, ours, theirs))  # type: ignore[return-value]
    finally:
        server.terminate()
        server.wait()


def scan(root: Path, repeat: int) -> tuple[float, float, int]:
    import polars as pl

    symbol = "600003"
    wanted = len(list(root.rglob(f"{symbol}.L2D")))

    def one() -> None:
        tickfile.polars.scan(root).filter(pl.col("symbol") == symbol).collect()

    def everything() -> None:
        tickfile.read_many(root)

    return (*best_of(repeat, one, everything), wanted)  # type: ignore[return-value]


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--list-files", type=int, default=100_000)
    options.add_argument("--s3-files", type=int, default=200)
    options.add_argument("--scan-files", type=int, default=2000)
    options.add_argument("--records", type=int, default=10_000)
    options.add_argument("--repeat", type=int, default=5)
    arguments = options.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        (work / "list").mkdir()
        list_ours, list_theirs = listing(work / "list", arguments.list_files, arguments.repeat)
        (work / "archive").mkdir()
        paths = archive(work / "archive", arguments.s3_files, arguments.records, 20)
        s3_ours, s3_theirs = s3(paths, work / "archive", arguments.repeat)
        (work / "scan").mkdir()
        archive(work / "scan", arguments.scan_files, arguments.records, 100)
        scan_one, scan_all, scan_wanted = scan(work / "scan", arguments.repeat)
    records = arguments.s3_files * arguments.records
    print(f"cores: {os.cpu_count()}; load: {os.getloadavg()[0]:.1f}; best of {arguments.repeat}")
    print()
    print("| run | s | against |")
    print("|---|---|---|")
    print(
        f"| Spark driver planning {arguments.list_files} files (names and sizes) |"
        f" {list_ours:.3f} |"
        f" {list_ours / list_theirs:.2f}x pyarrow.fs alone ({list_theirs:.3f} s) |"
    )
    print(
        f"| read_many of {arguments.s3_files} files ({records} records) from S3 | {s3_ours:.3f} |"
        f" {s3_ours / s3_theirs:.2f}x pyarrow reading their bytes ({s3_theirs:.3f} s) |"
    )
    print(
        f"| polars scan of one symbol ({scan_wanted} of {arguments.scan_files} files) |"
        f" {scan_one:.3f} | {scan_all / scan_one:.1f}x faster than read_many of all"
        f" ({scan_all:.3f} s) |"
    )


if __name__ == "__main__":
    main()
