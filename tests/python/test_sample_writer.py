"""The sample writer: the files it has always written stay byte for byte the
same, and a count past what the usual pace fits before the last 32-bit time
still gives a well-formed file of trading hours."""

from __future__ import annotations

import hashlib
import struct
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest
from conftest import HEADER_SIZE, RECORD_SIZE, tool

LAST_32_BIT_TIME = 2**31 - 1

# SHA-256 of files written before several trades could share a step of the
# clock, for counts and seeds that fitted then (the last at the very limit).
KNOWN_FILES = [
    (0, 1, "2026-12-21", "f3ae6bcf703cd0a4c0bab12b6cc50895c69fed7acd48a2cac338ce58136740ca"),
    (1, 1, "2026-12-21", "f8e505c25e6725b58a8ae65db3b4b28a81e5557af3eec3806a5983508f215fa7"),
    (4000, 1, "2026-12-21", "97b71a9d9cbdbdbc7e7532378d9848533ea1fc273b0a3d485c9148f6bab5e837"),
    (4000, 7, "2024-02-28", "8ad7a32a2ed13a0126ed56eed77434a294ebb690e96f99e35634e8c32281e137"),
    (100000, 3, "2026-12-21", "903598068a657f24f3ab7b767ccc13457a3854f299df960ca4ef107c04f45e69"),
    (20000, 5, "2037-12-28", "681fe2d483214cc7656aa1ffcc8fd67b47a6b4de0a9bd077c8659c9cbb71ebd7"),
    (65898, 5, "2037-12-28", "360ee151c0dc36d78cc35d9357834001636ccdddf1b23582603dcac569ba5a7c"),
]


@pytest.mark.parametrize(("count", "seed", "date", "digest"), KNOWN_FILES)
def test_files_that_fitted_stay_the_same(
    tmp_path: Path, tickgen: Callable[..., Path], count: int, seed: int, date: str, digest: str
) -> None:
    written = tickgen(tmp_path / "a.L2D", count=count, seed=seed, date=date)
    assert hashlib.sha256(written.read_bytes()).hexdigest() == digest


def _times(data: bytes) -> list[int]:
    (count,) = struct.unpack_from("<i", data, 680)
    return [struct.unpack_from("<i", data, HEADER_SIZE + RECORD_SIZE * i)[0] for i in range(count)]


def _in_session(time: int) -> bool:
    second = time % 86400
    return 9 * 3600 + 30 * 60 <= second < 11 * 3600 + 30 * 60 or 13 * 3600 <= second < 15 * 3600


# Past the usual pace: one record beyond the limit above, and far beyond it
# from a day close to the end of the 32-bit clock.
@pytest.mark.parametrize(
    ("count", "seed", "date"), [(65899, 5, "2037-12-28"), (300000, 2, "2038-01-15")]
)
def test_a_count_past_the_usual_pace_fits(
    tmp_path: Path, tickgen: Callable[..., Path], count: int, seed: int, date: str
) -> None:
    data = tickgen(tmp_path / "a.L2D", count=count, seed=seed, date=date).read_bytes()
    assert len(data) == HEADER_SIZE + RECORD_SIZE * count
    assert struct.unpack_from("<i", data, 40) + struct.unpack_from("<i", data, 680) == (
        count,
        count,
    )
    times = _times(data)
    assert times == sorted(times)
    assert times[-1] <= LAST_32_BIT_TIME
    assert all(_in_session(time) for time in times)
    # Trade numbers count on, one a record.
    numbers = [
        struct.unpack_from("<I", data, HEADER_SIZE + RECORD_SIZE * i + 12)[0]
        for i in (0, count - 1)
    ]
    assert numbers == [1, count]


def test_a_day_too_late_for_its_first_trade_is_refused(tmp_path: Path) -> None:
    run = subprocess.run(
        [tool("tickgen"), "--count", "10", "--date", "2038-01-19", str(tmp_path / "a.L2D")],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 2
    assert run.stderr.startswith("tickgen: ") and "2038-01-19" in run.stderr
    assert not (tmp_path / "a.L2D").exists()
