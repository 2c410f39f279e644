"""Type hints for the extension module that reads tick files into columns."""

from collections.abc import Sequence
from typing import Any

import numpy as np

class ClockZone:
    def __init__(self, name: str, initial: int, changes: list[tuple[int, int]]) -> None: ...
    @property
    def name(self) -> str: ...
    def wall_offset(self, wall: int) -> int: ...

class Outcome:
    """How reading one file ended, and its check's values."""

    status: str
    size: int | None
    tick_total: int | None
    record_count: int | None
    records_present: int | None
    first_time: int | None
    last_time: int | None
    time_backwards: int | None
    non_finite_prices: int | None
    trailing_bytes: int | None
    records_past_count: int | None
    failure: str
    error: int
    message: bytes

class Outcomes:
    """The outcomes of a read of many files, one a path."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Outcome: ...

class ArrowTable:
    def schema(self) -> object: ...
    def stream(self) -> object: ...

class PathRule:
    """How paths name stocks and days: the default rule, or a layout."""

    def __init__(self, layout: str, exchanges: Sequence[tuple[bytes, str]]) -> None: ...
    @property
    def layout(self) -> str: ...
    def keys(
        self, paths: Sequence[bytes]
    ) -> list[tuple[str, str | None, str, int | None] | None]: ...
    def stock_folders(self, path: bytes) -> str: ...
    def mismatch(self, path: bytes) -> str: ...

def read_file(
    path: bytes, buffer: np.ndarray | None, utc_offset: int, start: int = 0
) -> tuple[Outcome, dict[str, np.ndarray] | None, ArrowTable | None]: ...

class Follower:
    def __init__(self, path: bytes, interval_ms: int, utc_offset: int) -> None: ...
    def look(
        self, reopen: bool
    ) -> tuple[
        str,
        bool,
        bool,
        int,
        list[tuple[int, dict[str, np.ndarray], ArrowTable]],
        tuple[int, int, int] | None,
    ]: ...
    def wait(self, timeout_ms: int) -> None: ...
    @property
    def notified(self) -> bool: ...

def read_files(
    paths: Sequence[bytes],
    buffers: Sequence[np.ndarray | None],
    errors: Sequence[int],
    threads: int,
    keep_damaged: bool,
    zone: ClockZone,
    rule: PathRule,
    sizes: Sequence[int] = ...,
    row_limit: int = ...,
    slice: tuple[int, int, int | None] | None = ...,
    digest: bool = ...,
) -> tuple[Any, ...]: ...
def read_local(
    givens: list[Any],
    threads: int,
    keep_damaged: bool,
    zone: ClockZone,
    rule: PathRule,
    folders: bool,
) -> tuple[Any, tuple[Any, ...]] | None: ...
def record_slices(size: int, bytes: int) -> list[tuple[int, int]]: ...
def check_files(
    paths: Sequence[bytes],
    buffers: Sequence[np.ndarray | None],
    errors: Sequence[int],
    threads: int,
    utc_offset: int,
    rule: PathRule,
) -> tuple[list[Outcome], ArrowTable, list[str]]: ...
def shown_name(path: bytes) -> str: ...
def name_text(path: bytes) -> str: ...
def file_statuses(paths: list[bytes], threads: int) -> list[tuple[int, int, int, int, int]]: ...
def chart_svg(
    names: Sequence[bytes],
    statuses: Sequence[str],
    sizes: Sequence[int],
    counts: Sequence[int],
    time: np.ndarray,
    price: np.ndarray,
    volume: np.ndarray,
    file: np.ndarray | None,
    width: int,
    height: int,
    keep: bool,
    zone: ClockZone,
    rule: PathRule,
) -> str: ...

class ChartDrawing:
    def __init__(
        self,
        names: Sequence[bytes],
        width: int,
        height: int,
        keep: bool,
        zone: ClockZone,
        rule: PathRule,
    ) -> None: ...
    def walk(self, buffers: Sequence[np.ndarray | None], errors: Sequence[int]) -> list[int]: ...
    def svg(self) -> str | None: ...

def chart_columns(
    stock: str,
    time: np.ndarray,
    price: np.ndarray,
    volume: np.ndarray,
    width: int,
    height: int,
    keep: bool,
    zone: ClockZone,
) -> str: ...
def threads_for(threads: int, jobs: int) -> int: ...

__version__: str

def records_present(size: int) -> int: ...
def available_cores() -> int: ...
def files_under(top: bytes) -> list[bytes]: ...
def path_kinds(paths: Sequence[bytes], threads: int) -> list[tuple[bool, bool, int | None]]: ...
def is_url(path: bytes) -> bool: ...
def local_sources(givens: list[Any], type: type) -> list[Any]: ...
def tick_sources_under(top: bytes, type: type) -> list[Any]: ...
