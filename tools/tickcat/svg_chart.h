// tickcat's chart: one tick file as an SVG picture of its prices (a line) and
// volumes (bars) over one time axis, the UTC wall clock of the CSV format.
//
// Any number of records draws in bounded memory: the records are aggregated
// per pixel column, keeping the first, last, lowest and highest price of each
// (M4) and its volume sum, which draws the same pixels as a line through every
// record would.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_rows.h"
#include "output_buffer.h"
#include "tick_walk.h"

namespace tickcat {

struct ChartSize {
  int width = 1200;
  int height = 600;
};
inline constexpr int kMinChartSide = 200;
inline constexpr int kMaxChartSide = 10000;

// "WIDTHxHEIGHT" in pixels, each from kMinChartSide to kMaxChartSide.
std::optional<ChartSize> parseChartSize(std::string_view text);

// Where the parts of the picture lie, in pixels from the top left corner.
struct ChartLayout {
  ChartSize size;
  int plotLeft = 0;  // the first pixel column of the plot
  int columns = 0;   // the plot's width: one column per pixel
  int priceTop = 0;  // the highest price's row
  int priceHeight = 0;
  int volumeTop = 0;
  int volumeHeight = 0;  // the highest volume bar's height

  // The layout of a picture whose heading takes `headingLines` lines.
  static ChartLayout of(ChartSize size, int headingLines);
};

struct PricePoint {
  std::int32_t time = 0;
  float price = 0.0f;
};

// What one pixel column keeps of the records that fall into it.
struct ChartColumn {
  std::uint32_t records = 0;  // 0 for an empty column
  PricePoint first;           // the earliest record; of records at one time, the first read
  PricePoint last;            // the latest; of records at one time, the last read
  PricePoint low;
  PricePoint high;
  std::int64_t volume = 0;

  void add(PricePoint point, std::int32_t volume);
  // Takes in a column whose records all lie later in time.
  void append(const ChartColumn& later);
};

// The time axis: column c holds the seconds whose middle lies in
// [firstSecond + c * secondsPerColumn, firstSecond + (c + 1) * secondsPerColumn).
struct TimeAxis {
  std::int64_t firstSecond = 0;
  double secondsPerColumn = 1.0;

  double columnPosition(std::int32_t time) const {
    return (static_cast<double>(time - firstSecond) + 0.5) / secondsPerColumn;
  }
  // The shortest lack of trades drawn as a break in the line: a few minutes,
  // and never less than two columns, so that a break never falls inside a
  // column or between neighbouring ones and the columns' points alone decide it.
  std::int64_t breakSeconds() const;
};

// Aggregates records in time order or not, with no prior knowledge of their
// range: per second at first, in twice as wide buckets each time the range
// outgrows the buckets, which are many more than the plot's columns.
class ColumnAggregator {
 public:
  explicit ColumnAggregator(int columns);
  void add(PricePoint point, std::int32_t volume);
  bool empty() const { return !any_; }

  struct Result {
    TimeAxis axis;
    std::vector<ChartColumn> columns;  // one per plot column, in time order
  };
  Result result() const;

 private:
  void widenBuckets();
  ChartColumn& bucket(std::int64_t key) {
    return buckets_[static_cast<std::size_t>(key) & (buckets_.size() - 1)];
  }
  const ChartColumn& bucket(std::int64_t key) const {
    return buckets_[static_cast<std::size_t>(key) & (buckets_.size() - 1)];
  }

  int columns_;
  std::vector<ChartColumn> buckets_;  // a ring: bucket k at k mod its size
  int shift_ = 0;                     // a bucket holds 2^shift_ seconds
  bool any_ = false;
  std::int64_t lowKey_ = 0;
  std::int64_t highKey_ = 0;
};

// What the chart counts and draws of a file's records.
class ChartRecords final : public tickio::RecordVisitor {
 public:
  explicit ChartRecords(ChartSize size) : aggregator_(ChartLayout::of(size, 1).columns) {}
  void records(tickfile::Bytes records, std::uint64_t first) override;

  // A record the line can show: a finite price at a time from 1970 on.
  static bool drawable(const tickfile::TickRecord& record) {
    return std::isfinite(record.price) && record.time >= 0;
  }

  const ColumnAggregator& aggregator() const { return aggregator_; }
  tickio::CheckCounts counts;  // every record: non-finite prices and times backwards among them
  std::uint64_t drawn = 0;
  std::uint64_t timesBefore1970 = 0;  // of the records with a finite price; left out too
  std::int32_t earliest = 0;          // of the records drawn
  std::int32_t latest = 0;

 private:
  ColumnAggregator aggregator_;
};

// Everything a picture shows.
struct ChartPicture {
  ChartLayout layout;
  std::string title;               // UTF-8, or bytes that are mended to it
  std::vector<std::string> notes;  // what is wrong with the file, one line each
  bool drawable = false;           // false: the picture says there is nothing to draw
  TimeAxis axis;
  float lowPrice = 0.0f;
  float highPrice = 0.0f;
  std::vector<std::vector<PricePoint>> pieces;  // the line, in time order, broken at gaps
  std::vector<std::int64_t> volumes;            // one sum per plot column
};

// The picture of a walked file: `name` as the title calls it.
ChartPicture chartOf(std::string_view name, const tickio::WalkResult& walk,
                     const ChartRecords& records, ChartSize size);

// The line of the columns' points, broken where the axis says.
std::vector<std::vector<PricePoint>> lineOfColumns(const std::vector<ChartColumn>& columns,
                                                   const TimeAxis& axis);
// The line of points in time order, broken where the axis says.
std::vector<std::vector<PricePoint>> lineOfPoints(const std::vector<PricePoint>& points,
                                                  const TimeAxis& axis);

// The ticks of a time axis from `from` to `through` (seconds since 1970),
// at most `most` of them, at a round step: seconds, minutes or hours labelled
// HH:MM (MM-DD HH:MM over several days, HH:MM:SS under a minute), days
// labelled YYYY-MM-DD, months YYYY-MM, years YYYY; in UTC.
struct TimeTick {
  std::int64_t time = 0;
  std::string label;
};
std::vector<TimeTick> timeTicks(std::int64_t from, std::int64_t through, int most);

// The standalone SVG 1.1 document, UTF-8.
void writeSvgChart(dump::OutputBuffer& out, const ChartPicture& picture);

// Text for XML character data and attribute values: markup characters
// escaped; bytes that are not UTF-8, and control characters (which XML 1.0
// forbids, or in C1 discourages), replaced by U+FFFD.
std::string xmlText(std::string_view text);

}  // namespace tickcat
