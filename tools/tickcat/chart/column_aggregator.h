// The chart's per-column aggregation: the records of each pixel column
// reduced to its first, last, lowest and highest price (M4, Jugel et al.,
// VLDB 2014) and its volume sum, which draw the same pixels as a line through
// every record would; and the time axis that says which column a time is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tickcat {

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

}  // namespace tickcat
