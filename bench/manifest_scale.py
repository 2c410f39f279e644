"""Times a dataset manifest's steps at the scale of years of an archive: the
reading of a manifest of N sources, the lookup of each source a run lists,
and the writing of it after a run (best of --repeat, each step alone).

    build/test/venv/bin/python bench/manifest_scale.py [--sources N]
"""

from __future__ import annotations

import argparse
import time

from tickfile import _manifest

# Sources a day, as an archive keeps them: a folder a day.
PER_DAY = 5000


def manifest_of(count: int) -> _manifest.Manifest:
    """A manifest of ``count`` sources, a run a day, as runs that listed a
    folder a day leave it: the paths given are their file texts."""
    days = count // PER_DAY
    resolved = [
        f"/data/archive/sh/{i // PER_DAY:05d}/{600000 + i % PER_DAY}.L2D" for i in range(count)
    ]
    files = [f"archive/sh/{i // PER_DAY:05d}/{600000 + i % PER_DAY}.L2D" for i in range(count)]
    runs = [f"{day:032x}" for day in range(days)]
    columns = {
        "resolved": resolved,
        "given": [""] * count,  # kept as the empty text: the same as the file text
        "file": files,
        "size": [40_000 + 20 * (i % 997) for i in range(count)],
        "mtime_ns": [1_766_000_000_000_000_000 + i * 1_000_003 for i in range(count)],
        "checksum": [f"{(i * 2654435761) % (1 << 64):016x}" for i in range(count)],
        "run": [[run, PER_DAY] for run in runs],
    }
    parts = {
        f"date={day:05d}/exchange=sh/part-{runs[day]}-0-0.parquet": _manifest.FileEntry(
            runs[day], files[day * PER_DAY : (day + 1) * PER_DAY]
        )
        for day in range(days)
    }
    return _manifest.Manifest(
        "schema",
        ["date", "exchange"],
        files=parts,
        runs=[{"id": run} for run in runs],
        columns=columns,
        count=count,
    )


def best(repeat: int, step) -> float:
    found = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        step()
        found = min(found, time.perf_counter() - start)
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    text = manifest_of(args.sources).dumps()
    listed = [
        f"/data/archive/sh/{i // PER_DAY:05d}/{600000 + i % PER_DAY}.L2D"
        for i in range(args.sources)
    ]
    read = best(args.repeat, lambda: _manifest.loads(text, "bench"))
    held = _manifest.loads(text, "bench")
    look = best(args.repeat, lambda: _manifest.loads(text, "bench").rows(listed)) - read
    after = _manifest.updated(
        held, "schema", ["date", "exchange"], "next", "new", [], [], [], {}, (), (), 0
    )
    write = best(args.repeat, after.dumps)
    print(f"{args.sources} sources, {len(text) / 2**20:.0f} MiB of manifest, best of {args.repeat}")
    print(f"read {read:.3f} s, each listed source looked up {look:.3f} s, written {write:.3f} s")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
