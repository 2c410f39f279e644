"""Times tickfile.read_many against bench/read_floor (a plain C++ reader of
the same files into the same five fresh columns), paired in one run, and
the streams (tickfile.scan, the polars scan) against DuckDB over Parquet.

Run in an environment where tickfile is installed (its tickgen on PATH),
with the floor built (build/test/bench/read_floor), e.g.:

    build/test/venv/bin/python bench/read_floor.py --floor build/test/bench/read_floor

Each pair alternates, best of --repeat; peaks of memory are each run's own
process (ru_maxrss). Archives are written under --work (default /tmp). With
--before DIR, read_many of an earlier install of the package (DIR holding its
tickfile folder) is timed too, alternating with this one and the floor.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import tickfile
from tickfile import _tickfile


def write_archive(folder: Path, files: int, records: int, distinct: int = 50) -> list[Path]:
    """``files`` files of their own (copies of ``distinct`` sample files) in
    folder/sh/20261221."""
    tickgen = shutil.which("tickgen")
    if tickgen is None:
        sys.exit("tickgen must be on PATH (the package's environment)")
    day = folder / "sh" / "20261221"
    day.mkdir(parents=True, exist_ok=True)
    samples = []
    for seed in range(min(distinct, files)):
        sample = folder / f"sample{seed}.bin"
        subprocess.run(
            [tickgen, "--count", str(records), "--seed", str(seed), str(sample)], check=True
        )
        samples.append(sample.read_bytes())
        sample.unlink()
    paths = [day / f"{600000 + i:06d}.L2D" for i in range(files)]
    for i, path in enumerate(paths):
        path.write_bytes(samples[i % len(samples)])
    return paths


# A read's seconds: until its table is had, and until it is freed as well.
Seconds = tuple[float, float]


def floor_seconds(floor: str, threads: int, where: list[str]) -> Seconds:
    run = subprocess.run(
        [floor, str(threads), "1", *where], capture_output=True, text=True, check=True
    )
    read, _, freed = run.stdout.split()
    return float(read), float(freed)


def paired(repeat: int, *runs: Callable[[], Seconds]) -> list[Seconds]:
    """The best of each run's seconds (each of the two on its own), the runs
    alternating."""
    best = [(float("inf"), float("inf"))] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            read, freed = run()
            best[i] = (min(best[i][0], read), min(best[i][1], freed))
    return best


def timed(call: Callable[[], object]) -> Callable[[], Seconds]:
    def run() -> Seconds:
        start = time.perf_counter()
        table = call()
        read = time.perf_counter()
        del table
        return read - start, time.perf_counter() - start

    return run


def in_process(code: str) -> tuple[float, float]:
    """Seconds (as the code measures them) and peak MiB of a fresh process."""
    script = (
        "import resource, time\n"
        f"{code}\n"
        "print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr.strip().splitlines()[-1])
    seconds, peak = run.stdout.split()[-2:]
    return float(seconds), float(peak)


class EarlierInstall:
    """read_many of another install of the package (a folder holding its
    ``tickfile``), timed in a process of its own that stays, as this one does,
    one call a request: a list of paths by its listing file, or a folder."""

    CODE = (
        "import sys, time, tickfile\n"
        "for line in sys.stdin:\n"
        "    kind, where, threads = line.split()\n"
        "    given = open(where).read().splitlines() if kind == 'list' else where\n"
        "    start = time.perf_counter()\n"
        "    table = tickfile.read_many(given, threads=int(threads))\n"
        "    read = time.perf_counter()\n"
        "    del table\n"
        "    print(read - start, time.perf_counter() - start, flush=True)\n"
    )

    def __init__(self, folder: str) -> None:
        env = dict(os.environ, PYTHONPATH=folder)
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.CODE],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )

    def seconds(self, kind: str, where: str, threads: int) -> Seconds:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(f"{kind} {where} {threads}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError("the earlier install's process ended")
        read, freed = answer.split()
        return float(read), float(freed)

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()


def read_many_rows(args: argparse.Namespace, work: Path, rows: list[str]) -> None:
    cores = _tickfile.available_cores()
    earlier = EarlierInstall(args.before) if args.before else None
    for files, records in ((args.files, args.records), (args.small_files, args.small_records)):
        folder = work / f"archive-{files}x{records}"
        paths = write_archive(folder, files, records)
        listing = folder / "paths.txt"
        listing.write_text("".join(f"{path}\n" for path in paths))
        for threads in (1, cores):
            for kind, given, where in (
                ("list", [str(path) for path in paths], ["--list", str(listing)]),
                ("folder", str(folder), ["--folder", str(folder)]),
            ):
                runs = [
                    timed(lambda g=given, t=threads: tickfile.read_many(g, threads=t)),
                    lambda t=threads, w=where: floor_seconds(args.floor, t, w),
                ]
                if earlier is not None:
                    request = (kind, str(listing if kind == "list" else folder), threads)
                    runs.append(lambda r=request: earlier.seconds(*r))
                ours, floor, *before = paired(args.repeat, *runs)
                plural = "s" if threads > 1 else ""
                row = f"| read_many of {files} x {records}, a {kind}, {threads} thread{plural} |"
                # The table had, then had and freed: each against the floor's same.
                for at in (0, 1):
                    row += (
                        f" {ours[at] * 1e3:.1f} ms, {floor[at] * 1e3:.1f} ms,"
                        f" {ours[at] / floor[at]:.2f}x |"
                    )
                    if before:
                        row += f" {before[0][at] * 1e3:.1f} ms, {before[0][at] / floor[at]:.2f}x |"
                rows.append(row)
        shutil.rmtree(folder)
    if earlier is not None:
        earlier.close()


def stream_rows(args: argparse.Namespace, work: Path, rows: list[str]) -> None:
    folder = work / f"archive-{args.stream_files}x{args.stream_records}"
    write_archive(folder, args.stream_files, args.stream_records)
    dataset = work / "dataset"
    tickfile.write_parquet(folder, dataset, partitioning=["date"])
    query = "select symbol, date_trunc('day', timestamp) d, sum(volume) v from t group by 1, 2"
    parquet = f"read_parquet('{dataset}/**/*.parquet', hive_partitioning=true)"
    cases = {
        "DuckDB over the Parquet dataset": (
            "import duckdb\n"
            "start = time.perf_counter()\n"
            f'duckdb.sql("""{query.replace("from t", "from " + parquet)}""").fetchall()\n'
            "seconds = time.perf_counter() - start"
        ),
        "DuckDB over tickfile.scan": (
            "import duckdb, tickfile\n"
            "start = time.perf_counter()\n"
            f"t = tickfile.scan('{folder}', columns=['symbol', 'timestamp', 'volume'])\n"
            f'duckdb.sql("""{query}""").fetchall()\n'
            "seconds = time.perf_counter() - start"
        ),
        "polars streaming scan": (
            "import polars as pl, tickfile.polars\n"
            "start = time.perf_counter()\n"
            f"tickfile.polars.scan('{folder}').group_by('symbol', 'date')"
            ".agg(pl.col('volume').sum()).collect(engine='streaming')\n"
            "seconds = time.perf_counter() - start"
        ),
    }
    best: dict[str, tuple[float, float]] = {}
    for _ in range(args.stream_repeat):
        for name, code in cases.items():
            seconds, peak = in_process(code)
            if name not in best or seconds < best[name][0]:
                best[name] = (seconds, max(peak, best.get(name, (0, 0))[1]))
    base = best["DuckDB over the Parquet dataset"][0]
    n = args.stream_files * args.stream_records
    for name, (seconds, peak) in best.items():
        rows.append(
            f"| daily volume per symbol, {n / 1e6:.0f} M records: {name} "
            f"| {seconds:.2f} s | {peak:.0f} MiB peak | {seconds / base:.2f}x Parquet |"
        )
    shutil.rmtree(folder)
    shutil.rmtree(dataset)


def head_rows(args: argparse.Namespace, work: Path, rows: list[str]) -> None:
    big = work / "sh" / "20261221" / "600634.L2D"
    big.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [shutil.which("tickgen") or "tickgen", "--count", str(args.big), str(big)], check=True
    )
    code = (
        "import tickfile.polars\n"
        "start = time.perf_counter()\n"
        f"tickfile.polars.scan('{big}').head(5).collect()\n"
        "seconds = time.perf_counter() - start"
    )
    seconds, peak = min(in_process(code) for _ in range(args.stream_repeat))
    rows.append(
        f"| polars scan head(5) of one file of {args.big / 1e6:.0f} M records "
        f"| {seconds * 1e3:.0f} ms | {peak:.0f} MiB peak | |"
    )
    big.unlink()


def arena_rows(args: argparse.Namespace, work: Path, rows: list[str]) -> None:
    """The address space and arenas of five read_many calls on every core,
    and the smallest address-space limit one read takes."""
    folder = work / "archive-arenas"
    write_archive(folder, args.files, args.records)
    code = (
        "import ctypes, os, re, tempfile, time, tickfile\n"
        "libc = ctypes.CDLL('libc.so.6')\n"
        "libc.fdopen.restype = ctypes.c_void_p\n"
        "libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]\n"
        "libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]\n"
        "libc.fclose.argtypes = [ctypes.c_void_p]\n"
        "start = time.perf_counter()\n"
        f"for _ in range(5): table = tickfile.read_many('{folder}')\n"
        "seconds = time.perf_counter() - start\n"
        "f = tempfile.TemporaryFile(); fp = libc.fdopen(os.dup(f.fileno()), b'w')\n"
        "libc.malloc_info(0, fp); libc.fclose(fp); f.seek(0)\n"
        "arenas = f.read().decode().count('<heap nr=')\n"
        "status = open('/proc/self/status').read()\n"
        "size = int(re.search(r'VmPeak:\\s+(\\d+)', status).group(1)) // 1024\n"
        "print('arenas', arenas, 'vmpeak', size)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr.strip().splitlines()[-1])
    words = run.stdout.split()
    arenas, vmpeak = words[1], words[3]

    def fits(limit_mib: int) -> bool:
        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mib << 20, limit_mib << 20))

        probe = f"import tickfile\nt = tickfile.read_many('{folder}')\nprint(len(t))"
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, preexec_fn=limit)
        return done.returncode == 0

    low, high = 64, 8192
    while high - low > 16:
        middle = (low + high) // 2
        if fits(middle):
            high = middle
        else:
            low = middle
    table_mib = args.files * args.records * 36 / 2**20
    rows.append(
        f"| read_many of {args.files} x {args.records} five times, every core "
        f"| {arenas} malloc arenas | {vmpeak} MiB address space at peak | |"
    )
    rows.append(
        f"| smallest address-space limit one such read takes "
        f"| {high} MiB | table {table_mib:.0f} MiB | |"
    )
    shutil.rmtree(folder)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor", default="build/test/bench/read_floor")
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--records", type=int, default=4000)
    parser.add_argument("--small-files", type=int, default=10_000)
    parser.add_argument("--small-records", type=int, default=400)
    parser.add_argument("--stream-files", type=int, default=300)
    parser.add_argument("--stream-records", type=int, default=100_000)
    parser.add_argument("--big", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--stream-repeat", type=int, default=3)
    parser.add_argument("--only", choices=["read_many", "streams", "head", "arenas"], nargs="*")
    parser.add_argument(
        "--before",
        metavar="DIR",
        help="also time read_many of the tickfile package in DIR (an earlier install), "
        "alternating with this one and the floor: a last column",
    )
    args = parser.parse_args()
    only = set(args.only or ["read_many", "streams", "head", "arenas"])
    reads: list[str] = []
    rows: list[str] = []
    load = os.getloadavg()
    with tempfile.TemporaryDirectory(dir=args.work) as folder:
        work = Path(folder)
        if "read_many" in only:
            read_many_rows(args, work, reads)
        if "streams" in only:
            stream_rows(args, work, rows)
        if "head" in only:
            head_rows(args, work, rows)
        if "arenas" in only:
            arena_rows(args, work, rows)
    print(
        f"cores available: {_tickfile.available_cores()} of {os.cpu_count()}; "
        f"load average {load[0]:.1f} before, {os.getloadavg()[0]:.1f} after\n"
    )
    if reads:
        # Each read timed until its table is had, and until it is freed too.
        before = " before, against the floor |" if args.before else ""
        print(f"| work | ours, floor, ratio |{before} freed too: ours, floor, ratio |{before}")
        print(
            "|---|---|" + ("---|" if args.before else "") + "---|" + ("---|" if args.before else "")
        )
        print("\n".join(reads))
        print()
    if rows:
        print("| work | ours | against | ratio |")
        print("|---|---|---|---|")
        print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
