"""tickfile.read_many and tickfile.check: order, threads, damaged files, and
the check rows against tickcat --check."""

from __future__ import annotations

import csv
import datetime as dt
import errno
import glob
import io
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import decode, gone, record, sparse_tick_file, tick_file

import tickfile
from tickfile import _sources, _tables


@pytest.fixture
def mixed(tickgen, write, tmp_path: Path) -> dict[str, Path]:
    """Two sample days around a missing file, a truncated one and a FIFO."""
    fifo = tmp_path / "fifo.L2D"
    os.mkfifo(fifo)
    return {
        "first": tickgen(tmp_path / "600000.L2D", count=300, seed=1),
        "missing": gone(tmp_path / "missing.L2D"),
        "truncated": write("600001.L2D", tick_file([record(9, 1.25, 100)] * 3, count=5)),
        "fifo": fifo,
        "second": tickgen(tmp_path / "600002.L2D", count=200, seed=2, date="2026-12-22"),
    }


def expected_rows(paths: list[Path]) -> dict[str, list]:
    rows: dict[str, list] = {"file": [], "time": [], "price_bits": [], "volume": []}
    for index, path in enumerate(paths):
        columns = decode(path.read_bytes())
        rows["file"] += [index] * len(columns["time"])
        for name in ("time", "price_bits", "volume"):
            rows[name] += columns[name]
    return rows


def assert_table(table: tickfile.TickTable, paths: list[Path]) -> None:
    expected = expected_rows(paths)
    assert table.files == paths
    assert table.file.dtype == np.int32
    assert table.file.tolist() == expected["file"]
    assert table.time.tolist() == expected["time"]
    assert table.price.view(np.uint32).tolist() == expected["price_bits"]
    assert table.volume.tolist() == expected["volume"]
    micros = [(t - 8 * 3600) * 1_000_000 for t in expected["time"]]
    assert table.timestamp.view(np.int64).tolist() == micros


def test_skip_leaves_out_damaged_and_unreadable(mixed) -> None:
    paths = list(mixed.values())
    table = tickfile.read_many(paths, damaged="skip")
    assert_table(table, [mixed["first"], mixed["second"]])
    assert [row.status for row in table.checks] == [
        "ok",
        "unreadable",
        "truncated",
        "unreadable",
        "ok",
    ]
    assert [row.file for row in table.checks] == paths
    assert table.checks.exit_status == 1


def test_keep_keeps_whole_records_of_damaged_files(mixed) -> None:
    table = tickfile.read_many(list(mixed.values()), damaged="keep")
    assert_table(table, [mixed["first"], mixed["truncated"], mixed["second"]])
    assert len(table.checks) == 5


# Files in order: a number of records, "missing" or "truncated" (3 of 5).
LAYOUTS = [
    [1, "missing", 1, "truncated", 1, 0, 2],
    ["truncated", 0, 1, "missing", "missing", 1],
    [2, 0, 0, "truncated", 3],
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("damaged", ["skip", "keep"])
def test_files_left_out_close_up_behind(write, tmp_path: Path, layout, damaged) -> None:
    paths = []
    for i, kind in enumerate(layout):
        if kind == "missing":
            paths.append(gone(tmp_path / f"{i}.missing"))
        elif kind == "truncated":
            paths.append(write(f"{i}.L2D", tick_file([record(i, 0.5, i)] * 3, count=5)))
        else:
            paths.append(write(f"{i}.L2D", tick_file([record(i, 1.5, r) for r in range(kind)])))
    kept = [p for p, kind in zip(paths, layout) if kind != "missing"]
    if damaged == "skip":
        kept = [p for p, kind in zip(paths, layout) if kind not in ("missing", "truncated")]
    for threads in (1, 4):
        assert_table(tickfile.read_many(paths, threads=threads, damaged=damaged), kept)


@pytest.mark.parametrize(
    ("first_bad", "error"),
    [("missing", FileNotFoundError), ("truncated", tickfile.DamagedFileError)],
)
def test_raise_names_the_first_bad_file_in_order(mixed, first_bad: str, error: type) -> None:
    order = [mixed["first"], mixed[first_bad], mixed["fifo"], mixed["second"]]
    with pytest.raises(error) as raised:
        tickfile.read_many(order)
    name = raised.value.filename if isinstance(raised.value, OSError) else raised.value.path
    assert name == mixed[first_bad]


@pytest.mark.parametrize(
    ("data", "status"),
    [(b"\0" * 683, "too-short"), (tick_file([record(1, 1.0, 1)] * 3, count=5), "truncated")],
)
def test_raise_for_every_kind_of_damage(write, data: bytes, status: str) -> None:
    good = write("good.L2D", tick_file([record(1, 1.0, 1)]))
    bad = write("bad.L2D", data)
    with pytest.raises(tickfile.DamagedFileError) as raised:
        tickfile.read_many([good, bad])
    assert (raised.value.path, raised.value.status) == (bad, status)


def test_fifo_is_refused_in_a_list(mixed) -> None:
    with pytest.raises(tickfile.NotRegularFileError):
        tickfile.read_many([mixed["first"], mixed["fifo"]])


def test_threads_give_the_same_table_in_the_order_given(tickgen, tmp_path: Path) -> None:
    paths = [tickgen(tmp_path / f"{i}.L2D", count=50 + 37 * i, seed=i) for i in range(24)]
    paths.reverse()
    one = tickfile.read_many(paths, threads=1)
    many = tickfile.read_many(paths, threads=8)
    assert_table(many, paths)
    for name in ("file", "time", "timestamp", "volume"):
        assert np.array_equal(getattr(one, name), getattr(many, name))
    assert np.array_equal(one.price.view(np.uint32), many.price.view(np.uint32))
    assert list(one.checks) == list(many.checks)


READERS = {
    "read": lambda paths: tickfile.read(paths[0]),
    "read_many": lambda paths: tickfile.read_many(paths[:1], threads=1),
    "check": lambda paths: tickfile.check(paths, threads=1),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
def test_python_threads_run_while_files_are_read(tmp_path: Path, reader) -> None:
    # Five million counted records of zeros in a sparse file: a read long
    # enough (a generous bound) for the other thread to be scheduled while
    # the GIL is let go, even on two busy cores.
    big = sparse_tick_file(tmp_path / "big.L2D", 5_000_000)
    paths = [big] * 4
    # With no time slicing, another thread takes the GIL only where the one
    # holding it lets go: inside the reader, if it releases the GIL for the
    # reading; after it has returned, if it does not.
    interval = sys.getswitchinterval()
    ready, go = threading.Event(), threading.Event()
    inside = [False]
    seen: list[bool] = []

    def watch() -> None:
        ready.set()
        go.wait()
        seen.append(inside[0])

    watcher = threading.Thread(target=watch)
    watcher.start()
    ready.wait()
    sys.setswitchinterval(1000)
    try:
        inside[0] = True
        go.set()
        reader(paths)
        inside[0] = False
        watcher.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert seen == [True]


def test_the_same_path_twice_and_no_paths(tickgen, tmp_path: Path) -> None:
    path = tickgen(tmp_path / "a.L2D", count=10)
    twice = tickfile.read_many([path, path])
    assert twice.files == [path, path]
    assert twice.file.tolist() == [0] * 10 + [1] * 10
    empty = tickfile.read_many([])
    assert (len(empty), empty.files, len(empty.checks)) == (0, [], 0)


def test_a_long_list_mixes_files_folders_globs_and_links(tickgen, tmp_path: Path) -> None:
    # Each item as it would be alone: a folder its files once each (a link to
    # one of them not again), a glob its matches, a file named twice twice,
    # a link to nothing kept for the checks to report, a missing file refused.
    day = tmp_path / "day"
    day.mkdir()
    a = tickgen(day / "600000.L2D", count=3, seed=1)
    b = tickgen(day / "600001.L2D", count=4, seed=2)
    (day / "600002.L2D").symlink_to(a)  # the same file, sorted after its own name
    (tmp_path / "nothing.L2D").symlink_to(tmp_path / "gone")
    given = [
        a,
        os.fsencode(b),
        str(day),
        str(day / "60000[1].L2D"),
        a,
        tmp_path / "nothing.L2D",
    ]
    table = tickfile.read_many(given, damaged="skip", threads=2)
    assert [row.file for row in table.checks] == [
        a,
        os.fsencode(b),
        str(a),
        str(b),
        str(b),
        a,
        tmp_path / "nothing.L2D",
    ]
    assert [row.status for row in table.checks] == ["ok"] * 6 + ["unreadable"]
    assert table.file.tolist() == [0] * 3 + [1] * 4 + [2] * 3 + [3] * 4 + [4] * 4 + [5] * 3
    with pytest.raises(FileNotFoundError) as missing:
        tickfile.read_many([*given, str(tmp_path / "missing.L2D"), str(tmp_path / "*.none")])
    assert missing.value.filename == str(tmp_path / "missing.L2D")


def test_a_folder_is_walked_with_its_links_each_file_once(tickgen, tmp_path: Path) -> None:
    # Sorted by the bytes of the names, files before subfolders; a link to a
    # folder entered as that folder, once; a link loop, a link to nothing and
    # a link to itself give no file; a file reached twice is named by the
    # first of its names in sorted order; hidden names are files like others.
    top = tmp_path / "tree"
    for folder in ("a", "b/sub", ".hidden"):
        (top / folder).mkdir(parents=True)
    tickgen(top / "a" / "1.L2D", count=2)
    for copy in (".hidden/3.L2D", "b/2.l2d", "b/sub/4.L2D"):
        (top / copy).write_bytes((top / "a" / "1.L2D").read_bytes())
    (top / "a" / "linkb").symlink_to("../b")
    (top / "b" / "sub" / "up").symlink_to("..")
    (top / "a" / "dangling.L2D").symlink_to("nowhere")
    (top / "a" / "self.L2D").symlink_to("self.L2D")
    (top / "b" / "0.L2D").symlink_to("../a/1.L2D")
    odd = os.fsdecode(os.fsencode(str(top / "a")) + b"/\xff.L2D")
    Path(odd).write_bytes(b"x")
    expected = [
        f"{top}/.hidden/3.L2D",
        f"{top}/a/1.L2D",
        odd,
        f"{top}/a/linkb/2.l2d",
        f"{top}/a/linkb/sub/4.L2D",
    ]
    for given in (top, f"{top}/"):
        checks = tickfile.check(given)
        assert [row.file for row in checks] == expected, given
        assert [row.status for row in checks] == ["ok", "ok", "too-short", "ok", "ok"]


def test_a_file_far_larger_than_its_count_is_read_for_its_count(write, tmp_path: Path) -> None:
    # A sparse file of a terabyte counting two records: its listed size
    # bounds the rows it may give at some 50 billion, room no machine has;
    # the file is then looked at, and gives its two records, truncated by
    # nothing (the bytes past them are not records it counts).
    path = write("600000.L2D", tick_file([record(9, 1.25, 100), record(10, 1.5, 200)]))
    with open(path, "r+b") as out:
        out.truncate(1 << 40)
    other = write("600001.L2D", tick_file([record(11, 2.0, 300)]))
    for given in ([path, other], tmp_path):
        table = tickfile.read_many(given)
        assert [row.status for row in table.checks] == ["ok", "ok"]
        assert table.volume.tolist() == [100, 200, 300]
        assert table.checks[0].size == 1 << 40


@pytest.mark.parametrize(("listed", "now"), [(3, 5), (5, 3), (3, 0), (0, 2)])
def test_a_file_changed_since_it_was_listed_reads_as_it_is_now(
    write, tmp_path: Path, listed: int, now: int
) -> None:
    # The listing's size plans a file's rows; the file as read is what counts.
    records = [record(9 + i, 1.25, 100 + i) for i in range(max(listed, now))]
    path = write("600000.L2D", tick_file(records[:listed]))
    other = write("600001.L2D", tick_file(records[:2]))
    sources = _sources.sources_of([path, other])
    write("600000.L2D", tick_file(records[:now]))
    table = tickfile.read_many(sources, threads=2)
    assert [row.status for row in table.checks] == ["ok", "ok"]
    assert table.volume.tolist() == [100 + i for i in range(now)] + [100, 101]
    assert table.file.tolist() == [0] * now + [1, 1]


@pytest.mark.parametrize("reader", [tickfile.read_many, tickfile.check])
@pytest.mark.parametrize("kind", [str, os.fsencode, Path])
def test_one_path_where_a_list_is_wanted(tickgen, tmp_path: Path, reader, kind) -> None:
    # A str is iterable too: its characters must not be read as paths.
    path = kind(tickgen(tmp_path / "a.L2D", count=10))
    one, listed = reader(path), reader([path])
    assert len(one.checks if hasattr(one, "checks") else one) == 1 or len(one) == 10
    assert [row.file for row in _checks(one)] == [path]
    assert [tuple(row) for row in _checks(one)] == [tuple(row) for row in _checks(listed)]


def _checks(table):
    return table.checks if isinstance(table, tickfile.TickTable) else table


@pytest.mark.parametrize("threads", [1, 2, 64, np.int64(3), 2**32, 2**64])
def test_any_count_of_threads_reads_the_same(tickgen, tmp_path: Path, threads) -> None:
    # More threads than files, or than a C++ unsigned holds: never more than the files.
    paths = [tickgen(tmp_path / f"{i}.L2D", count=20 + i, seed=i) for i in range(3)]
    assert_table(tickfile.read_many(paths, threads=threads), paths)
    assert [row.status for row in tickfile.check(paths, threads=threads)] == ["ok"] * 3


def _cores_when_pinned(cpus: set[int]) -> list[int]:
    """The default thread count and the available cores of a process pinned
    to ``cpus``, from a child process so that this one stays unpinned."""
    script = (
        f"import os, sys; os.sched_setaffinity(0, {cpus!r});"
        "from tickfile import _tickfile;"
        "print(_tickfile.threads_for(0, 10000), _tickfile.available_cores())"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return [int(word) for word in run.stdout.split()]


@pytest.mark.parametrize("pinned", [1, 2])
def test_the_default_threads_are_the_cores_the_process_may_use(pinned: int) -> None:
    allowed = sorted(os.sched_getaffinity(0))
    cpus = set(allowed[:pinned])
    # A machine of fewer cores than asked for pins to what it has.
    assert _cores_when_pinned(cpus) == [len(cpus), len(cpus)]


@pytest.mark.parametrize("threads", [0, -1, 1.5, True])
def test_threads_must_be_positive(threads) -> None:
    with pytest.raises(ValueError, match="threads"):
        tickfile.read_many([], threads=threads)


def tickcat_check_rows(tickcat: str, paths: list[Path]) -> list[dict[str, str]]:
    run = subprocess.run(
        [tickcat, "--check", *map(str, paths)],
        capture_output=True,
        env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"},
    )
    return list(csv.DictReader(io.StringIO(run.stdout.decode("utf-8"))))


def text_of(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, dt.datetime):
        return value.isoformat(sep=" ")
    return str(value)


# The checks of the paths on three threads, as check gives them and as a table
# of their records carries them.
CHECKS = {
    "check": lambda paths: tickfile.check(paths, threads=3),
    "read_many": lambda paths: tickfile.read_many(paths, threads=3, damaged="skip").checks,
}


@pytest.mark.parametrize("checks", CHECKS.values(), ids=CHECKS.keys())
def test_check_rows_equal_tickcat_check(mixed, write, tickcat: str, checks) -> None:
    extra = [
        write("short.L2D", b"\1" * 100),
        write("long.L2D", tick_file([record(5, 1.0, 1), record(4, float("nan"), 2)], count=1)),
        write("none.L2D", tick_file([record(5, 1.0, 1)], count=-3, trailer=b"zz")),
        write("back.L2D", tick_file([record(10, 1.0, 1), record(9, float("inf"), 1)] * 2)),
    ]
    paths = [p for name, p in mixed.items() if name != "fifo"] + extra
    table = checks(paths)
    expected = tickcat_check_rows(tickcat, paths)
    assert len(table) == len(expected) == len(paths)
    for row, want in zip(table, expected):
        assert row.file == Path(want["file"])
        for column, value in want.items():
            if column != "file":
                assert text_of(getattr(row, column)) == value, (row.file, column)
        assert (row.message == "") == (row.status == "ok")
    # The same in the table Arrow consumers take.
    arrow = table.to_arrow()
    assert arrow.column("file").to_pylist() == [want["file"] for want in expected]
    assert arrow.column("status").to_pylist() == [want["status"] for want in expected]
    assert table.exit_status == 1
    # tickcat's exit status: 1 for an unreadable file, else 2 for a damaged one.
    for given, status in [
        (paths[:1], 0),
        ([mixed["truncated"], *paths[:1]], 2),
        ([*paths[:1], extra[0]], 2),
        ([extra[0], mixed["missing"]], 1),
    ]:
        assert checks(given).exit_status == status, given


def test_check_times_are_instants_in_any_zone(write, monkeypatch) -> None:
    path = write("a.L2D", tick_file([record(3600, 1.0, 1), record(-1, 1.0, 1)]))
    monkeypatch.setenv("TZ", "CST-8")  # eight hours east, no zone files needed
    time.tzset()
    try:
        row = tickfile.check([path])[0]
    finally:
        monkeypatch.undo()
        time.tzset()
    # 01:00 on the exchange's clock is 17:00 UTC the day before.
    assert row.first_timestamp == dt.datetime(1969, 12, 31, 17, tzinfo=dt.timezone.utc)
    assert row.first_timestamp.utcoffset() == dt.timedelta(hours=8)
    assert row.last_timestamp == dt.datetime(1969, 12, 31, 15, 59, 59, tzinfo=dt.timezone.utc)


def test_check_never_raises(mixed) -> None:
    table = tickfile.check(list(mixed.values()))
    assert [row.status for row in table] == ["ok", "unreadable", "truncated", "unreadable", "ok"]
    assert table[1].message == f"cannot open {mixed['missing']}: {os.strerror(errno.ENOENT)}"
    assert table[3].message == f"not a regular file: {mixed['fifo']}"
    assert table[1].size is None and table[1].records_present is None


def test_a_name_with_brackets_is_that_file_where_it_is_there(tickgen, tmp_path: Path) -> None:
    literal = tickgen(tmp_path / "a[1].L2D", count=3)
    other = tickgen(tmp_path / "a1.L2D", count=5)
    assert [row.file for row in tickfile.check(str(literal))] == [str(literal)]
    assert [row.file for row in tickfile.check(str(tmp_path / "a[12].L2D"))] == [str(other)]


# --- What folders and globs list --------------------------------------------


@pytest.fixture
def hidden_tree(tmp_path: Path) -> Path:
    """Files at the top, in a day's folder, in hidden folders and hidden
    themselves, beside a folder a glob of one level also matches."""
    names = [
        "600000.L2D",
        ".600001.L2D",
        "notes.txt",
        ".snap/600002.L2D",
        ".snap/.600003.L2D",
        "sh/600004.L2D",
        "sh/.600005.L2D",
        "sh/20261221/600006.L2D",
        "sh/20261221/.600007.L2D",
        "sh/.snap/600008.L2D",
    ]
    for i, name in enumerate(names):
        path = tmp_path / "root" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(tick_file([record(1797845403 + i, 10.5, 100 + i)]))
    return tmp_path / "root"


@pytest.mark.parametrize(
    "pattern",
    [
        "**/*.L2D",
        "**/.*.L2D",
        "**/*",
        "**",
        "sh/*",
        "*",
        "sh/**/*.L2D",
        ".snap/**/*.L2D",
        "**/.snap/*.L2D",
        "*/*.L2D",
        "*/*/*.L2D",
    ],
)
def test_a_glob_lists_the_files_the_standard_glob_finds(hidden_tree: Path, pattern: str) -> None:
    # Hidden names only for a pattern that starts with a dot, folders never.
    given = f"{hidden_tree}/{pattern}"
    expected = sorted(path for path in glob.glob(given, recursive=True) if os.path.isfile(path))
    assert expected  # each pattern finds some file
    assert [row.file for row in tickfile.check(given)] == expected
    assert tickfile.read_many(given, damaged="skip").files == expected


@pytest.mark.parametrize("link", ["hard", "symbolic"])
def test_a_folder_holding_one_file_under_two_names_lists_it_once(tmp_path: Path, link) -> None:
    folder = tmp_path / "day"
    folder.mkdir()
    first = folder / "600000.L2D"
    first.write_bytes(tick_file([record(1797845403 + k, 10.5, 100) for k in range(3)]))
    other = folder / "600001.L2D"
    if link == "hard":
        os.link(first, other)
    else:
        other.symlink_to(first.name)
    for given in (folder, f"{folder}/*.L2D", f"{tmp_path}/**/*.L2D"):
        table = tickfile.read_many(given)
        assert (table.files, len(table)) == ([str(first)], 3), given
        assert [row.file for row in tickfile.check(given)] == [str(first)], given


def test_a_link_to_nothing_in_a_folder_is_no_file(tmp_path: Path) -> None:
    folder = tmp_path / "day"
    folder.mkdir()
    # Listed before the file that is there: the file keeps its own keys.
    (folder / "600000.L2D").symlink_to(folder / "gone.L2D")
    good = folder / "600001.L2D"
    good.write_bytes(tick_file([record(1797845403, 10.5, 100)]))
    for given in (folder, [folder], str(tmp_path)):
        assert [(row.file, row.status) for row in tickfile.check(given)] == [(str(good), "ok")], (
            given
        )
        table = tickfile.read_many(given)
        assert (table.files, table.symbols) == ([str(good)], ["600001"]), given


# Digests recorded by earlier versions: a dataset's manifest keeps them to
# tell a changed file from a touched one, so they must never change.
@pytest.mark.parametrize(
    ("count", "seed", "digest"), [(4000, 1, "3a22ef46f30df2d8"), (3, 2, "c743a77204f26fb7")]
)
def test_the_digest_of_a_files_bytes_stays_what_earlier_runs_recorded(
    tickgen, tmp_path: Path, count: int, seed: int, digest: str
) -> None:
    path = tickgen(tmp_path / "600000.L2D", count=count, seed=seed, date="2026-12-21")
    sources = _sources.sources_of([path])
    zone = _tables.zone_of(None, None)
    # As the Parquet writer reads a file, and as a manifest's checksums check it.
    written = _tables._read_sources(sources, 1, "raise", zone, digest=True)
    assert written.checks._outcomes[0].digest == digest
    assert tickfile.check([path])._outcomes[0].digest == digest
    # A plain read makes none: no caller of it keeps one.
    assert tickfile.read_many([path]).checks._outcomes[0].digest == ""


# Names and symbols in rising order (a sorted listing), falling, the same one
# again next or later, and mixed: each distinct text is one entry, in the order
# first met, whatever the order of the rest.
@pytest.mark.parametrize("order", ["abc", "cba", "aab", "abca", "bab", "acbcab", "a"])
def test_each_distinct_name_and_symbol_is_one_entry_first_met_first(
    tmp_path: Path, order: str
) -> None:
    folder = tmp_path / "sh"
    folder.mkdir()
    paths = []
    for letter in order:
        path = folder / f"60000{'abc'.index(letter)}.L2D"
        path.write_bytes(tick_file([record(1797845403, 10.5, 100), record(1797845404, 10.6, 1)]))
        paths.append(str(path))
    first_met = list(dict.fromkeys(paths))
    frame = tickfile.read_many(paths).to_pandas()
    assert list(frame["file"].cat.categories) == first_met
    assert frame["file"].astype(str).tolist() == [path for path in paths for _ in range(2)]
    symbols = [Path(path).stem for path in paths]
    assert list(frame["symbol"].cat.categories) == list(dict.fromkeys(symbols))
    assert frame["symbol"].astype(str).tolist() == [s for s in symbols for _ in range(2)]
    assert frame["exchange"].nunique() == 1
    table = tickfile.read_many(paths).to_arrow()
    files = table.column("file").combine_chunks()
    assert files.dictionary.to_pylist() == first_met
    assert files.to_pylist() == [path for path in paths for _ in range(2)]


def test_plain_local_paths_are_read_without_a_listing(tickgen, tmp_path: Path, monkeypatch) -> None:
    # Files and folders named plainly (text, bytes, a path object) are read
    # without the listing's objects; a damaged file skipped in a folder leaves
    # every kept file's keys where they belong, its check where it was.
    sh = tmp_path / "sh" / "20261221"
    sz = tmp_path / "sz" / "20261222"
    sh.mkdir(parents=True)
    sz.mkdir(parents=True)
    a = tickgen(sh / "600000.L2D", count=3, seed=1)
    b = sh / "600001.L2D"
    b.write_bytes(tick_file([record(9, 1.25, 100)] * 3, count=5))
    c = tickgen(sz / "000001.L2D", count=2, seed=2, date="2026-12-22")

    def no_listing(*args, **kwargs):
        raise AssertionError("plain local paths were listed one by one")

    monkeypatch.setattr(_sources, "sources_of", no_listing)
    for threads in (1, 3):
        table = tickfile.read_many([a, os.fsencode(c), str(sh)], damaged="skip", threads=threads)
        assert table.files == [a, os.fsencode(c), str(a)]
        assert [row.file for row in table.checks] == [a, os.fsencode(c), str(a), str(b)]
        assert [row.status for row in table.checks] == ["ok", "ok", "ok", "truncated"]
        assert table.file.tolist() == [0] * 3 + [1] * 2 + [2] * 3
        assert table.exchanges == ["sh", "sz", "sh"]
        assert table.symbols == ["600000", "000001", "600000"]
        day, next_day = dt.date(2026, 12, 21), dt.date(2026, 12, 22)
        assert table.path_dates == [day, next_day, day]
        frame = table.to_arrow().select(["file", "exchange", "symbol", "path_date"]).to_pylist()
        assert [tuple(row.values()) for row in frame[2:6]] == [
            (str(a), "sh", "600000", day),
            (str(c), "sz", "000001", next_day),
            (str(c), "sz", "000001", next_day),
            (str(a), "sh", "600000", day),
        ]
