/*
 * Gathers the records of one stock's tick files and assembles from them the ChartPicture that the
 * SVG writer draws. A ChartRecords is built for the picture's size and fed file by file through
 * records() or add(), with nextFile() between files; it counts oddities and passes on what can be
 * drawn to the price columns and the volume bins. After the walks, chartOf() words the title and
 * notes, takes the columns and axis for the chosen gaps, cuts the line into pieces and picks the
 * bars. It must get the size the ChartRecords was made with, as the column count is fixed there.
 */
#include "chart/svg_chart.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "chart/axis_ticks.h"
#include "texts/clock_text.h"
#include "texts/path_keys.h"
#include "texts/utf8_text.h"
#include "tickfile/tick_file.h"

namespace chart {

std::optional<ChartSize> parseChartSize(std::string_view text) {
  const auto number = [](std::string_view digits, int& value) {
    // Too many digits for an int is an error of from_chars, leading zeros are not.
    if (digits.empty()) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole part must be digits read to its end: "800x600x2" splits at the first x, and
    // "600x2" then fails because parsing stops at the second one.
    return error == std::errc{} && end == digits.data() + digits.size() && value >= kMinChartSide &&
           value <= kMaxChartSide;
  };
  const auto x = text.find('x');
  ChartSize size;
  // The npos test has to come first: npos + 1 wraps to 0, so the height would be read from the
  // start of the text.
  if (x == std::string_view::npos || !number(text.substr(0, x), size.width) ||
      !number(text.substr(x + 1), size.height)) {
    return std::nullopt;
  }
  return size;
}

std::string stockOfPathText(std::string_view path, const dump::PathRule& rule) {
  // A path the rule does not match becomes empty keys, and so takes the same fallback to the
  // path's own text as one with neither exchange nor symbol.
  const dump::StockOfPath stock = rule.keysOf(path).value_or(dump::KeysOfPath{}).stock;
  if (stock.exchange.empty() && stock.symbol.empty()) return dump::nameText(path);
  return dump::stockText(stock.exchange, dump::nameText(stock.symbol));
}

ChartRecords::ChartRecords(ChartSize size)
    : aggregator_(ChartLayout::of(size, 1).columns), volumes_(ChartLayout::of(size, 1).columns) {}

void ChartRecords::add(std::int32_t time, float price, std::int64_t volume) {
  // Each record is compared with its direct predecessor, drawn or not, rather than with the latest
  // time so far: 100, 90, 95 counts one step backwards.
  if (inFile_ > 0 && time < previousTime_) ++counts.timeBackwards;
  if (!std::isfinite(price)) ++counts.nonFinitePrices;
  ++counts.walked;
  ++inFile_;
  previousTime_ = time;
  if (volume < 0) ++negativeVolumes;
  if (!drawable(time, price)) {
    // A record that is both not finite and before 1970 counts as not finite only, so the two
    // counts never overlap and add up to the records left out.
    if (std::isfinite(price)) ++timesBefore1970;
    return;
  }
  // The first drawn record seeds both ends, so this must run before drawn is raised; otherwise
  // earliest would stay at its initial 0. Both ends are compared because times may run backwards.
  if (drawn == 0 || time < earliest) earliest = time;
  if (drawn == 0 || time > latest) latest = time;
  ++drawn;
  aggregator_.add({time, price}, volume);
  volumes_.add(time, volume);
}

void ChartRecords::records(tickfile::Bytes records, std::uint64_t) {
  // The division rounds down, so trailing bytes short of a whole record are ignored.
  const std::size_t count = records.size() / tickfile::kRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    const auto record = tickfile::readRecordInRun(records, i);
    if (!record) break;  // cannot happen: i < count
    add(record->time, record->price, record->volume);
  }
}

namespace {

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What is wrong with one file's walk, if anything.
std::optional<std::string> walkNote(const ChartFile& file) {
  using Shape = tickio::WalkResult::Shape;
  const tickio::WalkResult& walk = file.walk;
  // Tested before the shape, which means nothing for a file that was not walked.
  if (!file.opened) return "could not be opened or read";
  switch (walk.shape) {
    case Shape::kWellFormed:
      break;
    case Shape::kTooShortForHeader:
      return "damaged: " + plural(walk.size, "byte", "bytes") + ", shorter than the " +
             std::to_string(tickfile::kHeaderSize) + "-byte header";
    case Shape::kFewerRecordsThanCounted:
      return "damaged: the header counts " + plural(walk.counted, "record", "records") +
             ", the file holds " + std::to_string(walk.present);
    case Shape::kReadFailed:
      return "the file could not be read past record " + std::to_string(walk.walked);
  }
  return std::nullopt;
}

// The dates the records drawn span, in the stored clock: one, or the first
// and the last.
std::string datesText(const ChartRecords& records) {
  const std::string first = clockText(records.earliest).substr(0, 10);
  const std::string last = clockText(records.latest).substr(0, 10);
  return first == last ? first : first + " \xe2\x80\x93 " + last;
}

// The zone's offset where it reads every record drawn at one (of whole
// minutes), else its name.
std::string clockZoneText(const dump::ClockZone& zone, const ChartRecords& records) {
  const dump::ClockZone::Span span = zone.wallSpan(records.drawn > 0 ? records.earliest : 0);
  // The span's end is exclusive. With nothing drawn, only a fixed zone counts as having one
  // offset.
  const bool one = zone.isFixed() || (records.drawn > 0 && records.latest < span.to);
  // An offset of 28800 seconds is written as 480 minutes; one of 29143 leaves 43 seconds over, so
  // the zone's name is used.
  if (!one || span.offset % 60 != 0) return zone.name();
  char offset[8];
  return std::string(offset, dump::writeUtcOffset(offset, span.offset / 60));
}

}  // namespace

ChartPicture chartOf(std::string_view stock, std::span<const ChartFile> files,
                     const ChartRecords& records, ChartSize size, ChartGaps gaps,
                     const dump::ClockZone& zone) {
  ChartPicture picture;
  picture.clock = "exchange time " + clockZoneText(zone, records);
  picture.title = std::string(stock);
  if (records.drawn > 0) picture.title += ", " + datesText(records);
  // narrowHeading() splits a long title at its last ": ", so the text appended after this must not
  // contain that pair.
  picture.title += ": ";
  const auto opened = static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const ChartFile& file) { return file.opened; }));
  if (files.size() > 1) picture.title += plural(opened, "file", "files") + ", ";
  // Counts every record walked, including those the notes report as left out.
  picture.title += plural(records.counts.walked, "record", "records");

  std::string leftOut;
  if (records.counts.nonFinitePrices > 0) {
    leftOut +=
        plural(records.counts.nonFinitePrices, "record", "records") + " with a price not finite";
  }
  if (records.timesBefore1970 > 0) {
    if (!leftOut.empty()) leftOut += ", ";
    leftOut += plural(records.timesBefore1970, "record", "records") + " with a time before 1970";
  }
  if (!leftOut.empty()) picture.notes.push_back("left out of the line and the bars: " + leftOut);
  if (records.negativeVolumes > 0) {
    picture.notes.push_back(plural(records.negativeVolumes, "record has", "records have") +
                            " a negative volume: bars show sums above 0 only");
  }
  if (records.counts.timeBackwards > 0) {
    picture.notes.push_back(plural(records.counts.timeBackwards, "record has", "records have") +
                            " a time earlier than the record before");
  }
  std::vector<std::string> fileNotes;
  for (const ChartFile& file : files) {
    if (const auto note = walkNote(file)) {
      fileNotes.push_back(files.size() > 1 ? dump::nameText(file.name) + ": " + *note : *note);
    }
  }
  // The picture keeps its plot whatever the files: past a few lines the
  // files' notes are counted (each file's message names it as well).
  const std::size_t room = kMostNoteLines - std::min(picture.notes.size(), kMostNoteLines - 1);
  // At most three notes come before the files' notes, so room is from 1 to 4 and room - 1 below
  // cannot wrap.
  if (fileNotes.size() <= room) {
    picture.notes.insert(picture.notes.end(), fileNotes.begin(), fileNotes.end());
  } else {
    // The last line is kept for the count: with two notes already there, room is 2, so five file
    // notes become the first one and "and 4 more files damaged or not read".
    picture.notes.insert(picture.notes.end(), fileNotes.begin(), fileNotes.begin() + (room - 1));
    picture.notes.push_back("and " +
                            plural(fileNotes.size() - (room - 1), "more file", "more files") +
                            " damaged or not read");
  }

  // One column per plot column: the aggregator was made for this width.
  const ColumnAggregator::Result columns = records.aggregator().result(gaps);
  picture.drawable = records.drawn > 0;
  picture.axis = columns.axis;
  bool first = true;
  for (const ChartColumn& column : columns.columns) {
    // An empty column has no prices to compare, and must not set the range the price axis is
    // scaled to.
    if (column.records == 0) continue;
    if (first || column.low.price < picture.lowPrice) picture.lowPrice = column.low.price;
    if (first || column.high.price > picture.highPrice) picture.highPrice = column.high.price;
    first = false;
  }
  picture.pieces = lineOfColumns(columns.columns, picture.axis);
  if (picture.drawable) {
    picture.barSeconds = barInterval(picture.axis.columnsPerSecond(), records.volumes().unit());
    picture.bars = records.volumes().sums(picture.barSeconds);
    picture.volumeTop = volumeAxisTop(picture.bars);
  }
  // The order matters: legendBesideTitle() reads the title and the axis's breaks, and
  // headingLines() reads legendLine and the notes. A title, a legend line and two notes make 4
  // lines, which put the price band's top at 22 + 18 * 3 + 18 = 94.
  picture.legendLine = !legendBesideTitle(picture, size);
  picture.layout = ChartLayout::of(size, headingLines(picture, size));
  return picture;
}

namespace {

// Points into pieces of the line, which break where the axis says: where
// the time between two neighbours is longer than it allows, or across a gap.
class LineBuilder {
 public:
  // Only a reference is kept, so the axis must outlive the builder.
  explicit LineBuilder(const TimeAxis& axis) : axis_(axis) {}
  void add(PricePoint point) {
    // The empty test guards previous_, which holds no real point until one has been added.
    if (pieces_.empty() || axis_.breaksBetween(previous_, point)) {
      pieces_.emplace_back();
    } else if (point.time == previous_.time && point.price == previous_.price) {
      // A column with one record gives the same point four times; dropping the repeats leaves a
      // piece of one point, which the writer draws as a dot.
      return;
    }
    pieces_.back().push_back(point);
    previous_ = point;
  }
  // Empties the builder by moving the pieces out, so it is the last call on it.
  std::vector<std::vector<PricePoint>> take() { return std::move(pieces_); }

 private:
  const TimeAxis& axis_;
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
    // Low and high go in the order they were traded: a high at second 20 and a low at second 30
    // are added high first, so the line does not step back in time.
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

}  // namespace chart
