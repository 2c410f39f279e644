"""Reads tickcat's CSV with Python's csv module and compares every field with
the records of the tick files themselves, decoded here with struct.

Usage: check_csv.py [--utc-offset=HOURS | --timezone=ZONE] CSV [FIELD TICKFILE]...
where FIELD is the file column's value for the rows of TICKFILE, and HOURS the
offset tickcat was given, or ZONE (default Asia/Shanghai) its zone, read here
by zoneinfo (a wall time the clock showed twice the earlier, one it skipped
moved on by the gap: fold=0). Exits 0 when every row matches, 1 otherwise.
"""

import csv
import datetime
import math
import struct
import sys
import zoneinfo


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack_from("<i", data, 680)[0]
    present = (len(data) - 684) // 20
    for n in range(min(max(count, 0), present)):
        time, price_bits, volume = struct.unpack_from("<iIi", data, 684 + 20 * n)
        yield n + 1, time, price_bits, volume


def suffix(minutes):
    """The offset as +HH:MM or -HH:MM."""
    sign = "-" if minutes < 0 else "+"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def zone_suffix(offset):
    """A timedelta offset as +HH:MM, or +HH:MM:SS where it has seconds."""
    seconds = round(offset.total_seconds())
    text = suffix(int(seconds / 60))
    return text + (f":{abs(seconds) % 60:02d}" if seconds % 60 else "")


def main():
    args = sys.argv[1:]
    minutes = None
    zone = zoneinfo.ZoneInfo("Asia/Shanghai")
    if args and args[0].startswith("--utc-offset="):
        minutes = round(float(args.pop(0).split("=", 1)[1]) * 60)
    elif args and args[0].startswith("--timezone="):
        zone = zoneinfo.ZoneInfo(args.pop(0).split("=", 1)[1])
    csv_path, pairs = args[0], args[1:]
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, strict=True))
    assert rows[0] == ["file", "ordinal", "time", "timestamp", "price", "volume"], rows[0]
    expected = []
    for field, tick_path in zip(pairs[::2], pairs[1::2]):
        expected += [(field, *r) for r in records(tick_path)]
    assert len(rows) - 1 == len(expected), (len(rows) - 1, len(expected))
    epoch = datetime.datetime(1970, 1, 1)
    utc_epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    for row, (field, ordinal, time, price_bits, volume) in zip(rows[1:], expected):
        assert len(row) == 6, row
        assert row[0] == field, (row, field)
        assert int(row[1]) == ordinal, row
        assert int(row[2]) == time, row
        # The stored time is the wall clock read as UTC; the instant is that
        # clock less its offset.
        when = epoch + datetime.timedelta(seconds=time)
        instant = datetime.datetime.fromisoformat(row[3])
        if minutes is not None:
            wall = when.strftime("%Y-%m-%d %H:%M:%S").rjust(19, "0")
            assert row[3] == wall + suffix(minutes), row
            assert instant - utc_epoch == datetime.timedelta(seconds=time - 60 * minutes), row
        else:
            utc = when.replace(tzinfo=zone, fold=0).astimezone(datetime.timezone.utc)
            shown = utc.astimezone(zone)
            text = shown.strftime("%Y-%m-%d %H:%M:%S").rjust(19, "0")
            assert row[3] == text + zone_suffix(shown.utcoffset()), (row, text)
            assert instant == utc, row
        price = struct.unpack("<f", struct.pack("<I", price_bits))[0]
        read = float(row[4])
        if math.isnan(price):
            assert row[4] == "nan", row
        else:
            assert struct.unpack("<I", struct.pack("<f", read))[0] == price_bits, row
        assert int(row[5]) == volume, row
    print(f"{len(expected)} rows match")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        print("mismatch:", failure, file=sys.stderr)
        sys.exit(1)
