"""Fixtures for the Python package's tests: tick files built byte by byte with
struct (independently of the reader), the sample writer's files, and an
independent decoder."""

from __future__ import annotations

import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import pyarrow.fs as pafs
import pytest

HEADER_SIZE = 684
RECORD_SIZE = 20


def record(time: int, price: float | int, volume: int) -> bytes:
    """One 20-byte record; an int price is taken as the float's bits."""
    price_bytes = struct.pack("<I", price) if isinstance(price, int) else struct.pack("<f", price)
    return struct.pack("<i", time) + price_bytes + struct.pack("<i", volume) + b"\0" * 8


def tick_file(
    records: Sequence[bytes], count: int | None = None, tick_total: int = 0, trailer: bytes = b""
) -> bytes:
    """A file: header with the two counts, the records, then any trailing bytes."""
    header = bytearray(HEADER_SIZE)
    struct.pack_into("<i", header, 40, tick_total)
    struct.pack_into("<i", header, 680, len(records) if count is None else count)
    return bytes(header) + b"".join(records) + trailer


def sparse_tick_file(path: Path, count: int) -> Path:
    """A file counting ``count`` records of zeros, all there, none written:
    a sparse file, as large as the count says at no cost of disk."""
    with open(path, "wb") as out:
        out.write(tick_file([], count=count))
        out.truncate(HEADER_SIZE + 20 * count)
    return path


def limited_script(imports: str, room_mib: int, body: str) -> str:
    """A Python script that imports ``imports``, then limits its address
    space to what it holds by then plus ``room_mib``, then runs ``body``
    (top-level code)."""
    return f"""
import resource, {imports}

def size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

room = size() + {room_mib} * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (room, resource.getrlimit(resource.RLIMIT_AS)[1]))
{body}"""


def gone(path: Path) -> Path:
    """A name of a file that is gone: a link to nothing, named but unreadable
    (a path that does not exist at all is refused before any read)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(path.parent / f".{path.name}.gone")
    return path


def decode(data: bytes) -> dict[str, list]:
    """The whole records a file's header counts and its size holds, by struct."""
    (count,) = struct.unpack_from("<i", data, 680)
    present = (len(data) - HEADER_SIZE) // RECORD_SIZE
    n = max(0, min(count, present))
    columns: dict[str, list] = {"time": [], "price_bits": [], "volume": []}
    for i in range(n):
        time, bits, volume = struct.unpack_from("<iIi", data, HEADER_SIZE + RECORD_SIZE * i)
        columns["time"].append(time)
        columns["price_bits"].append(bits)
        columns["volume"].append(volume)
    return columns


def tool(name: str) -> str:
    """A command-line tool of the package: on PATH in its environment, or named
    by an environment variable (TICKGEN, TICKCAT)."""
    found = os.environ.get(name.upper()) or shutil.which(name)
    if not found:
        pytest.fail(f"{name} is neither on PATH nor named by ${name.upper()}")
    return found


@pytest.fixture(scope="session")
def tickgen() -> Callable[..., Path]:
    """Writes a sample file with the sample writer: tickgen(path, count, seed, date)."""
    program = tool("tickgen")

    def write(path: Path, count: int = 4000, seed: int = 7, date: str = "2026-12-21") -> Path:
        subprocess.run(
            [program, "--count", str(count), "--seed", str(seed), "--date", date, str(path)],
            check=True,
        )
        return path

    return write


@pytest.fixture(scope="session")
def tickcat() -> str:
    return tool("tickcat")


@pytest.fixture
def write(tmp_path: Path) -> Callable[[str, bytes], Path]:
    """Writes bytes to a file under the test's folder and returns its path."""

    def put(name: str, data: bytes) -> Path:
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return put


NAN_BITS = 0x7FC01234  # a quiet NaN with a payload
SIGNALLING_NAN_BITS = 0x7F800001
INF = math.inf


# What the S3 server and its clients are given.
S3_CREDENTIALS = {
    "AWS_ACCESS_KEY_ID": "testing",
    "AWS_SECRET_ACCESS_KEY": "testing",
    "AWS_DEFAULT_REGION": "us-east-1",
}


def s3_filesystem(endpoint: str) -> pafs.S3FileSystem:
    """pyarrow's client of the S3 server, allowed to make buckets."""
    return pafs.S3FileSystem(
        endpoint_override=endpoint,
        access_key=S3_CREDENTIALS["AWS_ACCESS_KEY_ID"],
        secret_key=S3_CREDENTIALS["AWS_SECRET_ACCESS_KEY"],
        region=S3_CREDENTIALS["AWS_DEFAULT_REGION"],
        allow_bucket_creation=True,
    )


def upload(root: Path, endpoint: str, bucket: str, pattern: str = "*") -> pafs.S3FileSystem:
    """The files under root matching pattern into a new bucket, under their
    paths from root; the client used."""
    filesystem = s3_filesystem(endpoint)
    filesystem.create_dir(bucket)
    for path in sorted(root.rglob(pattern)):
        if path.is_file():
            with filesystem.open_output_stream(f"{bucket}/{path.relative_to(root)}") as out:
                out.write(path.read_bytes())
    return filesystem


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_open(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except OSError:
        return False
    return True


def wait_for(ready: Callable[[], bool], process: subprocess.Popen, what: str) -> None:
    """Waits until ready() holds, failing if the process ends first or a
    minute goes by."""
    deadline = time.monotonic() + 60
    while not ready():
        if process.poll() is not None or time.monotonic() > deadline:
            pytest.fail(f"{what} did not start")
        time.sleep(0.1)


@pytest.fixture(scope="module")
def s3_server() -> Iterator[str]:
    """An S3 server on 127.0.0.1 (moto's, from PyPI), its endpoint and
    credentials in this process's environment, where the clients look for
    them (AWS_ENDPOINT_URL); stopped after the module."""
    port = free_port()
    server = subprocess.Popen(
        [str(Path(sys.executable).with_name("moto_server")), "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    endpoint = f"http://127.0.0.1:{port}"
    saved = {name: os.environ.get(name) for name in [*S3_CREDENTIALS, "AWS_ENDPOINT_URL"]}
    try:
        wait_for(lambda: port_open(port), server, "the S3 server")
        os.environ.update(S3_CREDENTIALS, AWS_ENDPOINT_URL=endpoint)
        yield endpoint
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        server.terminate()
        server.wait(timeout=30)
