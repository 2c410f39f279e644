"""tickcat --format=svg run for real: the document parsed as XML, and rendered
by rsvg-convert, whose PNG is read back here pixel by pixel.

Usage: check_svg.py TICKCAT TICKGEN EVERY_POINT [unittest arguments]
EVERY_POINT is the helper that draws the same chart with a line through every
record. Without rsvg-convert the rendering cases are skipped, unless
TICKDUMP_REQUIRE_RENDERER is set.
"""

import datetime
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
RENDERER = shutil.which("rsvg-convert")
LINE = (0x1F, 0x5F, 0xA8)  # the price line's colour
# The fills of the bands of the two kinds of break.
BREAK_WITHIN_DAY, NIGHT = "#ececec", "#d6d6d6"
HEADER_SIZE = 684
# The chart depends on neither, the messages on the locale: both set.
ENVIRONMENT = {**os.environ, "TZ": "EST5EDT,M3.2.0,M11.1.0", "LC_ALL": "C.UTF-8"}


def tick_file(records, record_count=None, tail=b""):
    """A tick file of (time, price, volume) records."""
    header = bytearray(HEADER_SIZE)
    count = len(records) if record_count is None else record_count
    struct.pack_into("<ii", header, 40, count, 0)
    struct.pack_into("<i", header, 680, count)
    body = b"".join(struct.pack("<ifi8x", t, p, v) for t, p, v in records)
    return bytes(header) + body + tail


def stored(text):
    """The stored time of a wall-clock text: the clock's fields counted as if
    they were UTC, as tick files count the exchange's clock."""
    moment = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
    return int(moment.replace(tzinfo=datetime.timezone.utc).timestamp())


def read_png(path):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        chunk = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else upper_left
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels : x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def line_coverage(pixel):
    """How much of a pixel on white the price line covers, 0 to 1, from its
    blue against its red: grey grid, frame and text have none of that."""
    r, _, b = pixel
    return max(0.0, min(1.0, (b - r) / (LINE[2] - LINE[0])))


def is_line(pixel):
    return line_coverage(pixel) >= 0.25


class ChartTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tickcat-svg-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def place(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tickcat(self, *args, stdin=None):
        run = subprocess.run(
            [TICKCAT, "--format=svg", *args],
            input=stdin,
            capture_output=True,
            timeout=300,
            env=ENVIRONMENT,
        )
        return run.returncode, run.stdout, run.stderr

    def parse(self, svg, width=1200, height=600):
        """The document, checked for what it claims to be."""
        self.assertTrue(svg.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n'))
        root = ET.fromstring(svg)
        self.assertEqual(root.tag, SVG + "svg")
        self.assertEqual(root.get("version"), "1.1")
        self.assertEqual((root.get("width"), root.get("height")), (str(width), str(height)))
        self.assertEqual(root.get("viewBox"), f"0 0 {width} {height}")
        for element in root.iter():
            self.assertNotIn(
                element.tag, (SVG + "script", SVG + "image", SVG + "use", SVG + "foreignObject")
            )
            for name in element.attrib:
                self.assertNotIn("href", name)
        return root

    def texts(self, root):
        return ["".join(t.itertext()) for t in root.iter(SVG + "text")]

    def render(self, svg, name):
        if RENDERER is None:
            if os.environ.get("TICKDUMP_REQUIRE_RENDERER"):
                self.fail("rsvg-convert is not installed")
            self.skipTest("rsvg-convert is not installed (apt-get install librsvg2-bin)")
        svg_path = self.place(name + ".svg", svg)
        png_path = os.path.join(self.folder, name + ".png")
        subprocess.run(
            [RENDERER, "--format=png", "-o", png_path, svg_path], check=True, timeout=600
        )
        return read_png(png_path)

    def price_band(self, root):
        """x, y, width and height of the price band's frame."""
        for rect in root.iter(SVG + "rect"):
            if rect.get("fill") == "none":
                return tuple(float(rect.get(k)) for k in ("x", "y", "width", "height"))
        self.fail("no price band")

    def time_to_x(self, root, day):
        """The x of a time, from the axis labels (HH:MM) of one day."""
        ticks = []
        for t in root.iter(SVG + "text"):
            label = "".join(t.itertext())
            if len(label) == 5 and label[2] == ":":
                ticks.append((stored(f"{day} {label}:00"), float(t.get("x"))))
        self.assertGreaterEqual(len(ticks), 2)
        (t1, x1), (t2, x2) = ticks[0], ticks[-1]
        return lambda time: x1 + (time - t1) * (x2 - x1) / (t2 - t1)

    def test_documents_are_well_formed_at_every_size(self):
        day = subprocess.run(
            [TICKGEN, "--count", "4000", "--seed", "7", os.path.join(self.folder, "day.L2D")],
            check=True,
        )
        path = os.path.join(self.folder, "day.L2D")
        for size in (None, (200, 200), (1234, 567), (10000, 10000)):
            args = [] if size is None else [f"--size={size[0]}x{size[1]}"]
            status, svg, err = self.tickcat(*args, path)
            self.assertEqual((status, err), (0, b""))
            root = self.parse(svg, *(size or (1200, 600)))
            self.assertEqual(root.find(SVG + "title").text, "day, 2026-12-21: 4000 records")
            # At 200 px the title, 232 px at 8 a character, is broken after its colon.
            heading = (
                ["day, 2026-12-21:", "4000 records"]
                if size == (200, 200)
                else ["day, 2026-12-21: 4000 records"]
            )
            self.assertEqual(self.texts(root)[: len(heading)], heading)
            self.assertIn("exchange time +08:00", self.texts(root)[1:])
            self.assertLess(len(svg), 1_000_000)
        with open(path, "rb") as f:
            status, svg, _ = self.tickcat("-", stdin=f.read())
        self.assertEqual(status, 0)
        self.assertEqual(self.texts(self.parse(svg))[0], "standard input, 2026-12-21: 4000 records")
        self.assertIsNotNone(day)

    def test_a_name_of_any_bytes_gives_a_well_formed_document(self):
        # Named as UTF-8 by the name rule (\xNN for bytes that are not), then
        # mended for XML: C2 85, U+0085, is a C1 control.
        name = b"a&<b>\"'\xff\xc0\x01\xc2\x85.L2D"
        path = os.path.join(os.fsencode(self.folder), name)
        with open(path, "wb") as f:
            f.write(tick_file([(stored("2026-12-21 09:30:00"), 1.0, 100)]))
        status, svg, _ = self.tickcat(path)
        self.assertEqual(status, 0)
        root = self.parse(svg)
        self.assertEqual(
            "a&<b>\"'\\xff\\xc0\ufffd\ufffd\ufffd, 2026-12-21: 1 record", self.texts(root)[0]
        )

    def test_the_extremes_touch_the_band_and_a_gap_breaks_the_line(self):
        # Trades every 5 s from 09:30 to 10:30 and from 12:30 to 13:30, with
        # two hours of none between; the highest and lowest prices are single
        # records inside the trading.
        rng = random.Random(3)
        records, price = [], 10.0
        for start, end in (("09:30:00", "10:30:00"), ("12:30:00", "13:30:00")):
            t = stored("2026-12-21 " + start)
            while t <= stored("2026-12-21 " + end):
                price = min(10.9, max(9.1, price + rng.choice((-0.01, 0, 0.01))))
                records.append((t, price, 100 * rng.randint(1, 20)))
                t += 5
        high_at, low_at = stored("2026-12-21 10:05:00"), stored("2026-12-21 13:10:00")
        records = [
            (t, 11.5 if t == high_at else 8.5 if t == low_at else p, v) for t, p, v in records
        ]
        path = self.place("gap.L2D", tick_file(records))
        for gaps in ("keep", "collapse"):
            with self.subTest(gaps):
                status, svg, _ = self.tickcat(f"--gaps={gaps}", path)
                self.assertEqual(status, 0)
                root = self.parse(svg)
                width, height, rows = self.render(svg, "gap-" + gaps)
                self.assertEqual((width, height), (1200, 600))
                coloured = sum(1 for row in rows for p in row if p != (255, 255, 255))
                self.assertGreater(coloured, 10000, "blank picture")
                left, top, band_width, band_height = self.price_band(root)

                def line_rows(x, top=top, band_height=band_height, rows=rows):
                    return [
                        y
                        for y in range(int(top) - 3, int(top + band_height) + 4)
                        for dx in (-1, 0, 1)
                        if is_line(rows[y][x + dx])
                    ]

                if gaps == "keep":
                    x_of = self.time_to_x(root, "2026-12-21")
                    high_x, low_x = round(x_of(high_at)), round(x_of(low_at))
                    # Nothing of the line in the gap, and the line on either side.
                    empty = [
                        round(x_of(stored("2026-12-21 10:00:00") + minute * 60))
                        for minute in range(35, 145, 5)
                    ]
                    drawn = [
                        round(x_of(stored("2026-12-21 " + moment)))
                        for moment in ("10:29:00", "12:31:00")
                    ]
                else:
                    # The gap a thin band between the two hours of trading,
                    # which fill the plot on either side of it.
                    ((start, end),) = self.gap_bands(root, BREAK_WITHIN_DAY)
                    self.assertEqual(end - start, 6)
                    self.assertAlmostEqual((start + end) / 2, left + band_width / 2, delta=2)
                    high_x = round(left + (start - left) * (high_at - records[0][0]) / 3600)
                    low_x = round(
                        end
                        + (left + band_width - end)
                        * (low_at - stored("2026-12-21 12:30:00"))
                        / 3600
                    )
                    empty = list(range(start + 1, end - 1))
                    drawn = [start - 2, end + 1, round(left) + 1, round(left + band_width) - 2]
                at_high, at_low = line_rows(high_x), line_rows(low_x)
                self.assertTrue(at_high and at_low)
                self.assertLessEqual(abs(min(at_high) - top), 1.0, (min(at_high), top))
                self.assertLessEqual(
                    abs(max(at_low) - (top + band_height)), 1.0, (max(at_low), top + band_height)
                )
                for x in empty:
                    self.assertEqual(line_rows(x), [], f"line at x = {x}")
                for x in drawn:
                    self.assertNotEqual(line_rows(x), [], f"no line at x = {x}")

    def gap_bands(self, root, *kinds):
        """The [start, end) pixel columns of each break's band, of the kinds
        given (by their fills; by default both), in order."""
        bands = []
        for path in root.iter(SVG + "path"):
            if path.get("fill") in (kinds or (BREAK_WITHIN_DAY, NIGHT)):
                for x, w in re.findall(r"M(\d+) [\d.]+h(\d+)", path.get("d")):
                    bands.append((int(x), int(x) + int(w)))
        return sorted(bands)

    def line(self, root):
        """The price line: its paths as lists of (x, y), and its dots."""
        paths = []
        for path in root.iter(SVG + "path"):
            if path.get("stroke") == "#1f5fa8":
                paths.append(
                    [
                        (float(x), float(y))
                        for x, y in re.findall(r"[ML](-?[\d.]+) (-?[\d.]+)", path.get("d"))
                    ]
                )
        dots = [(float(c.get("cx")), float(c.get("cy"))) for c in root.iter(SVG + "circle")]
        return paths, dots

    def assert_same_pictures(self, path, name, gaps, every_at_least):
        status, svg, _ = self.tickcat(f"--gaps={gaps}", path)
        self.assertEqual(status, 0)
        keep = ["--gaps=keep"] if gaps == "keep" else []
        every = subprocess.run(
            [EVERY_POINT, *keep, "1200x600", path], check=True, capture_output=True, timeout=300
        ).stdout
        self.assertLess(len(svg), 400_000)
        self.assertGreater(len(every), every_at_least)
        bands = self.gap_bands(self.parse(svg))
        self.assertEqual(self.gap_bands(self.parse(every)), bands)
        name += "-" + gaps
        _, _, m4 = self.render(svg, name + "-m4")
        _, _, full = self.render(every, name + "-every")

        # Antialiasing shades the pixels at the line's edges by how much of
        # each the line covers, which differs where the two lines take other
        # paths inside one pixel column. Beyond that nothing may differ: in
        # every pixel column the rows one line covers by half or more the
        # other covers by a quarter or more, to within one row; no pixel is
        # blank in one picture and drawn (60% or more of the line's colour)
        # in the other; and at most 1% of pixels differ at all.
        def ink(pixel):
            return max(255 - channel for channel in pixel)

        differing = blank_against_drawn = 0
        for row_m4, row_full in zip(m4, full):
            for a, b in zip(row_m4, row_full):
                if a != b:
                    differing += 1
                    if min(ink(a), ink(b)) <= 24 and max(ink(a), ink(b)) >= 160:
                        blank_against_drawn += 1
        _, top, _, height = self.price_band(self.parse(svg))
        band = range(int(top) - 3, int(top + height) + 4)

        def reach(picture, x, least):
            return [y for y in band if line_coverage(picture[y][x]) >= least]

        worst_reach = 0
        for x in range(len(m4[0])):
            # Where one line covers half a pixel or more, the other covers a
            # quarter of it at least, give or take a row.
            for one, other in ((m4, full), (full, m4)):
                mostly, faint = reach(one, x, 0.5), reach(other, x, 0.25)
                if not mostly:
                    continue
                self.assertTrue(faint, f"column {x}")
                worst_reach = max(worst_reach, faint[0] - mostly[0], mostly[-1] - faint[-1])
        print(
            f"{name}: {differing} pixels differ, {blank_against_drawn} blank against drawn, "
            f"line reach off by {worst_reach} at most",
            file=sys.stderr,
        )
        self.assertLessEqual(worst_reach, 1)
        self.assertEqual(blank_against_drawn, 0)
        self.assertLessEqual(differing, len(m4) * len(m4[0]) // 100)
        return len(bands)

    def test_the_aggregation_draws_what_every_point_draws(self):
        # A year of trading days, about 4100 records a day; and five days,
        # whose nights and lunch breaks collapse into gaps of their own.
        days = os.path.join(self.folder, "days.L2D")
        subprocess.run([TICKGEN, "--count", "1000000", "--seed", "5", days], check=True)
        week = os.path.join(self.folder, "week.L2D")
        subprocess.run([TICKGEN, "--count", "20000", "--seed", "7", week], check=True)
        # One session of five hours holding a million trades, several a second.
        rng = random.Random(11)
        t, price, records = stored("2026-12-21 09:30:00"), 20.0, []
        for _ in range(1_000_000):
            t += rng.random() < 0.05
            price = max(1.0, price + rng.choice((-0.01, 0.0, 0.0, 0.01)))
            records.append((t, price, 100))
        dense = self.place("dense.L2D", tick_file(records))
        for gaps in ("collapse", "keep"):
            self.assert_same_pictures(days, "days", gaps, 5_000_000)
            week_gaps = self.assert_same_pictures(week, "week", gaps, 200_000)
            # Four nights and five lunch breaks, either way.
            self.assertEqual(week_gaps, 9)
            self.assert_same_pictures(dense, "dense", gaps, 5_000_000)

    def test_what_is_wrong_is_counted_in_the_note(self):
        t0 = stored("2026-12-21 09:30:00")
        records = [(t0 + 10 * n, 10.0 + n / 100, 100) for n in range(15)]
        records[2] = (records[2][0], math.nan, 100)
        records[3] = (records[3][0], -math.nan, 100)
        records[4] = (records[4][0], math.inf, 100)
        records[5] = (-5, 10.0, 100)  # also earlier than the record before
        records[6] = (-1, 10.0, 100)
        records[7] = (-100, 10.0, 100)  # earlier again
        records[11] = (t0, 10.0, 100)  # back to the start
        path = self.place("wrong.L2D", tick_file(records, record_count=20, tail=b"\x01" * 19))
        status, svg, err = self.tickcat(path)
        self.assertEqual(status, 2)
        self.assertIn(path.encode(), err)
        self.assertEqual(err.count(b"\n"), 1)
        texts = self.texts(self.parse(svg))
        self.assertEqual("wrong, 2026-12-21: 15 records", texts[0])
        self.assertIn(
            "left out of the line and the bars: 3 records with a price not finite, "
            "3 records with a time before 1970",
            texts,
        )
        self.assertIn("3 records have a time earlier than the record before", texts)
        self.assertIn("damaged: the header counts 20 records, the file holds 15", texts)

    def test_price_labels_are_short_and_never_a_negative_zero(self):
        # Prices from 0 up, across 0, near the largest float either side,
        # and subnormal: every label fits the margin left of the plot (at
        # most 7 px a character of the 11 px font), and reads as its tick.
        t0 = stored("2026-12-21 09:30:00")
        big = 3.4028234663852886e38
        cases = {
            "zero": [0.0, 0.5, 1.0],
            "across": [-0.3, 0.0, 0.25],
            "largest": [-big, 0.0, big],
            "near-largest": [0.9 * big, big],
            "subnormal": [0.0, 1e-45, 4e-45],
            "one-huge": [-big],
        }
        for name, prices in cases.items():
            with self.subTest(name):
                records = [(t0 + 60 * i, p, 100) for i, p in enumerate(prices)]
                status, svg, _ = self.tickcat(self.place(name + ".L2D", tick_file(records)))
                self.assertEqual(status, 0)
                labels = [
                    t for t in self.parse(svg).iter(SVG + "text") if t.get("text-anchor") == "end"
                ]
                self.assertGreaterEqual(len(labels), 3)  # prices, and the volume's two
                for label in labels:
                    text = "".join(label.itertext())
                    self.assertLessEqual(len(text), 9, text)
                    self.assertGreaterEqual(float(label.get("x")) - 7 * len(text), 0, text)
                    self.assertFalse(text.startswith("-") and float(text) == 0, text)
                    float(text)  # a number, not a fragment

    def test_what_the_line_draws_of_few_records(self):
        # Rows: records; the paths' point counts and the dots the line has;
        # the end of the title, where given.
        t = stored("2026-12-21 09:30:00")
        cases = [
            (
                "latest, not last",
                [(t + 100, 1.0, 1), (t, 2.0, 1)],
                [2],
                0,
                "few, 2026-12-21: 2 records",
            ),
            (
                "at time 0",
                [(0, 1.0, 1)],
                [],
                1,
                "few, 1970-01-01: 1 record",
            ),
            ("one record", [(t, 1.0, 1)], [], 1, None),
            # No break at a gap under two columns (783 s each); one at ten days.
            (
                "a gap under two columns",
                [(t, 1.0, 1), (t + 1000, 2.0, 1), (t + 864000, 3.0, 1)],
                [2],
                1,
                None,
            ),
        ]
        for name, records, paths, dots, title in cases:
            for gaps in ("collapse", "keep"):
                with self.subTest(name, gaps=gaps):
                    status, svg, _ = self.tickcat(
                        f"--gaps={gaps}", self.place("few.L2D", tick_file(records))
                    )
                    self.assertEqual(status, 0)
                    root = self.parse(svg)
                    texts = self.texts(root)
                    line_paths, line_dots = self.line(root)
                    self.assertEqual([len(p) for p in line_paths], paths)
                    self.assertEqual(len(line_dots), dots)
                    self.assertEqual(len(texts[0].split("\n")), 1)
                    self.assertFalse([n for n in texts if "before 1970" in n or "left out" in n])
                    if title:
                        self.assertTrue(texts[0].endswith(title), texts[0])

    def test_records_at_one_time_run_up_their_column(self):
        # Two records at T+2000 draw a vertical inside their column, then the
        # line goes on to T+2002 in the next; T alone is a dot.
        t = stored("2026-12-21 09:30:00")
        records = [(t, 10.0, 1), (t + 2000, 10.0, 1), (t + 2000, 12.0, 1), (t + 2002, 12.0, 1)]
        for gaps in ("collapse", "keep"):
            with self.subTest(gaps):
                status, svg, _ = self.tickcat(
                    f"--gaps={gaps}", self.place("run.L2D", tick_file(records))
                )
                self.assertEqual(status, 0)
                (path,), dots = self.line(self.parse(svg))
                self.assertEqual(len(dots), 1)
                self.assertEqual(len(path), 3)
                (x1, y1), (x2, y2), (x3, y3) = path
                self.assertEqual(x1, x2)
                self.assertGreater(y1, y2)  # up from 10 to 12
                self.assertGreater(x3, x2)
                self.assertEqual(y3, y2)

    def test_paths_of_a_long_line_join(self):
        # 40 000 records a second apart at 10000x600: about four points in
        # each of 9904 columns, drawn in paths of 10 000 points at most, each
        # after the first starting where the one before ends.
        rng = random.Random(2)
        t, price, records = stored("2026-12-21 09:30:00"), 10.0, []
        for i in range(40_000):
            price += rng.choice((-0.01, 0.01))
            records.append((t + i, price, 100))
        path = self.place("long.L2D", tick_file(records))
        for gaps in ("collapse", "keep"):
            with self.subTest(gaps):
                status, svg, _ = self.tickcat(f"--gaps={gaps}", "--size=10000x600", path)
                self.assertEqual(status, 0)
                paths, dots = self.line(self.parse(svg, 10000, 600))
                self.assertEqual(dots, [])
                self.assertGreaterEqual(len(paths), 3)
                self.assertGreater(sum(len(p) for p in paths), 25_000)
                for before, after in zip(paths, paths[1:]):
                    self.assertEqual(after[0], before[-1])
                    self.assertLessEqual(len(before), 10_001)

    def test_a_directory_as_standard_input_is_unreadable(self):
        fd = os.open("/", os.O_RDONLY)
        try:
            run = subprocess.run(
                [TICKCAT, "--format=svg", "-"], stdin=fd, capture_output=True, timeout=60
            )
        finally:
            os.close(fd)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.count(b"\n"), 1)
        self.assertIn("no record to draw", self.texts(self.parse(run.stdout)))

    def test_several_days_fill_the_plot_with_their_trading(self):
        # Five trading days: the line fills the plot but for the gaps, each
        # day is named where it begins, and the times within it.
        path = os.path.join(self.folder, "week.L2D")
        subprocess.run([TICKGEN, "--count", "20000", "--seed", "7", path], check=True)
        status, svg, _ = self.tickcat(path)
        self.assertEqual(status, 0)
        root = self.parse(svg)
        left, _, band_width, _ = self.price_band(root)
        bands = self.gap_bands(root)
        self.assertEqual(len(bands), 9)
        paths, _ = self.line(root)
        xs = sorted(x for p in paths for x, _ in p)
        self.assertLess(xs[0] - left, 2)
        self.assertLess(left + band_width - xs[-1], 2)
        self.assertTrue(all(not (start <= x < end) for x in xs for start, end in bands))
        labels = [t for t in self.texts(root) if re.fullmatch(r"(\d\d-\d\d )?\d\d:\d\d", t)]
        self.assertEqual(
            [t for t in labels if "-" in t],
            ["12-21 09:30", "12-22 09:30", "12-23 09:30", "12-24 09:30", "12-25 09:30"],
        )
        self.assertIn("13:00", labels)
        self.assertEqual(self.texts(root)[0], "week, 2026-12-21 \u2013 2026-12-25: 20000 records")
        # Over the wall clock, the same days leave most of the plot empty,
        # to the bands of the breaks.
        status, svg, _ = self.tickcat("--gaps=keep", path)
        root = self.parse(svg)
        self.assertEqual(len(self.gap_bands(root, NIGHT)), 4)
        self.assertEqual(len(self.gap_bands(root, BREAK_WITHIN_DAY)), 5)
        columns = {int(x) for p in self.line(root)[0] for x, _ in p}
        self.assertLess(len(columns), band_width / 3)

    def test_a_file_with_nothing_to_draw_says_so(self):
        nan = tick_file([(stored("2026-12-21 09:30:00"), math.nan, 1)] * 3)
        cases = [
            ("no-records.L2D", tick_file([]), 0, None),
            (
                "all-nan.L2D",
                nan,
                0,
                "left out of the line and the bars: 3 records with a price not finite",
            ),
            ("short.L2D", b"\0" * 100, 2, "damaged: 100 bytes, shorter than the 684-byte header"),
        ]
        for name, data, expected_status, note in cases:
            with self.subTest(name):
                status, svg, _ = self.tickcat(self.place(name, data))
                self.assertEqual(status, expected_status)
                texts = self.texts(self.parse(svg))
                self.assertIn("no record to draw", texts)
                if note:
                    self.assertIn(note, texts)


def decoded(path):
    """The (time, price, volume) records a file's header counts, by struct."""
    with open(path, "rb") as f:
        data = f.read()
    (count,) = struct.unpack_from("<i", data, 680)
    count = max(0, min(count, (len(data) - HEADER_SIZE) // 20))
    return [struct.unpack_from("<ifi", data, HEADER_SIZE + 20 * i) for i in range(count)]


def clock(time, fields=slice(0, 19)):
    """A stored time as the clock's text, its fields read as UTC."""
    moment = datetime.datetime.fromtimestamp(time, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S")[fields]


# What a bar may sum, as the axis names it, in seconds.
UNITS = {"s": 1, "min": 60, "h": 3600, "day": 86400, "days": 86400}
NICE = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200} | {
    86400 * d for d in (1, 2, 5, 10, 20, 50, 100)
}


class AnalystChartTest(unittest.TestCase):
    """What the chart tells about one stock over its files: the title, each
    day's open, the two kinds of break, and the volume per interval."""

    setUp, tearDown, place = ChartTest.setUp, ChartTest.tearDown, ChartTest.place
    parse, texts, render = ChartTest.parse, ChartTest.texts, ChartTest.render
    price_band, gap_bands = ChartTest.price_band, ChartTest.gap_bands

    def tickcat_in(self, *args):
        """tickcat run in the test's folder, on paths relative to it."""
        run = subprocess.run(
            [TICKCAT, "--format=svg", *args],
            capture_output=True,
            timeout=300,
            env=ENVIRONMENT,
            cwd=self.folder,
        )
        return run.returncode, run.stdout, run.stderr

    def sample(self, name, count=3000, seed=7, date="2026-12-21"):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(
            [TICKGEN, "--count", str(count), "--seed", str(seed), "--date", date, path],
            check=True,
            capture_output=True,
        )
        return name

    def week(self):
        """Five daily files of one stock, Monday to Friday, in a folder per day."""
        return [
            self.sample(f"sh/202612{day}/600634.L2D", seed=day, date=f"2026-12-{day}")
            for day in range(21, 26)
        ]

    def records_of(self, names):
        return [r for name in names for r in decoded(os.path.join(self.folder, name))]

    def bars(self, root):
        """The interval a bar sums, in seconds, and each bar's sum by its
        start: the caption and the bars' titles must agree."""
        (caption,) = [t for t in self.texts(root) if t.startswith("volume per ")]
        amount, _, unit = caption[len("volume per ") :].rpartition(" ")
        seconds = int(amount or 1) * UNITS[unit]
        sums, pieces = {}, []
        for rect in root.iter(SVG + "rect"):
            title = rect.find(SVG + "title")
            if title is None:
                continue
            found = re.fullmatch(r"(\d+) (s|min|h|days?) from (.{19}): volume (-?\d+)", title.text)
            self.assertIsNotNone(found, title.text)
            self.assertEqual(int(found[1]) * UNITS[found[2]], seconds, title.text)
            start, volume = stored(found[3]), int(found[4])
            self.assertEqual(sums.setdefault(start, volume), volume, title.text)
            pieces.append((start, float(rect.get("width")), float(rect.get("height"))))
        return seconds, sums, pieces

    def test_the_title_names_the_stock_and_its_dates(self):
        day = self.sample("sh/20261221/600634.L2D")
        cases = [
            ("one day", [day], [], "sh 600634, 2026-12-21: 3000 records"),
            ("no exchange", [self.sample("600634.L2D")], [], "600634, 2026-12-21: 3000 records"),
            (
                "in capitals",
                [self.sample("SZ/000001.L2D")],
                [],
                "sz 000001, 2026-12-21: 3000 records",
            ),
            (
                "a week",
                self.week(),
                [],
                "sh 600634, 2026-12-21 \u2013 2026-12-25: 5 files, 15000 records",
            ),
            ("another clock", [day], ["--utc-offset=5.5"], "sh 600634, 2026-12-21: 3000 records"),
        ]
        for name, files, options, title in cases:
            with self.subTest(name):
                status, svg, err = self.tickcat_in(*options, *files)
                self.assertEqual((status, err), (0, b""))
                root = self.parse(svg)
                self.assertEqual(root.find(SVG + "title").text, title)
                self.assertEqual(self.texts(root)[0], title)
                offset = "+05:30" if options else "+08:00"
                self.assertIn(f"exchange time {offset}", self.texts(root))

    def test_each_day_opens_with_its_date_and_first_trade(self):
        files = self.week()
        opens = [clock(decoded(os.path.join(self.folder, f))[0][0], slice(5, 16)) for f in files]
        self.assertEqual(opens[0], "12-21 09:30")
        for gaps in ("collapse", "keep"):
            with self.subTest(gaps):
                status, svg, _ = self.tickcat_in(f"--gaps={gaps}", *files)
                self.assertEqual(status, 0)
                texts = self.texts(self.parse(svg))
                labels = [t for t in texts if re.fullmatch(r"\d\d-\d\d \d\d:\d\d", t)]
                self.assertEqual(labels, opens)

    def test_breaks_within_a_day_and_nights_are_told_apart(self):
        day = self.sample("sh/20261221/600634.L2D", count=4000)
        # Trades a minute apart from 09:30, with a pause of 20 minutes in the
        # morning and one over midnight into the next day.
        t = stored("2026-12-21 09:30:00")
        times = [t + 60 * i for i in range(30)]
        times += [times[-1] + 1200 + 60 * i for i in range(30)]
        times += [stored("2026-12-21 23:50:00") + 60 * i for i in range(5)]
        times += [stored("2026-12-22 00:20:00") + 60 * i for i in range(30)]
        self.place("made.L2D", tick_file([(t, 10.0 + (t % 7) / 100, 100) for t in times]))
        cases = [("a day", [day]), ("a week", self.week()), ("made", ["made.L2D"])]
        for name, files in cases:
            # Breaks counted here: longer than 30 minutes in the sample days,
            # 10 in the one made, and nights where the date changes.
            records = sorted(self.records_of(files))
            least = 600 if name == "made" else 1800
            within = nights = 0
            for (before, _, _), (after, _, _) in zip(records, records[1:]):
                if after - before > least:
                    if before // 86400 == after // 86400:
                        within += 1
                    else:
                        nights += 1
            self.assertGreater(within, 0)
            for gaps in ("collapse", "keep"):
                with self.subTest(name, gaps=gaps):
                    status, svg, _ = self.tickcat_in(f"--gaps={gaps}", *files)
                    self.assertEqual(status, 0)
                    root = self.parse(svg)
                    light = self.gap_bands(root, BREAK_WITHIN_DAY)
                    dark = self.gap_bands(root, NIGHT)
                    self.assertEqual((len(light), len(dark)), (within, nights))
                    separators = [
                        x
                        for path in root.iter(SVG + "path")
                        if path.get("stroke") == "#8c8c8c"
                        for x, height in re.findall(r"M([\d.]+) [\d.]+v([\d.]+)", path.get("d"))
                        if float(height) > 20
                    ]
                    self.assertEqual(len(separators), nights)
                    for x, (start, end) in zip(sorted(map(float, separators)), dark):
                        self.assertTrue(start <= x <= end, (x, start, end))
                    legend = {"break within a day", "night (date changes)"} & set(self.texts(root))
                    expected = {"break within a day"} | (
                        {"night (date changes)"} if nights else set()
                    )
                    self.assertEqual(legend, expected)
                    if name == "a week" and RENDERER is not None:
                        _, _, rows = self.render(svg, f"breaks-{gaps}")
                        _, top, _, _ = self.price_band(root)
                        row = rows[int(top) + 3]
                        self.assertGreater(sum(row[light[0][0] + 1]), sum(row[dark[0][0] + 1]) + 30)

    def test_volume_bars_sum_fixed_intervals_of_the_clock(self):
        # Trading from 09:30 to 10:30 and 10:40 to 11:30, a trade every 7 s.
        made = []
        for start, end in (("09:30:00", "10:30:00"), ("10:40:00", "11:30:00")):
            t = stored("2026-12-21 " + start)
            while t < stored("2026-12-21 " + end):
                made.append((t, 10.0, 100 + t % 13 * 100))
                t += 7
        self.place("made.L2D", tick_file(made))
        day = self.sample("day.L2D", count=4000)
        week = self.week()
        cases = [("made", ["made.L2D"]), ("a day", [day]), ("a week", week)]
        for name, files in cases:
            records = self.records_of(files)
            for size in ("1200x600", "600x400", "10000x600"):
                found = {}
                for gaps in ("collapse", "keep"):
                    with self.subTest(name, size=size, gaps=gaps):
                        status, svg, _ = self.tickcat_in(f"--size={size}", f"--gaps={gaps}", *files)
                        self.assertEqual(status, 0)
                        root = self.parse(svg, *map(int, size.split("x")))
                        seconds, sums, pieces = self.bars(root)
                        self.assertIn(seconds, NICE)
                        expected = {}
                        for t, _, v in records:
                            expected[t // seconds * seconds] = (
                                expected.get(t // seconds * seconds, 0) + v
                            )
                        self.assertEqual(sums, expected)
                        # Bars two pixels wide or more, but for those a break cuts.
                        wide = sum(1 for _, width, _ in pieces if width >= 1.995)
                        self.assertGreaterEqual(wide, 0.9 * len(pieces))
                        # The largest sum at the top, half of it in the middle, 0.
                        labels = [
                            "".join(t.itertext())
                            for t in root.iter(SVG + "text")
                            if t.get("text-anchor") == "end"
                        ]
                        highest = max(sums.values())
                        self.assertEqual(labels[-3:], [str(highest), f"{highest / 2:.0f}", "0"])
                        found[gaps] = seconds, sums
                # The same interval gives the same sums either way; others
                # the same sums over the intervals that are whole numbers of both.
                (short, fine), (long, coarse) = sorted(found.values())
                common = math.lcm(short, long)
                regrouped = [{}, {}]
                for into, sums in zip(regrouped, (fine, coarse)):
                    for start, volume in sums.items():
                        into[start // common * common] = (
                            into.get(start // common * common, 0) + volume
                        )
                self.assertEqual(regrouped[0], regrouped[1])
                if name == "made":
                    self.assertEqual(short, long, size)

    def test_auctions_do_not_flatten_the_day(self):
        # Trades every 10 s of 100 to 1900 shares, and an opening auction at
        # 09:25 and a closing one at 15:00 of hundreds of times as many.
        made = [(stored("2026-12-21 09:25:00"), 10.0, 400000)]
        for start, end in (("09:30:00", "11:30:00"), ("13:00:00", "14:57:00")):
            t = stored("2026-12-21 " + start)
            while t < stored("2026-12-21 " + end):
                made.append((t, 10.0 + t % 5 / 100, 100 + t % 19 * 100))
                t += 10
        made.append((stored("2026-12-21 15:00:00"), 10.1, 900000))
        self.place("auctions.L2D", tick_file(made))
        for size in ("1200x600", "300x200"):
            with self.subTest(size=size):
                status, svg, err = self.tickcat_in(f"--size={size}", "auctions.L2D")
                self.assertEqual((status, err), (0, b""))
                root = self.parse(svg, *map(int, size.split("x")))
                seconds, sums, pieces = self.bars(root)
                expected = {}
                for t, _, v in made:
                    expected[t // seconds * seconds] = expected.get(t // seconds * seconds, 0) + v
                self.assertEqual(sums, expected)
                # The axis: the largest bar of those at most twelve times the
                # one at the 90th percentile (nearest rank) of all.
                positive = sorted(v for v in sums.values() if v > 0)
                typical = positive[math.ceil(0.9 * len(positive)) - 1]
                top = max(v for v in positive if v <= 12 * typical)
                clipped = {start for start, v in sums.items() if v > top}
                auctions = [
                    stored(f"2026-12-21 {at}") // seconds * seconds
                    for at in ("09:25:00", "15:00:00")
                ]
                self.assertEqual(clipped, set(auctions))
                labels = [
                    "".join(t.itertext())
                    for t in root.iter(SVG + "text")
                    if t.get("text-anchor") == "end"
                ]
                band = max(height for _, _, height in pieces)
                # Its top and 0, and its middle where the band has room (40 px).
                middle = [f"{top / 2:.0f}"] if band >= 40 else []
                expected_labels = [str(top), *middle, "0"]
                self.assertEqual(labels[-len(expected_labels) :], expected_labels)
                for start, _, height in pieces:
                    if start in clipped:
                        self.assertEqual(height, band)
                    else:
                        self.assertAlmostEqual(height, sums[start] / top * band, delta=0.006)
                self.assertIn("400000", self.texts(root))
                self.assertIn("900000", self.texts(root))

    def test_the_heading_fits_a_narrow_chart(self):
        # A week (both kinds of break in the legend) and a damaged day (a
        # note), drawn narrow: every heading line rendered clear of the
        # picture's right edge, the whole title still said.
        week = self.week()
        os.makedirs(os.path.join(self.folder, "sh/20261228"))
        damaged = self.place(
            "sh/20261228/600634.L2D", tick_file([(stored("2026-12-28 09:30:00"), 10.0, 100)] * 3, 9)
        )
        cases = [("a week", week, "5 files, 15000 records"), ("damaged", [damaged], "3 records")]
        for name, files, drawn in cases:
            for width, height in ((300, 260), (200, 260), (460, 260)):
                with self.subTest(name, width=width):
                    status, svg, _ = self.tickcat_in(f"--size={width}x{height}", *files)
                    self.assertIn(status, (0, 2))
                    root = self.parse(svg, width, height)
                    self.assertTrue(root.find(SVG + "title").text.endswith(drawn))
                    self.assertIn(drawn, " ".join(self.texts(root)))
                    _, top, _, _ = self.price_band(root)
                    _, _, rows = self.render(svg, f"narrow-{name}-{width}")
                    heading = rows[: int(top) - 2]
                    inked = [
                        x
                        for row in heading
                        for x, pixel in enumerate(row)
                        if sum(pixel[:3]) < 600  # text, not the background
                    ]
                    self.assertTrue(inked)
                    self.assertLess(max(inked), width - 3, "a heading line runs off the right edge")

    def test_files_of_two_stocks_are_refused(self):
        sh = self.sample("sh/20261221/600634.L2D")
        cases = [
            (
                "two exchanges",
                [sh, self.sample("sz/20261221/600634.L2D")],
                "sh 600634",
                "sz 600634",
            ),
            ("two symbols", [sh, self.sample("sh/20261222/600000.L2D")], "sh 600634", "sh 600000"),
            ("no exchange", [sh, self.sample("600634.L2D")], "sh 600634", "600634"),
            ("standard input", [sh, "-"], "sh 600634", "standard input"),
            ("missing files too", ["sh/x/1.L2D", "bj/x/1.L2D"], "sh 1", "bj 1"),
        ]
        for name, files, first, second in cases:
            with self.subTest(name):
                status, svg, err = self.tickcat_in(*files)
                self.assertEqual((status, svg), (64, b""))
                self.assertEqual(
                    err.decode().splitlines()[0],
                    f"tickcat: --format=svg: a chart draws one stock, not {first} ('{files[0]}')"
                    f" and {second} ('{files[-1]}')",
                )
        # One stock, whatever the case of its exchange's folder.
        status, _, err = self.tickcat_in(sh, self.sample("SH/20261222/600634.L2D"))
        self.assertEqual((status, err), (0, b""))

    def test_damaged_and_missing_files_among_several(self):
        files = self.week()
        with open(os.path.join(self.folder, files[2]), "r+b") as f:
            f.truncate(HEADER_SIZE + 20 * 1000 + 7)
        cases = [
            ("damaged", files, 2, ["damaged: the header counts 3000 records, the file holds 1000"]),
            (
                "damaged and missing",
                [*files, "sh/20261228/600634.L2D"],
                1,
                [
                    "damaged: the header counts 3000 records, the file holds 1000",
                    "could not be opened or read",
                ],
            ),
        ]
        for name, given, expected_status, notes in cases:
            with self.subTest(name):
                status, svg, err = self.tickcat_in(*given)
                self.assertEqual(status, expected_status)
                lines = err.decode().splitlines()
                self.assertEqual(len(lines), len(notes))
                self.assertIn(files[2], lines[0])
                texts = self.texts(self.parse(svg))
                self.assertEqual(
                    texts[0],
                    # The files drawn: a missing one is noted, not counted.
                    f"sh 600634, 2026-12-21 \u2013 2026-12-25: {len(files)} files, 13000 records",
                )
                named = [files[2], given[-1]]
                for file, note in zip(named, notes):
                    self.assertIn(f"{file}: {note}", texts)
                    self.assertTrue(any(file in line for line in lines))

    def test_the_picture_holds_whatever_the_files(self):
        day = 1797845400  # 2026-12-21 09:30:00 on the stored clock
        # Thirty damaged files of one stock: the notes stop at four lines, the plot stays.
        given = []
        for i in range(30):
            name = f"sh/d{i:02}/600000.L2D"
            os.makedirs(os.path.join(self.folder, os.path.dirname(name)))
            records = [(day + 60 * i + j, 10.0 + j / 10, 100) for j in range(5)]
            self.place(name, tick_file(records, record_count=10))
            given.append(name)
        status, svg, _ = self.tickcat_in(*given)
        self.assertEqual(status, 2)
        root = self.parse(svg)
        texts = self.texts(root)
        self.assertIn("and 27 more files damaged or not read", texts)
        self.assertEqual(sum("damaged: the header counts" in t for t in texts), 3)
        _, top, _, height = self.price_band(root)
        self.assertLess(top, 150)
        self.assertGreater(height, 250)
        # A run's last trade at the start of its interval, negative volumes,
        # and odd largest sums: every bar visible, the middle label exact.
        morning = [(day + 10 * i, 10.0, 100) for i in range(720)] + [(day + 7200, 10.5, 9)]
        afternoon = [(day + 12600 + 10 * i, 10.0, 100) for i in range(721)]
        cases = [
            ("boundary", morning + afternoon, None),
            (
                "negative",
                [(day, 10.0, 100), (day + 1, 10.0, -50), (day + 2, 10.0, 5)],
                "1 record has a negative volume: bars show sums above 0 only",
            ),
            ("largest 5", [(day, 10.0, 5), (day + 1, 11.0, 0)], "2.5"),
            ("largest 1", [(day, 10.0, 1), (day + 1, 11.0, 0)], "0.5"),
        ]
        for name, records, text in cases:
            with self.subTest(name):
                status, svg, err = self.tickcat_in(self.place(name + ".L2D", tick_file(records)))
                self.assertEqual(status, 0, err)
                root = self.parse(svg)
                _, _, pieces = self.bars(root)
                self.assertTrue(pieces)
                self.assertTrue(all(width >= 1 for _, width, _ in pieces), pieces)
                if text is not None:
                    self.assertIn(text, self.texts(root))

    def test_days_of_several_years_are_labelled_with_them(self):
        first = self.sample("a/sh/600000.L2D", count=500, date="2023-12-22")
        second = self.sample("b/sh/600000.L2D", count=500, date="2026-12-21")
        status, svg, err = self.tickcat_in(first, second)
        self.assertEqual(status, 0, err)
        texts = self.texts(self.parse(svg))
        self.assertIn("2023-12-22 09:30", texts)
        self.assertIn("2026-12-21 09:30", texts)


if __name__ == "__main__":
    TICKCAT, TICKGEN, EVERY_POINT = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
