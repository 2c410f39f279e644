"""Times a growing dataset's runs: the first over an archive, a second over the
same archive unchanged, and one more after a day of new files, each from the
call of write_parquet and as the command (a process of its own); with
--baseline, the first run by another environment's tickfile (an earlier
release, before the manifest and the lock) beside ours, alternating.

Run where tickfile is installed (its tickgen on PATH), e.g. build/test/venv:

    build/test/venv/bin/python bench/incremental.py [--files N] [--baseline PYTHON]
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One run in a process of the given interpreter: its seconds, and those of
# its steps for the manifest and the lock (where the interpreter's tickfile
# has them), timed by wrapping them.
RUN = """
import functools, sys, threading, time, tickfile, tickfile.parquet
spent = [0.0]
def timed(function):
    @functools.wraps(function)
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            # What the run waits for: not the steps on threads beside it.
            if threading.current_thread() is threading.main_thread():
                spent[0] += time.perf_counter() - start
    return run
try:
    from tickfile import _manifest, parquet
    for name in ("statuses_of", "plan", "updated", "loads"):
        setattr(_manifest, name, timed(getattr(_manifest, name)))
    _manifest.Manifest.dumps = timed(_manifest.Manifest.dumps)
    # Had while the last files are encoded, but counted all the same.
    _manifest.Manifest.sources_text = timed(_manifest.Manifest.sources_text)
    parquet._lock_run = timed(parquet._lock_run)
    parquet._held = timed(parquet._held)
    # The statuses a run takes beside its reading: what it waits for of them.
    parquet._StatusesAhead.result = timed(parquet._StatusesAhead.result)
except (ImportError, AttributeError):
    pass
dest, *paths = sys.argv[1:]
start = time.perf_counter()
tickfile.write_parquet(paths, dest)
print(time.perf_counter() - start, spent[0])
"""


def run(python: str, dest: Path, folders: list[Path]) -> tuple[float, float]:
    """The run's seconds (from the call, after the imports), and those of
    its manifest and lock."""
    found = subprocess.run(
        [python, "-c", RUN, str(dest), *map(str, folders)], capture_output=True, text=True
    )
    if found.returncode:
        sys.exit(f"{python}: the run failed:\n{found.stderr}")
    whole, manifest = found.stdout.splitlines()[-1].split()
    return float(whole), float(manifest)


def command(tickfile: str, dest: Path, folders: list[Path]) -> float:
    """The seconds of ``tickfile parquet`` as a nightly job runs it: a
    process, its interpreter and imports included."""
    start = time.perf_counter()
    subprocess.run(
        [tickfile, "parquet", str(dest), *map(str, folders)], check=True, capture_output=True
    )
    return time.perf_counter() - start


def write_day(tickgen: str, folder: Path, files: int, records: int, day: str) -> None:
    folder.mkdir(parents=True)
    for i in range(files):
        path = folder / f"{600000 + i}.L2D"
        seed = str(i + 7 * int(day[-2:]))
        subprocess.run(
            [tickgen, "--count", str(records), "--seed", seed, "--date", day, str(path)],
            check=True,
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10_000, help="files of the archive")
    parser.add_argument("--day-files", type=int, default=1000, help="files of the day added")
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--baseline", help="a Python whose tickfile is the one to compare with")
    args = parser.parse_args()
    tickgen = shutil.which("tickgen")
    if not tickgen:
        print("tickgen must be on PATH (the package's environment)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        days = ["2026-12-21", "2026-12-22", "2026-12-23", "2026-12-24", "2026-12-25"]
        per_day = args.files // len(days)
        archive = [root / "archive" / day for day in days]
        for day, path in zip(days, archive):
            write_day(tickgen, path, per_day, args.records, day)
        added = root / "archive" / "2026-12-28"
        never = (float("inf"), 0.0)
        best = {"first": never, "unchanged": never, "a day more": never}
        commands = dict.fromkeys(best, float("inf"))
        program = str(Path(sys.executable).with_name("tickfile"))
        baseline = never
        for n in range(args.repeat):
            dest = root / f"dataset-{n}"
            best["first"] = min(best["first"], run(sys.executable, dest, archive))
            best["unchanged"] = min(best["unchanged"], run(sys.executable, dest, archive))
            if not added.exists():
                write_day(tickgen, added, args.day_files, args.records, "2026-12-28")
            more = [*archive, added]
            best["a day more"] = min(best["a day more"], run(sys.executable, dest, more))
            shutil.rmtree(dest)
            dest = root / f"command-{n}"
            for name, folders in (("first", archive), ("unchanged", archive), ("a day more", more)):
                commands[name] = min(commands[name], command(program, dest, folders))
            shutil.rmtree(dest)
            if args.baseline:
                dest = root / f"baseline-{n}"
                baseline = min(baseline, run(args.baseline, dest, archive))
                shutil.rmtree(dest)
    first = best["first"][0]
    print(f"{args.files} files of {args.records} records, a day of {args.day_files} more;")
    print(f"best of {args.repeat}, each run a process of its own\n")
    print(
        "| run | s | against the first | manifest and lock, s | of the run"
        " | the command, s | against its first |"
    )
    print("|---|---|---|---|---|---|---|")
    for name, (seconds, manifest) in best.items():
        share = manifest / seconds
        shown = commands[name] / commands["first"]
        print(
            f"| {name} | {seconds:.3f} | {seconds / first:.3f}x | {manifest:.3f} | {share:.1%}"
            f" | {commands[name]:.3f} | {shown:.3f}x |"
        )
    if args.baseline:
        print(f"| first, {args.baseline} | {baseline[0]:.3f} | {baseline[0] / first:.3f}x | | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
