// The chart: the tick files of one stock as an SVG picture of their prices
// (a line) and volumes (bars) over one time axis in the exchange's wall
// clock, which the stored times count: the trading time, with the breaks
// where the line stops collapsed into thin gaps, or the whole clock.
//
// Any number of records draws in bounded memory: the records are aggregated
// per pixel column (column_aggregator.h), which draws the same pixels as a
// line through every record would, and their volumes per interval of the
// clock (volume_bins.h). The axes are in axis_ticks.h, the document's writing
// in svg_writer.h; this header brings them together for every front end.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chart/column_aggregator.h"
#include "chart/svg_writer.h"
#include "chart/volume_bins.h"
#include "texts/clock_zone.h"
#include "texts/path_keys.h"
#include "tickio/file_check.h"
#include "tickio/tick_walk.h"

namespace chart {

// "WIDTHxHEIGHT" in pixels, each from kMinChartSide to kMaxChartSide.
std::optional<ChartSize> parseChartSize(std::string_view text);

// The stock a path names by the rule, as the title names it: "sh 600634",
// the symbol alone where the path names no exchange, the name where it has
// no symbol either; its text UTF-8 by dump::nameText.
std::string stockOfPathText(std::string_view path, const dump::PathRule& rule);

// What the chart counts and draws of the records of its files, one file
// after another.
class ChartRecords final : public tickio::RecordVisitor {
 public:
  explicit ChartRecords(ChartSize size);
  // The records of the file being walked.
  void records(tickfile::Bytes records, std::uint64_t first) override;
  // A record of the file being walked: the binding's, from columns.
  void add(std::int32_t time, float price, std::int64_t volume);
  // The records that follow are another file's: times are compared with the
  // one before within a file only.
  void nextFile() { inFile_ = 0; }

  // A record the line can show: a finite price at a time from 1970 on.
  static bool drawable(std::int32_t time, float price) { return std::isfinite(price) && time >= 0; }
  static bool drawable(const tickfile::TickRecord& record) {
    return drawable(record.time, record.price);
  }

  const ColumnAggregator& aggregator() const { return aggregator_; }
  const VolumeBins& volumes() const { return volumes_; }
  // Of every record: walked, nonFinitePrices and timeBackwards (within each file).
  tickio::CheckCounts counts;
  std::uint64_t drawn = 0;
  std::uint64_t timesBefore1970 = 0;  // of the records with a finite price; left out too
  std::uint64_t negativeVolumes = 0;  // of every record
  std::int32_t earliest = 0;          // of the records drawn
  std::int32_t latest = 0;

 private:
  ColumnAggregator aggregator_;
  VolumeBins volumes_;
  std::uint64_t inFile_ = 0;
  std::int32_t previousTime_ = 0;
};

// The most lines of notes a chart holds, whatever its files.
inline constexpr std::size_t kMostNoteLines = 4;

// One file of a chart: its name as given, and how its walk went.
struct ChartFile {
  std::string_view name;
  tickio::WalkResult walk;
  bool opened = true;  // false: it could not be opened or examined, and was not walked
};

// The picture of the walked files of one stock: `stock` as the title names
// it (stockOfPathText), their times those of the zone's wall clock, which
// the caption names by its offset where it has one for all the records drawn.
// What is wrong with a file is a note; with several files, one that names it.
ChartPicture chartOf(std::string_view stock, std::span<const ChartFile> files,
                     const ChartRecords& records, ChartSize size, ChartGaps gaps,
                     const dump::ClockZone& zone);

// The line of the columns' points, broken where the axis says.
std::vector<std::vector<PricePoint>> lineOfColumns(const std::vector<ChartColumn>& columns,
                                                   const TimeAxis& axis);
// The line of points in time order, broken where the axis says.
std::vector<std::vector<PricePoint>> lineOfPoints(const std::vector<PricePoint>& points,
                                                  const TimeAxis& axis);

}  // namespace chart
