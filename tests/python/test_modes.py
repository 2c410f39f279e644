"""A dataset that grows: runs that take only what is new, replace what changed,
append, or overwrite, told apart by the dataset's manifest; read back by
pyarrow, DuckDB and polars."""

from __future__ import annotations

import base64
import collections
import json
import os
import signal
import struct
import subprocess
import sys
from pathlib import Path

import duckdb
import polars as pl
import pyarrow.dataset as ds
import pytest
from archive_data import day_file, volumes_of
from conftest import tool

import tickfile
import tickfile.parquet


def read_back(dest: Path) -> dict[str, collections.Counter]:
    """(file, volume) of every row, as three engines read the dataset."""
    arrow = ds.dataset(dest, format="parquet", partitioning="hive").to_table(["file", "volume"])
    glob = f"{dest}/**/*.parquet"
    duck = duckdb.sql(f"SELECT file, volume FROM read_parquet('{glob}', hive_partitioning=true)")
    polars = pl.scan_parquet(glob, hive_partitioning=True).select("file", "volume").collect()
    return {
        "pyarrow": collections.Counter(zip(*arrow.to_pydict().values())),
        "duckdb": collections.Counter(duck.fetchall()),
        "polars": collections.Counter(polars.iter_rows()),
    }


def assert_holds(dest: Path, paths: list[Path]) -> None:
    expected = volumes_of(paths)
    assert read_back(dest) == {"pyarrow": expected, "duckdb": expected, "polars": expected}


def test_the_modes_one_after_another(tmp_path: Path) -> None:
    archive = tmp_path / "archive"
    monday = [day_file(archive / "20261221" / f"60000{i}.L2D", 0, [i, i + 10]) for i in range(3)]
    dest = tmp_path / "dataset"

    first = tickfile.write_parquet(archive, dest)
    assert len(first) == 3 and first.unchanged == []
    assert_holds(dest, monday)
    # The same command twice: the dataset as after once, nothing read, and
    # nothing committed (the manifest as it was).
    manifest = dest / ".tickfile-manifest.json"
    committed = (manifest.read_bytes(), manifest.stat().st_mtime_ns)
    again = tickfile.write_parquet(archive, dest)
    assert (len(again), len(again.unchanged), again.changed) == (0, 3, [])
    assert (manifest.read_bytes(), manifest.stat().st_mtime_ns) == committed
    assert_holds(dest, monday)

    # A new day: only its files are converted.
    tuesday = [day_file(archive / "20261222" / f"60000{i}.L2D", 1, [100 + i]) for i in range(2)]
    more = tickfile.write_parquet(archive, dest)
    assert [row.file for row in more] == [str(p) for p in tuesday]
    assert_holds(dest, monday + tuesday)

    # A re-sent day: "new" leaves it and says so; "replace" takes its new rows.
    resent = day_file(monday[1], 0, [7, 8, 9])
    left = tickfile.write_parquet(archive, dest)
    assert (len(left), left.changed) == (0, [str(resent)])
    stale = {str(resent): collections.Counter({(str(resent), 1): 1, (str(resent), 11): 1})}
    held = read_back(dest)["pyarrow"]
    assert {k: v for k, v in held.items() if k[0] == str(resent)} == stale[str(resent)]
    replaced = tickfile.write_parquet(archive, dest, mode="replace")
    assert [row.file for row in replaced] == [str(resent)]
    assert replaced.files_removed >= 1
    assert_holds(dest, monday + tuesday)

    # A file touched, its bytes the same: not read again, nor replaced.
    os.utime(monday[0], ns=(1, 1))
    touched = tickfile.write_parquet(archive, dest, mode="replace")
    assert (len(touched), touched.files_removed) == (0, 0)
    assert_holds(dest, monday + tuesday)
    # Its new time is kept: "new" finds it unchanged, not changed.
    assert tickfile.write_parquet(archive, dest).changed == []

    # A vanished file keeps its rows, unless pruned.
    before = volumes_of(monday + tuesday)
    monday[2].unlink()
    tickfile.write_parquet(archive, dest, mode="replace")
    assert read_back(dest)["duckdb"] == before
    pruned = tickfile.write_parquet(archive, dest, mode="replace", prune_missing=True)
    assert len(pruned) == 0
    assert_holds(dest, [monday[0], monday[1], *tuesday])

    # Append: today's rows again, as asked.
    tickfile.write_parquet(tuesday[:1], dest, mode="append")
    expected = volumes_of([monday[0], monday[1], *tuesday]) + volumes_of(tuesday[:1])
    assert read_back(dest)["duckdb"] == expected

    # Overwrite: the dataset becomes exactly the sources.
    tickfile.write_parquet(tuesday, dest, mode="overwrite")
    assert_holds(dest, tuesday)
    assert tickfile.write_parquet(archive, dest).unchanged == [str(p) for p in tuesday]


@pytest.mark.parametrize("version", [1, 2])
def test_a_manifest_of_a_release_before_is_read(tmp_path: Path, version: int) -> None:
    """Manifests once kept a source as an object of its fields (1), then a
    list a field (2): such a dataset's runs still take only what is new, and
    its next commit writes today's manifest, a text a column."""
    archive = tmp_path / "archive"
    monday = [day_file(archive / "20261221" / f"60000{i}.L2D", 0, [i]) for i in range(2)]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(archive, dest)
    manifest = dest / ".tickfile-manifest.json"
    data = json.loads(manifest.read_text())
    assert data["version"] == 3
    found = data["sources"]
    assert found["count"] == 2
    columns = {name: found[name].split("\n") for name in ("resolved", "file", "checksum")}
    columns["given"] = [str(p) for p in monday]
    columns["size"] = [p.stat().st_size for p in monday]
    columns["mtime_ns"] = [p.stat().st_mtime_ns for p in monday]
    columns["run"] = [run for run, count in found["run"] for _ in range(count)]
    sources: object = columns
    if version == 1:
        sources = [dict(zip(columns, row)) for row in zip(*columns.values())]
    files = {
        path: {**entry, "sources": entry["sources"].split("\n")}
        for path, entry in data["files"].items()
    }
    manifest.write_text(
        json.dumps({**data, "version": version, "sources": sources, "files": files})
    )

    tuesday = day_file(archive / "20261222" / "600000.L2D", 1, [50])
    more = tickfile.write_parquet(archive, dest)
    assert ([row.file for row in more], len(more.unchanged)) == ([str(tuesday)], 2)
    assert_holds(dest, [*monday, tuesday])
    assert json.loads(manifest.read_text())["version"] == 3
    again = tickfile.write_parquet(archive, dest)
    assert (len(again), len(again.unchanged)) == (0, 3)


def test_names_holding_a_line_break_are_kept_apart(tmp_path: Path) -> None:
    """The manifest joins a column's texts by line breaks: a folder and a
    file whose names hold one are still their own sources, run after run."""
    archive = tmp_path / "archive"
    monday = [
        day_file(archive / "20261221" / "600000.L2D", 0, [1]),
        day_file(archive / "20261221" / "a\nb" / "600001.L2D", 0, [2]),
        day_file(archive / "20261221" / "600002\n.L2D", 0, [3]),
    ]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(archive, dest)
    again = tickfile.write_parquet(archive, dest)
    assert (len(again), len(again.unchanged), again.changed) == (0, 3, [])

    tuesday = day_file(archive / "20261222" / "600000.L2D", 1, [4])
    more = tickfile.write_parquet(archive, dest)
    assert ([row.file for row in more], len(more.unchanged)) == ([str(tuesday)], 3)
    resent = day_file(monday[1], 0, [5, 6])
    replaced = tickfile.write_parquet(archive, dest, mode="replace")
    assert [row.file for row in replaced] == [str(resent)]
    assert_holds(dest, [*monday, tuesday])
    assert tickfile.write_parquet(archive, dest).unchanged == sorted(
        str(p) for p in [*monday, tuesday]
    )


def test_a_dataset_of_runs_that_kept_no_manifest(tmp_path: Path) -> None:
    day = day_file(tmp_path / "in" / "600000.L2D", 0, [5])
    dest = tmp_path / "dataset"
    tickfile.write_parquet([day], dest)
    (dest / ".tickfile-manifest.json").unlink()  # as runs before manifests left it
    for mode in ("new", "replace"):
        with pytest.raises(ValueError, match=r"--mode append .* --mode overwrite"):
            tickfile.write_parquet([day], dest, mode=mode)
    tickfile.write_parquet([day], dest, mode="append")
    assert read_back(dest)["pyarrow"] == volumes_of([day]) + volumes_of([day])
    tickfile.write_parquet([day], dest, mode="overwrite")
    assert_holds(dest, [day])


def _packed_numbers(*values: int) -> str:
    return base64.b64encode(struct.pack(f"<{len(values)}q", *values)).decode()


# A manifest's damage, made to its text or to its parsed document.
DAMAGED_MANIFESTS = {
    "cut short": lambda text: text[: len(text) // 2],
    "a path fewer": lambda text: _edited(text, resolved=lambda v: v.rsplit("\n", 1)[0]),
    "a size fewer": lambda text: _edited(text, size=lambda v: _packed_numbers(5)),
    "sizes not base64": lambda text: _edited(text, size=lambda v: "!!"),
    "runs of one source": lambda text: _edited(text, run=lambda v: [[v[0][0], 1]]),
    "a version to come": lambda text: text.replace('"version":3', '"version":4'),
}


def _edited(text: str, **edits) -> str:
    data = json.loads(text)
    for name, edit in edits.items():
        data["sources"][name] = edit(data["sources"][name])
    return json.dumps(data)


@pytest.mark.parametrize("damage", DAMAGED_MANIFESTS)
def test_a_manifest_that_cannot_be_read_stops_a_run_but_an_overwrite(
    tmp_path: Path, damage: str
) -> None:
    days = [day_file(tmp_path / "in" / f"60000{i}.L2D", 0, [i + 1]) for i in range(2)]
    dest = tmp_path / "dataset"
    tickfile.write_parquet(days, dest)
    manifest = dest / ".tickfile-manifest.json"
    damaged = DAMAGED_MANIFESTS[damage](manifest.read_text())
    manifest.write_text(damaged)
    for mode in ("new", "replace", "append"):
        with pytest.raises(ValueError, match=r"manifest that can be read .*--mode overwrite"):
            tickfile.write_parquet(days, dest, mode=mode)
    assert manifest.read_text() == damaged
    assert_holds(dest, days)
    tickfile.write_parquet(days[:1], dest, mode="overwrite")
    assert_holds(dest, days[:1])
    assert len(tickfile.write_parquet(days, dest)) == 1  # the manifest read again


def test_a_run_of_another_schema_is_refused(tmp_path: Path) -> None:
    day = day_file(tmp_path / "in" / "600000.L2D", 0, [5])
    other = day_file(tmp_path / "in" / "600001.L2D", 0, [6])
    dest = tmp_path / "dataset"
    tickfile.write_parquet([day], dest)
    for arguments in ({"utc_offset": 0}, {"partitioning": ("date", "symbol")}):
        for mode in ("new", "append", "replace"):
            # A run with rows to write, and one that has nothing to write.
            for given in ([other], [day]):
                with pytest.raises(ValueError, match="--mode overwrite"):
                    tickfile.write_parquet(given, dest, mode=mode, **arguments)
    assert_holds(dest, [day])
    tickfile.write_parquet([other], dest, mode="overwrite", utc_offset=0)
    assert_holds(dest, [other])


def test_a_run_with_nothing_to_write_imports_no_pyarrow(tmp_path: Path) -> None:
    """Its import was a third of a run over an unchanged archive."""
    day = day_file(tmp_path / "in" / "600000.L2D", 0, [5])
    dest = tmp_path / "dataset"
    tickfile.write_parquet([day], dest)
    code = (
        "import sys, tickfile\n"
        f"result = tickfile.write_parquet([{str(day)!r}], {str(dest)!r})\n"
        "print(len(result), len(result.unchanged), 'pyarrow' in sys.modules)\n"
    )
    found = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert found.stdout.split() == ["0", "1", "False"], found.stderr


def test_the_command_counts_and_names_what_it_leaves(tmp_path: Path) -> None:
    def command(*arguments: str | Path) -> subprocess.CompletedProcess:
        env = {**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"}
        run = [tool("tickfile"), "parquet", *map(str, arguments)]
        return subprocess.run(run, capture_output=True, text=True, env=env)

    day = day_file(tmp_path / "in" / "600000.L2D", 0, [5, 6])
    dest = tmp_path / "dataset"
    assert command(dest, day).returncode == 0
    run = command(dest, day)
    assert run.returncode == 0 and run.stdout.endswith(", 0 skipped, 1 unchanged\n")
    day_file(day, 0, [7])
    run = command(dest, day)
    assert run.returncode == 0
    assert run.stdout.endswith(", 1 changed and left (--mode replace)\n")
    assert run.stderr == (
        f"tickfile: {day}: changed since the dataset took it, left as it was"
        " (--mode replace takes its new rows)\n"
    )
    assert command("--mode=replace", dest, day).stdout.endswith(
        f" 1 records written to {dest}, 0 skipped\n"
    )
    assert_holds(dest, [day])
    (dest / ".tickfile-manifest.json").unlink()
    run = command(dest, day)
    assert run.returncode == 64 and run.stdout == ""
    assert "no manifest" in run.stderr and "--mode append" in run.stderr


# A run killed right after the n-th rename of its commit, in a process of its
# own: os.replace wrapped, the run's own code as it is.
KILLED_AFTER = """
import os, signal, sys
import tickfile
real = os.replace
renames = []
def replace(source, target, *args, **kwargs):
    real(source, target, *args, **kwargs)
    renames.append(target)
    if os.path.basename(os.fsdecode(target)) == sys.argv[1]:
        os.kill(os.getpid(), signal.SIGKILL)
os.replace = replace
tickfile.write_parquet(sys.argv[3:], sys.argv[2], mode="replace")
"""


@pytest.mark.parametrize(
    ("killed_at", "holds"),
    [
        # Before the manifest stood: the run is taken back, the old rows stay.
        ("part", "old"),
        # Once it stood: the run stands, and the files it replaced go.
        (".tickfile-manifest.json", "new"),
    ],
)
def test_clean_finishes_or_undoes_a_replace_killed_in_its_commit(
    tmp_path: Path, killed_at: str, holds: str
) -> None:
    day = day_file(tmp_path / "in" / "600000.L2D", 0, [5, 6])
    other = day_file(tmp_path / "in" / "600001.L2D", 0, [7])
    dest = tmp_path / "dataset"
    tickfile.write_parquet([day, other], dest)
    old = volumes_of([day, other])
    day_file(day, 0, [8, 9, 10])
    new = volumes_of([day, other])
    # The first of the run's renames, or the manifest's.
    name = killed_at
    if killed_at == "part":
        driver = KILLED_AFTER.replace(
            "os.path.basename(os.fsdecode(target)) == sys.argv[1]",
            "os.path.basename(os.fsdecode(target)).startswith('part-')",
        )
    else:
        driver = KILLED_AFTER
    run = subprocess.run(
        [sys.executable, "-c", driver, name, str(dest), str(day), str(other)],
        capture_output=True,
    )
    assert run.returncode == -signal.SIGKILL, run.stderr
    tickfile.parquet.clean(dest)
    assert read_back(dest)["pyarrow"] == (old if holds == "old" else new)
    assert [p.name for p in dest.iterdir() if p.name.startswith(".tickfile-run-")] == []
    # And the dataset goes on from there.
    again = tickfile.write_parquet([day, other], dest, mode="replace")
    assert read_back(dest)["duckdb"] == new
    assert len(again) == (1 if holds == "old" else 0)
