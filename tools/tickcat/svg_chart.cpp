/*
 * Turns the records of one tick file into an SVG picture of a price line above volume bars.
 * Records pour into a ring of time buckets that doubles its bucket width whenever the time range
 * outgrows it, so memory stays bounded. Once they are all in, chartOf groups the buckets into one
 * entry per pixel column and adds title, notes, price range and line pieces; the writer then only
 * maps that picture to coordinates. The aggregator and the picture must be made for the same
 * ChartSize, as the column index is what ties bars, line points and time axis together.
 */
#include "svg_chart.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "csv_rows.h"
#include "tick_file.h"
#include "utf8_text.h"

namespace tickcat {

// Splits at the first x and needs both halves to be whole numbers in range: "1200x600" gives 1200
// by 600. "1200x" fails on the empty half, and "300x400x500" fails because the second number stops
// at the next x, before the end of its text.
std::optional<ChartSize> parseChartSize(std::string_view text) {
  const auto number = [](std::string_view digits, int& value) {
    // Too many digits for an int is an error of from_chars, leading zeros are not.
    if (digits.empty()) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing characters such as "600px", of which from_chars would read
    // the 600 and report success.
    return error == std::errc{} && end == digits.data() + digits.size() && value >= kMinChartSide &&
           value <= kMaxChartSide;
  };
  const auto x = text.find('x');
  ChartSize size;
  if (x == std::string_view::npos || !number(text.substr(0, x), size.width) ||
      !number(text.substr(x + 1), size.height)) {
    return std::nullopt;
  }
  return size;
}

namespace {

constexpr int kTitleBaseline = 22;
constexpr int kHeadingLine = 18;
constexpr int kMarginLeft = 72;
constexpr int kMarginRight = 24;
constexpr int kMarginBottom = 30;
constexpr int kBandGap = 12;

}  // namespace

// Stacks the picture from the top: heading, price band, gap, volume band, bottom margin. For 1200
// by 600 with one heading line, priceTop is 22 + 18 = 40, leaving 600 - 30 - 40 - 12 = 518 rows:
// 362 for prices, volumes from row 414, 156 high. The width of the plot does not depend on
// headingLines, which lets ChartRecords size its aggregator before the notes are known.
ChartLayout ChartLayout::of(ChartSize size, int headingLines) {
  ChartLayout layout;
  layout.size = size;
  layout.plotLeft = kMarginLeft;
  layout.columns = size.width - kMarginLeft - kMarginRight;
  layout.priceTop = kTitleBaseline + kHeadingLine * (headingLines - 1) + 18;
  const int bands = size.height - kMarginBottom - layout.priceTop - kBandGap;
  // Seven tenths of the rows go to prices, rounded down; the volume band takes what is left, so
  // rounding loses no row. The floor of 1 keeps both heights positive however many heading lines
  // there are.
  layout.priceHeight = std::max(1, bands * 7 / 10);
  layout.volumeTop = layout.priceTop + layout.priceHeight + kBandGap;
  layout.volumeHeight = std::max(1, size.height - kMarginBottom - layout.volumeTop);
  return layout;
}

// Records may come in any order of time. Prices must be finite: a NaN taken as the first low or
// high would stay there, as comparisons with it are false. ChartRecords filters with drawable
// before calling.
void ChartColumn::add(PricePoint point, std::int32_t pointVolume) {
  if (records == 0) {
    first = last = low = high = point;
  } else {
    // Strictly earlier here but not earlier on the next line: among records of one time the first
    // read stays first and the last read becomes last, which keeps the file's order within a
    // second.
    if (point.time < first.time) first = point;
    if (point.time >= last.time) last = point;
    if (point.price < low.price) low = point;
    if (point.price > high.price) high = point;
  }
  ++records;
  volume += pointVolume;
}

// Trusts the caller for the order: first stays and last is overwritten without a look at the
// times. Callers must therefore go through buckets in rising order of time.
void ChartColumn::append(const ChartColumn& later) {
  if (later.records == 0) return;
  // An empty column is replaced whole, since its zeroed low would otherwise beat any positive
  // price.
  if (records == 0) {
    *this = later;
    return;
  }
  last = later.last;
  if (later.low.price < low.price) low = later.low;
  if (later.high.price > high.price) high = later.high;
  records += later.records;
  volume += later.volume;
}

// With 30 seconds per column the floor of 300 applies; with 200 per column it is 400, two whole
// columns.
std::int64_t TimeAxis::breakSeconds() const {
  constexpr std::int64_t kFewMinutes = 300;
  return std::max(kFewMinutes, static_cast<std::int64_t>(std::ceil(2 * secondsPerColumn)));
}

namespace {

// Buckets per plot column, at least: a widening leaves the range filling
// more than half of them, 4 per column, so the columns that whole buckets
// are grouped into at the end fill at least 4/5 of the plot.
constexpr std::size_t kBucketsPerColumn = 8;

// A power of two, because bucket() finds a slot by masking the key with size - 1. A plot of 1104
// columns asks for 8832 buckets and gets 16384.
std::size_t ringSize(int columns) {
  std::size_t size = 1;
  while (size < kBucketsPerColumn * static_cast<std::size_t>(std::max(columns, 1))) size *= 2;
  return size;
}

}  // namespace

ColumnAggregator::ColumnAggregator(int columns)
    : columns_(std::max(columns, 1)), buckets_(ringSize(columns)) {}

// Keeps highKey_ - lowKey_ below the ring's size, so that no two keys in the range share a slot.
// The range is made to fit before the bucket is touched; otherwise a far record would be added to
// the bucket of another time.
void ColumnAggregator::add(PricePoint point, std::int32_t volume) {
  std::int64_t key = std::int64_t{point.time} >> shift_;
  if (!any_) {
    any_ = true;
    lowKey_ = highKey_ = key;
  } else if (key < lowKey_ || key > highKey_) {
    // One widening may not be enough for a distant time, hence the loop. With 16384 buckets
    // holding second 0, a record at second 20000 is too far; after one widening its key is 10000
    // and fits. The key has to be taken again each round, since shift_ has changed.
    while (static_cast<std::uint64_t>(std::max(highKey_, key) - std::min(lowKey_, key)) >=
           buckets_.size()) {
      widenBuckets();
      key = std::int64_t{point.time} >> shift_;
    }
    lowKey_ = std::min(lowKey_, key);
    highKey_ = std::max(highKey_, key);
  }
  bucket(key).add(point, volume);
}

void ColumnAggregator::widenBuckets() {
  // In place: the ring turned so that the lowest key comes first, pairs of
  // buckets merged towards the front (in rising order of time, so that each
  // takes in later ones, and never onto one not yet merged), and the ring
  // turned back so that each key sits at its new key mod the ring's size.
  const std::size_t mask = buckets_.size() - 1;
  // Brings the slot of lowKey_ to index 0, so that the loop below can use plain offsets from the
  // lowest key without wrapping round the ring.
  std::rotate(
      buckets_.begin(),
      buckets_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(lowKey_) & mask),
      buckets_.end());
  const std::int64_t newLowKey = lowKey_ >> 1;
  // Pairs follow the parity of the key, not of the offset. Keys 4, 5, 6, 7 become 2, 2, 3, 3 and
  // move to offsets 0, 0, 1, 1; keys 5, 6, 7, 8 become 2, 3, 3, 4 and move to offsets 0, 1, 1, 2,
  // where the first two already are.
  for (std::int64_t key = lowKey_; key <= highKey_; ++key) {
    const auto from = static_cast<std::size_t>(key - lowKey_);
    const auto to = static_cast<std::size_t>((key >> 1) - newLowKey);
    if (from == to) continue;
    const ChartColumn moved = buckets_[from];
    // The slot is emptied before the append because a later pair may move into it, and because
    // slots outside the new range must be empty when the range grows into them.
    buckets_[from] = ChartColumn{};
    buckets_[to].append(moved);
  }
  // Shift and both keys change together, and the turn below uses the new lowKey_: bucket() is
  // right again only after all of these steps.
  ++shift_;
  lowKey_ = newLowKey;
  highKey_ >>= 1;
  const std::size_t turn = static_cast<std::size_t>(lowKey_) & mask;
  std::rotate(buckets_.begin(), buckets_.end() - static_cast<std::ptrdiff_t>(turn), buckets_.end());
}

// Leaves the buckets as they are, so records can still be added afterwards. With no records it
// gives the full number of empty columns and the default axis.
ColumnAggregator::Result ColumnAggregator::result() const {
  Result result;
  result.columns.resize(static_cast<std::size_t>(columns_));
  if (!any_) return result;
  const std::int64_t buckets = highKey_ - lowKey_ + 1;
  // The start of the lowest bucket, which may lie up to 2^shift_ - 1 seconds before the earliest
  // record.
  result.axis.firstSecond = lowKey_ << shift_;
  // A range narrower than the plot in seconds is spread over the whole plot;
  // otherwise whole buckets are grouped into each column.
  const bool spread = shift_ == 0 && buckets <= columns_;  // a widening leaves more
  // Rounded up so that the columns suffice: 9000 buckets on 1104 columns go 9 to a column and fill
  // 1000 of them. At shift_ 1 that makes 18 seconds per column.
  const std::int64_t perColumn = (buckets + columns_ - 1) / columns_;
  result.axis.secondsPerColumn =
      spread ? static_cast<double>(buckets) / columns_ : static_cast<double>(perColumn << shift_);
  for (std::int64_t key = lowKey_; key <= highKey_; ++key) {
    const std::int64_t offset = key - lowKey_;
    // When spread, shift_ is 0 and a key is a second, so the axis itself gives the column. Ten
    // seconds on 100 columns take 0.1 second each: the first falls at 0.5 / 0.1, column 5, the
    // next at column 15, and the columns between stay empty.
    const auto column = static_cast<std::size_t>(
        spread
            ? static_cast<std::int64_t>(result.axis.columnPosition(static_cast<std::int32_t>(key)))
            : offset / perColumn);
    // The limit on the index guards against rounding in the floating-point position. Keys rise
    // through the loop, as append requires.
    result.columns[std::min(column, result.columns.size() - 1)].append(bucket(key));
  }
  return result;
}

void ChartRecords::records(tickfile::Bytes records, std::uint64_t) {
  const std::size_t count = records.size() / tickfile::kRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    const auto record = tickfile::readRecordInRun(records, i);
    if (!record) break;  // cannot happen: i < count
    // Counted before the filter, so the title's total and the notes cover records that the line
    // leaves out.
    counts.add(*record);
    if (!drawable(*record)) {
      // A record with both a non-finite price and an early time is not counted here, as counts has
      // it among the non-finite prices already; the two numbers in the note never overlap.
      if (std::isfinite(record->price)) ++timesBefore1970;
    } else {
      if (drawn == 0 || record->time < earliest) earliest = record->time;
      if (drawn == 0 || record->time > latest) latest = record->time;
      ++drawn;
      aggregator_.add({record->time, record->price}, record->volume);
    }
  }
}

namespace {

std::string utcText(std::int32_t time) {
  char text[kMaxUtcText];
  return std::string(text, writeUtcDateTime(text, time));
}

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Notes come before the layout, since each takes a heading line and pushes the plot down. The
// price range and the line come from the columns rather than from the records, which are no longer
// held.
ChartPicture chartOf(std::string_view name, const tickio::WalkResult& walk,
                     const ChartRecords& records, ChartSize size) {
  using Shape = tickio::WalkResult::Shape;
  ChartPicture picture;
  picture.title = std::string(name) + ": " + plural(records.counts.walked, "record", "records");
  if (records.drawn > 0) {
    picture.title += ", " + utcText(records.earliest) + " to " + utcText(records.latest) + " UTC";
  }
  std::string leftOut;
  if (records.counts.nonFinitePrices > 0) {
    leftOut +=
        plural(records.counts.nonFinitePrices, "record", "records") + " with a price not finite";
  }
  if (records.timesBefore1970 > 0) {
    if (!leftOut.empty()) leftOut += ", ";
    leftOut += plural(records.timesBefore1970, "record", "records") + " with a time before 1970";
  }
  if (!leftOut.empty()) picture.notes.push_back("left out of the line: " + leftOut);
  if (records.counts.timeBackwards > 0) {
    picture.notes.push_back(plural(records.counts.timeBackwards, "record has", "records have") +
                            " a time earlier than the record before");
  }
  switch (walk.shape) {
    case Shape::kWellFormed:
      break;
    case Shape::kTooShortForHeader:
      picture.notes.push_back("damaged: " + plural(walk.size, "byte", "bytes") +
                              ", shorter than the " + std::to_string(tickfile::kHeaderSize) +
                              "-byte header");
      break;
    case Shape::kFewerRecordsThanCounted:
      picture.notes.push_back("damaged: the header counts " +
                              plural(walk.counted, "record", "records") + ", the file holds " +
                              std::to_string(walk.present));
      break;
    case Shape::kReadFailed:
      picture.notes.push_back("the file could not be read past record " +
                              std::to_string(walk.walked));
      break;
  }
  picture.layout = ChartLayout::of(size, 1 + static_cast<int>(picture.notes.size()));

  // One column per plot column: the aggregator was made for this width.
  const ColumnAggregator::Result columns = records.aggregator().result();
  picture.drawable = records.drawn > 0;
  picture.axis = columns.axis;
  bool first = true;
  for (const ChartColumn& column : columns.columns) {
    // Pushed before the test for an empty column, so that an index into volumes is a plot column.
    // Empty columns are kept out of the price range, where their zero prices would pull the low
    // down.
    picture.volumes.push_back(column.volume);
    if (column.records == 0) continue;
    if (first || column.low.price < picture.lowPrice) picture.lowPrice = column.low.price;
    if (first || column.high.price > picture.highPrice) picture.highPrice = column.high.price;
    first = false;
  }
  picture.pieces = lineOfColumns(columns.columns, picture.axis);
  return picture;
}

namespace {

// Points into pieces of the line, which break where the time between two
// neighbours is longer than the axis allows.
class LineBuilder {
 public:
  explicit LineBuilder(const TimeAxis& axis) : breakSeconds_(axis.breakSeconds()) {}
  void add(PricePoint point) {
    // The difference is taken in 64 bits so that it cannot overflow. At a limit of 300 seconds,
    // points 300 apart are joined and points 301 apart start a new piece.
    if (pieces_.empty() || std::int64_t{point.time} - previous_.time > breakSeconds_) {
      // Dropping repeats matters beyond size: a column with a single record offers the same point
      // four times, and must end as a piece of one point for the writer to draw it as a dot.
      pieces_.emplace_back();
    } else if (point.time == previous_.time && point.price == previous_.price) {
      return;
    }
    pieces_.back().push_back(point);
    previous_ = point;
  }
  std::vector<std::vector<PricePoint>> take() { return std::move(pieces_); }

 private:
  std::int64_t breakSeconds_;
  PricePoint previous_;
  std::vector<std::vector<PricePoint>> pieces_;
};

}  // namespace

std::vector<std::vector<PricePoint>> lineOfColumns(const std::vector<ChartColumn>& columns,
                                                   const TimeAxis& axis) {
  LineBuilder line(axis);
  for (const ChartColumn& column : columns) {
    if (column.records == 0) continue;
    PricePoint inner[2] = {column.low, column.high};
    // Low and high go in by their times, so the four points of a column never run backwards; at
    // equal times low comes first.
    if (inner[1].time < inner[0].time) std::swap(inner[0], inner[1]);
    line.add(column.first);
    line.add(inner[0]);
    line.add(inner[1]);
    line.add(column.last);
  }
  return line.take();
}

std::vector<std::vector<PricePoint>> lineOfPoints(const std::vector<PricePoint>& points,
                                                  const TimeAxis& axis) {
  LineBuilder line(axis);
  for (const PricePoint& point : points) line.add(point);
  return line.take();
}

// Works byte by byte for ASCII and by whole sequences above it, so multi-byte characters pass
// through intact. Tabs and line ends count as control characters here and are replaced too.
std::string xmlText(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += dump::kReplacementCharacter;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence of a character XML allows, or U+FFFD for
    // its first byte.
    char32_t code = 0;
    const std::size_t length = dump::utf8Character(text.substr(i), code);
    const bool valid =
        length > 0 && code != 0xfffe && code != 0xffff && !(code >= 0x80 && code <= 0x9f);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += dump::kReplacementCharacter;
      // Moves on by one byte only, so that a good character right after a bad byte is still found.
      // U+0085, encoded as C2 85, therefore gives two replacement characters: one for C2 and one
      // for the 85 left alone.
      ++i;
    }
  }
  return out;
}

namespace {

// Coordinates and numbers, to the hundredth of a pixel.
std::string fixed(double value, int decimals = 2) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string result(text, static_cast<std::size_t>(std::max(length, 0)));
  if (result == "-0.00" || result == "-0") result.erase(0, 1);
  return result;
}

// The smallest step of 1, 2 or 5 times a power of ten that is at least `rough`.
double roundStep(double rough) {
  // The power of ten at or below rough, which must be above zero for the logarithm. For 0.037 it
  // is 0.01, and the factors try 0.01, 0.02 and then 0.05, the first that is large enough.
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    // The small tolerance stops rounding noise from turning a step of 2 into one of 5.
    if (factor * power >= rough * (1 - 1e-9)) return factor * power;
  }
  return 10 * power;
}

}  // namespace

std::vector<TimeTick> timeTicks(std::int64_t from, std::int64_t through, int most) {
  using namespace std::chrono;
  std::vector<TimeTick> ticks;
  // Adds the tick at `time` if it lies on the axis; false once past its end.
  const auto add = [&ticks, from, through](std::int64_t time, std::size_t labelFrom,
                                           std::size_t labelLength) {
    // Times past INT32_MAX end the ticks as well, as utcText takes 32 bits. A time before the axis
    // is skipped but returns true, so the loops may start early.
    if (time > through || time > INT32_MAX) return false;
    if (time >= from) {
      ticks.push_back(
          {time, utcText(static_cast<std::int32_t>(time)).substr(labelFrom, labelLength)});
    }
    return true;
  };
  const double span = static_cast<double>(through - from);
  // Up to steps of 20 days, a whole number of seconds from the epoch (so
  // days begin at midnight UTC); beyond, whole months from January.
  static constexpr std::int64_t kSecondSteps[] = {
      1,    2,    5,    10,    15,    30,    60,    120,    300,    600,    900,
      1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 864000, 1728000};
  for (const std::int64_t step : kSecondSteps) {
    // The first step that divides the span into no more than `most` parts wins. Four hours with
    // `most` at 12 give 24 parts at 600 seconds, 16 at 900 and 8 at 1800, so ticks stand every
    // half hour.
    if (span / static_cast<double>(step) > most) continue;
    const bool severalDays = from / 86400 != through / 86400;
    // Start and length cut the label out of "YYYY-MM-DD HH:MM:SS": 0 and 10 give the date, 11 and
    // 8 the time with seconds, 5 and 11 "MM-DD HH:MM", 11 and 5 "HH:MM".
    const std::size_t labelFrom = step >= 86400 ? 0 : step < 60 ? 11 : severalDays ? 5 : 11;
    const std::size_t labelLength = step >= 86400 ? 10 : step < 60 ? 8 : severalDays ? 11 : 5;
    // Starts at the first multiple of the step not before `from`: 09:31 at half-hour steps starts
    // at 10:00. The condition does the adding, so the body is empty.
    for (std::int64_t time = (from + step - 1) / step * step; add(time, labelFrom, labelLength);
         time += step) {
    }
    return ticks;
  }
  static constexpr int kMonthSteps[] = {1, 2, 3, 6, 12, 24, 60, 120, 240, 600};
  // An average month is close enough here, as it only chooses the step. Five years are about 60
  // months, and with `most` at 12 the step becomes 6. If no candidate fits, the largest stays.
  const double months = span / (86400 * 30.44);
  int step = kMonthSteps[std::size(kMonthSteps) - 1];
  for (const int candidate : kMonthSteps) {
    if (months / candidate <= most) {
      step = candidate;
      break;
    }
  }
  const year_month_day first{floor<days>(sys_seconds{seconds{from}})};
  const int firstMonth =
      static_cast<int>(first.year()) * 12 + static_cast<int>(unsigned{first.month()}) - 1;
  // Months are numbered from year 0, January being a multiple of 12, and rounded down to the step:
  // from a May at step 6 this begins with January, which add passes over as too early. Steps of a
  // year or more are labelled with the year alone.
  for (int month = firstMonth / step * step;; month += step) {
    const year_month_day start{year{month / 12},
                               std::chrono::month{static_cast<unsigned>(month % 12 + 1)}, day{1}};
    const std::int64_t time = sys_seconds{sys_days{start}}.time_since_epoch().count();
    if (!add(time, 0, step >= 12 ? 4 : 7)) break;
  }
  return ticks;
}

namespace {

class SvgWriter {
 public:
  SvgWriter(dump::OutputBuffer& out, const ChartPicture& picture)
      : out_(out), picture_(picture), layout_(picture.layout) {}

  // The order of the calls is the order of painting, as SVG lays later elements over earlier ones:
  // background, grid, bars, and the price line on top. Without a drawable record it stops after
  // the message, since there is no price range or time span to draw axes for.
  void write() {
    const std::string width = std::to_string(layout_.size.width);
    const std::string height = std::to_string(layout_.size.height);
    out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out_.write("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + width +
               "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
               "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\">\n");
    out_.write("<title>" + xmlText(picture_.title) + "</title>\n");
    out_.write("<rect width=\"" + width + "\" height=\"" + height + "\" fill=\"#ffffff\"/>\n");
    heading();
    if (!picture_.drawable) {
      text(layout_.size.width / 2.0, layout_.priceTop + layout_.priceHeight / 2.0,
           "no record to draw", "middle", "font-size=\"16\" fill=\"#b00000\"");
      out_.write("</svg>\n");
      return;
    }
    priceAxis();
    timeAxis();
    volumeBars();
    priceLine();
    out_.write("</svg>\n");
  }

 private:
  double x(std::int32_t time) const {
    return layout_.plotLeft + picture_.axis.columnPosition(time);
  }
  // A point of the line in the middle of its pixel column. Within one column
  // the line then runs up and down one vertical, so its four points draw the
  // very pixels that all the column's records would.
  double pointX(std::int32_t time) const {
    return layout_.plotLeft + std::floor(picture_.axis.columnPosition(time)) + 0.5;
  }
  double y(float price) const {
    const double low = picture_.lowPrice;
    const double high = picture_.highPrice;
    // A file with a single price has no range to divide by; its line runs through the middle of
    // the band.
    if (high == low) return layout_.priceTop + layout_.priceHeight / 2.0;
    return layout_.priceTop + (high - price) / (high - low) * layout_.priceHeight;
  }

  void text(double atX, double atY, const std::string& content, const char* anchor,
            const char* attributes = "fill=\"#202020\"") {
    // The content is escaped here, so callers pass plain text; the attributes go in as they stand
    // and must already be valid markup.
    out_.write("<text x=\"" + fixed(atX) + "\" y=\"" + fixed(atY) + "\" text-anchor=\"" + anchor +
               "\" " + attributes + ">" + xmlText(content) + "</text>\n");
  }

  void heading() {
    text(layout_.plotLeft, kTitleBaseline, picture_.title, "start",
         "font-size=\"13\" font-weight=\"bold\" fill=\"#202020\"");
    // Uses the same first baseline and line height as ChartLayout::of, which reserves room for one
    // line per note.
    double line = kTitleBaseline;
    for (const std::string& note : picture_.notes) {
      line += kHeadingLine;
      text(layout_.plotLeft, line, note, "start", "font-size=\"12\" fill=\"#b00000\"");
    }
  }

  void priceAxis() {
    const double low = picture_.lowPrice;
    const double high = picture_.highPrice;
    const double plotRight = layout_.plotLeft + layout_.columns;
    std::string grid;
    const auto tick = [&](double price, int decimals) {
      const double at = y(static_cast<float>(price));
      grid += "M" + fixed(layout_.plotLeft) + " " + fixed(at) + "H" + fixed(plotRight);
      text(layout_.plotLeft - 6, at + 4, fixed(price, decimals), "end");
    };
    // Equal prices get one tick at the middle, as a step cannot be derived from a range of zero.
    if (high == low) {
      tick(low, 2);
    } else {
      const int most = std::max(2, layout_.priceHeight / 40);
      const double step = roundStep((high - low) / most);
      // As many decimals as the step needs: 0.05 has a logarithm of about -1.3, floored to -2, so
      // two; 20 gives none. The small addition keeps an exact power such as 0.01 from being
      // floored one too far.
      const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
      // Prices from 10.02 to 10.48 in a band 362 high allow 9 parts of about 0.051, rounded to
      // 0.1, so ticks stand at 10.1, 10.2, 10.3 and 10.4. The tolerances keep a tick that falls
      // exactly on low or high.
      for (double price = std::ceil(low / step - 1e-9) * step; price <= high + step * 1e-9;
           price += step) {
        tick(price, decimals);
      }
    }
    out_.write("<path d=\"" + grid + "\" stroke=\"#e0e0e0\" stroke-width=\"1\" fill=\"none\"/>\n");
    out_.write("<rect x=\"" + fixed(layout_.plotLeft) + "\" y=\"" + fixed(layout_.priceTop) +
               "\" width=\"" + std::to_string(layout_.columns) + "\" height=\"" +
               std::to_string(layout_.priceHeight) +
               "\" fill=\"none\" stroke=\"#a0a0a0\" stroke-width=\"1\"/>\n");
  }

  void timeAxis() {
    const std::int64_t from = picture_.axis.firstSecond;
    const auto through =
        from + static_cast<std::int64_t>(picture_.axis.secondsPerColumn * layout_.columns);
    std::string grid;
    const double bottom = layout_.volumeTop + layout_.volumeHeight;
    for (const TimeTick& tick : timeTicks(from, through, std::max(2, layout_.columns / 90))) {
      const double at = x(static_cast<std::int32_t>(tick.time));
      if (at > layout_.plotLeft + layout_.columns) break;
      grid += "M" + fixed(at) + " " + fixed(layout_.priceTop) + "V" + fixed(bottom + 4);
      // Labels are centred on their tick: one that would run off the
      // picture is left out.
      const double halfWidth = 3.5 * static_cast<double>(tick.label.size());
      // The width is an estimate of 7 pixels per character, so a ten-character date needs 35 on
      // either side. The grid line stays even where its label is dropped.
      if (at - halfWidth >= 0 && at + halfWidth <= layout_.size.width) {
        text(at, bottom + 17, tick.label, "middle");
      }
    }
    out_.write("<path d=\"" + grid + "\" stroke=\"#e0e0e0\" stroke-width=\"1\" fill=\"none\"/>\n");
  }

  void volumeBars() {
    std::int64_t highest = 0;
    for (const std::int64_t volume : picture_.volumes) highest = std::max(highest, volume);
    const double base = layout_.volumeTop + layout_.volumeHeight;
    std::string bars;
    // Without a positive volume there is nothing to scale by, and the band keeps just its base
    // line and labels.
    if (highest > 0) {
      for (std::size_t c = 0; c < picture_.volumes.size(); ++c) {
        if (picture_.volumes[c] <= 0) continue;
        const double height = static_cast<double>(picture_.volumes[c]) /
                              static_cast<double>(highest) * layout_.volumeHeight;
        // Up from the base, one pixel across, and back down. Column c starts at the whole pixel
        // plotLeft + c, the same pixel in whose middle pointX puts the line's points. A volume of
        // 50 where the highest is 200 rises 39 of 156 rows.
        bars += "M" + std::to_string(layout_.plotLeft + static_cast<int>(c)) + " " + fixed(base) +
                "v" + fixed(-height) + "h1v" + fixed(height) + "z";
      }
    }
    out_.write("<path d=\"" + bars + "\" fill=\"#7a8794\" shape-rendering=\"crispEdges\"/>\n");
    out_.write("<path d=\"M" + fixed(layout_.plotLeft) + " " + fixed(base) + "H" +
               fixed(layout_.plotLeft + layout_.columns) +
               "\" stroke=\"#a0a0a0\" stroke-width=\"1\" fill=\"none\"/>\n");
    text(layout_.plotLeft - 6, layout_.volumeTop + 8, std::to_string(highest), "end");
    text(layout_.plotLeft - 6, base, "0", "end");
  }

  // The line in paths of a bounded length, as renderers limit the length of
  // an attribute; round ends and joins make the paths meet without a seam.
  void priceLine() {
    constexpr std::size_t kPointsPerPath = 10000;
    std::string path;
    std::size_t points = 0;
    const auto flush = [&] {
      if (path.empty()) return;
      out_.write("<path d=\"" + path +
                 "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.5\" "
                 "stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n");
      path.clear();
      points = 0;
    };
    const auto point = [&](char command, const PricePoint& at) {
      path += command;
      path += fixed(pointX(at.time)) + " " + fixed(y(at.price));
      ++points;
    };
    std::string dots;  // trades alone between two breaks
    for (const std::vector<PricePoint>& piece : picture_.pieces) {
      // A path with a lone move draws no line, so a piece of one point becomes a circle instead.
      if (piece.size() == 1) {
        dots += "<circle cx=\"" + fixed(pointX(piece[0].time)) + "\" cy=\"" +
                fixed(y(piece[0].price)) + "\" r=\"2\"/>";
        continue;
      }
      point('M', piece.front());
      for (std::size_t i = 1; i < piece.size(); ++i) {
        if (points >= kPointsPerPath) {
          flush();
          // The new path starts again at the previous point; without that the segment across the
          // split would be missing.
          point('M', piece[i - 1]);
        }
        point('L', piece[i]);
      }
    }
    flush();
    if (!dots.empty()) out_.write("<g fill=\"#1f5fa8\">" + dots + "</g>\n");
  }

  // References into the caller's picture, layout included: the picture must outlive the writer and
  // stay unchanged while it writes.
  dump::OutputBuffer& out_;
  const ChartPicture& picture_;
  const ChartLayout& layout_;
};

}  // namespace

void writeSvgChart(dump::OutputBuffer& out, const ChartPicture& picture) {
  SvgWriter(out, picture).write();
}

}  // namespace tickcat
