"""Measures following a file a writer appends to: the delay from a record's
count update to its line on `tickcat --follow`'s standard output, and to its
batch from `tickfile.follow()`, median and 99th percentile; and the CPU each
follower uses while the file is idle.

Run where tickfile is installed (its tickcat on PATH), e.g. build/test/venv:

    build/test/venv/bin/python bench/follow.py [--records N] [--gap-ms MS] [--idle-s S]

The writer appends one record at a time, counts it after, notes the clock
(CLOCK_MONOTONIC, which both processes read) and waits --gap-ms; each
follower notes the clock as each record reaches it.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HEADER = 684

# tickfile.follow() in a process of its own, printing each record's ordinal
# and the clock when its batch came, until it is ended.
FOLLOWER = """
import sys, time, tickfile
for batch in tickfile.follow(sys.argv[1], interval=1.0):
    now = time.monotonic_ns()
    for ordinal in batch.ordinal.tolist():
        print(ordinal, now)
    sys.stdout.flush()
"""


def make(path: Path) -> int:
    """A new file of no records, through a temporary name and a rename."""
    part = path.with_suffix(".part")
    part.write_bytes(bytes(HEADER))
    os.replace(part, path)
    return os.open(path, os.O_WRONLY)


def write(fd: int, records: int, gap: float) -> list[int]:
    """Appends the records one at a time; the clock at each count update."""
    sent = []
    for n in range(records):
        body = struct.pack("<ifi", 1797845400 + n, 10.0, n) + bytes(8)
        os.pwrite(fd, body, HEADER + 20 * n)
        os.pwrite(fd, struct.pack("<i", n + 1), 680)
        sent.append(time.monotonic_ns())
        time.sleep(gap)
    return sent


def cpu_seconds(pid: int) -> float:
    """User and system CPU of a process so far, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def summary(name: str, sent: list[int], received: dict[int, int]) -> str:
    delays = [(received[n + 1] - sent[n]) / 1e6 for n in range(len(sent))]
    delays.sort()
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    return (
        f"| {name} | {len(delays)} | {statistics.median(delays):.3f} | {p99:.3f} "
        f"| {delays[-1]:.3f} |"
    )


def run(
    name: str, command: list[str], path: Path, records: int, gap: float, idle: float
) -> tuple[str, float]:
    fd = make(path)
    follower = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    received: dict[int, int] = {}

    def listen() -> None:
        assert follower.stdout is not None
        for line in follower.stdout:
            parts = line.split()
            if len(parts) == 2 and parts[0].isdigit():
                received[int(parts[0])] = int(parts[1])
            else:  # a CSV row of tickcat's: its ordinal, and the clock now
                fields = line.split(",")
                if len(fields) > 1 and fields[1].isdigit():
                    received[int(fields[1])] = time.monotonic_ns()

    reader = threading.Thread(target=listen, daemon=True)
    reader.start()
    time.sleep(0.5)  # started, and waiting
    sent = write(fd, records, gap)
    deadline = time.monotonic() + 30
    while len(received) < records and time.monotonic() < deadline:
        time.sleep(0.01)
    # Idle: the file unchanged, the follower waiting on it.
    before = cpu_seconds(follower.pid)
    time.sleep(idle)
    share = (cpu_seconds(follower.pid) - before) / idle
    follower.terminate()
    follower.wait()
    os.close(fd)
    return summary(name, sent, received), share


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--gap-ms", type=float, default=1.0)
    parser.add_argument("--idle-s", type=float, default=10.0)
    options = parser.parse_args()
    tickcat = shutil.which("tickcat")
    if tickcat is None:
        sys.exit("tickcat is not on PATH")
    gap = options.gap_ms / 1000
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "600000.L2D"
        print(
            f"records: {options.records}, one every {options.gap_ms} ms; idle {options.idle_s} s;"
            f" machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}"
        )
        print("| follower | records | median ms | p99 ms | max ms |")
        print("|---|---|---|---|---|")
        idle = []
        for name, command in [
            ("tickcat --follow", [tickcat, "--follow", "--format=csv", str(path)]),
            ("follow()", [sys.executable, "-c", FOLLOWER, str(path)]),
        ]:
            row, share = run(name, command, path, options.records, gap, options.idle_s)
            print(row)
            idle.append(f"{name}: {100 * share:.2f}% of a core")
        print("idle CPU: " + "; ".join(idle))


if __name__ == "__main__":
    main()
