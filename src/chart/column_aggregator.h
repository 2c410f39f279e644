// The chart's per-column aggregation: the records of each pixel column
// reduced to its first, last, lowest and highest price (M4, Jugel et al.,
// VLDB 2014) and its volume sum, which draw the same pixels as a line through
// every record would; and the time axis that says which column a time is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace chart {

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

// How the time axis draws the stretches without trades that break the line.
enum class ChartGaps {
  kCollapse = 0,  // as a thin gap of a few pixels: the trading time fills the plot (the default)
  kKeep,          // as the wall-clock time they take
};

// The shortest lack of trades that breaks the line, at least.
inline constexpr std::int64_t kFewMinutes = 300;

// A stretch of time drawn over columns of its own: all of it with
// ChartGaps::kKeep, else the trading between two gaps. Its buckets (of the
// axis's width) are spread evenly over its columns, each column holding the
// whole buckets whose middle falls in it.
struct AxisRun {
  std::int64_t firstKey = 0;   // its first bucket: the seconds from firstKey << shift on
  std::int64_t keys = 1;       // its buckets, with trades or without, from firstKey on
  std::int32_t firstTime = 0;  // its earliest record
  std::int32_t lastTime = 0;   // its latest record
  int firstColumn = 0;
  int columns = 1;
};

// A stretch of trading between two breaks of the line: its earliest and
// latest records.
struct TradingStretch {
  std::int32_t firstTime = 0;
  std::int32_t lastTime = 0;
};

inline constexpr std::int64_t kDay = 86400;

// The day of a time of the stored clock, counted from 1970-01-01 and rounded
// down, before 1970 too.
inline std::int64_t dayOf(std::int64_t time) { return (time >= 0 ? time : time - 86399) / kDay; }

// What a break in the trading is: one within an exchange day (a lunch
// break), or the night to another day (weekends and holidays too), where the
// date changes across it.
enum class BreakKind { kWithinDay, kNight };
inline BreakKind breakKind(std::int32_t before, std::int32_t after) {
  return dayOf(before) == dayOf(after) ? BreakKind::kWithinDay : BreakKind::kNight;
}

// The time axis: which column the records of a time are drawn in, and
// where any time of the axis lies.
struct TimeAxis {
  int shift = 0;           // a bucket holds 2^shift seconds
  bool collapsed = false;  // gaps drawn as gapWidth pixels between runs
  // The shortest lack of trades drawn as a break in the line (a gap between
  // runs where collapsed): a few minutes, and never less than two columns of
  // the wall-clock axis, so that a break never falls inside a column.
  std::int64_t breakSeconds = kFewMinutes;
  int gapWidth = 0;           // pixels between two runs
  std::vector<AxisRun> runs;  // in time order; none without records
  // The trading between the breaks, in time order, gaps kept or not: where
  // collapsed, one for one with the runs.
  std::vector<TradingStretch> trading;

  // The run holding the bucket of `time` (the nearest where none does).
  const AxisRun& runOf(std::int64_t time) const;
  // The column that the records at `time`, a time of the records aggregated, are in.
  int column(std::int64_t time) const;
  // Where `time` lies within `run`, in columns from the plot's left edge:
  // the middle of its second.
  double position(const AxisRun& run, std::int64_t time) const;
  double position(std::int64_t time) const { return position(runOf(time), time); }
  // Where the second `time` begins within `run`, in columns from the plot's
  // left edge: the run's seconds spread evenly over its columns.
  double edge(const AxisRun& run, std::int64_t time) const;
  // The seconds a run spans, from its first bucket to the end of its last.
  std::int64_t seconds(const AxisRun& run) const { return run.keys << shift; }
  std::int64_t start(const AxisRun& run) const { return run.firstKey << shift; }
  // The columns a second of the runs takes, on average over them.
  double columnsPerSecond() const;
  // Whether the line breaks between two points in time order.
  bool breaksBetween(PricePoint earlier, PricePoint later) const;
};

// Aggregates records in time order or not, with no prior knowledge of their
// range: in buckets of one second at first, of which there may be many more
// than the plot's columns (8 a column), and which double in width each time
// more of them hold records than that. Only buckets that hold records take
// memory, so that nights and weekends without trades cost nothing and the
// trading time between them keeps its resolution.
class ColumnAggregator {
 public:
  explicit ColumnAggregator(int columns);
  void add(PricePoint point, std::int32_t volume);
  bool empty() const { return buckets_.empty(); }

  struct Result {
    TimeAxis axis;
    std::vector<ChartColumn> columns;  // one per plot column, in time order
  };
  // The buckets grouped into the plot's columns: whole buckets to a column,
  // over the wall-clock time or, with the gaps collapsed, over the trading
  // time between the gaps, found here between the buckets.
  Result result(ChartGaps gaps) const;

 private:
  std::int64_t keyOf(const ChartColumn& bucket) const {
    return std::int64_t{bucket.first.time} >> shift_;
  }
  std::size_t slotOf(std::int64_t key) const;
  void widenBuckets();
  void index();

  int columns_;
  std::size_t capacity_;
  std::vector<ChartColumn> buckets_;  // those holding records, in no order
  std::vector<std::uint32_t> slots_;  // a hash table of buckets_'s positions by key
  int shift_ = 0;                     // a bucket holds 2^shift_ seconds
  std::int64_t lastKey_ = 0;          // the bucket the latest record went into
  std::size_t lastBucket_ = SIZE_MAX;
};

}  // namespace chart
