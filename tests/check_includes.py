"""Checks that every room includes by its room's name, and only from itself
or from rooms below it: tickfile < tickio < texts < dump, columns, arrow_c, chart <
tickcat, tickgen, the binding. Usage: check_includes.py SOURCE_DIR"""

import re
import sys
from pathlib import Path

LEVELS = {
    "tickfile": 0,
    "tickio": 1,
    "texts": 2,
    "dump": 3,
    "columns": 3,
    "arrow_c": 3,
    "chart": 3,
    "tickcat": 4,
    "tickgen": 4,
    "binding": 4,
}
# Where each room's headers are named from.
ROOTS = {room: "src" for room in LEVELS} | {"tickcat": "tools", "tickgen": "tools"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"', re.MULTILINE)


def rooms_files(source: Path):
    for room in LEVELS:
        folder = source / ROOTS[room] / room
        for path in sorted(folder.rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield room, path
    yield "binding", source / "python/tickfile/_tickfile.cpp"


def problems(source: Path):
    for room, path in rooms_files(source):
        shown = path.relative_to(source)
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            other = included.split("/")[0]
            if "/" not in included or other not in LEVELS or other == "binding":
                yield f"{shown}: {included} names no room"
            elif not (source / ROOTS[other] / included).is_file():
                yield f"{shown}: {included} is not in {ROOTS[other]}/"
            elif other != room and LEVELS[other] >= LEVELS[room]:
                yield f"{shown}: {room} may not include {included}, of a room not below it"


def main():
    source = Path(sys.argv[1])
    # A room moved or renamed must be named here anew, not go unchecked.
    found = [
        f"no room {room} in {ROOTS[room]}/"
        for room in LEVELS
        if room != "binding" and not (source / ROOTS[room] / room).is_dir()
    ]
    found += problems(source)
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
