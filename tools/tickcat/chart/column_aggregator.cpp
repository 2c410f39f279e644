#include "column_aggregator.h"

#include <algorithm>
#include <cmath>

namespace tickcat {

void ChartColumn::add(PricePoint point, std::int32_t pointVolume) {
  if (records == 0) {
    first = last = low = high = point;
  } else {
    if (point.time < first.time) first = point;
    if (point.time >= last.time) last = point;
    if (point.price < low.price) low = point;
    if (point.price > high.price) high = point;
  }
  ++records;
  volume += pointVolume;
}

void ChartColumn::append(const ChartColumn& later) {
  if (later.records == 0) return;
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

std::int64_t TimeAxis::breakSeconds() const {
  constexpr std::int64_t kFewMinutes = 300;
  return std::max(kFewMinutes, static_cast<std::int64_t>(std::ceil(2 * secondsPerColumn)));
}

namespace {

// Buckets per plot column, at least: a widening leaves the range filling
// more than half of them, 4 per column, so the columns that whole buckets
// are grouped into at the end fill at least 4/5 of the plot.
constexpr std::size_t kBucketsPerColumn = 8;

std::size_t ringSize(int columns) {
  std::size_t size = 1;
  while (size < kBucketsPerColumn * static_cast<std::size_t>(std::max(columns, 1))) size *= 2;
  return size;
}

}  // namespace

ColumnAggregator::ColumnAggregator(int columns)
    : columns_(std::max(columns, 1)), buckets_(ringSize(columns)) {}

void ColumnAggregator::add(PricePoint point, std::int32_t volume) {
  std::int64_t key = std::int64_t{point.time} >> shift_;
  if (!any_) {
    any_ = true;
    lowKey_ = highKey_ = key;
  } else if (key < lowKey_ || key > highKey_) {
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
  std::rotate(
      buckets_.begin(),
      buckets_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(lowKey_) & mask),
      buckets_.end());
  const std::int64_t newLowKey = lowKey_ >> 1;
  for (std::int64_t key = lowKey_; key <= highKey_; ++key) {
    const auto from = static_cast<std::size_t>(key - lowKey_);
    const auto to = static_cast<std::size_t>((key >> 1) - newLowKey);
    if (from == to) continue;
    const ChartColumn moved = buckets_[from];
    buckets_[from] = ChartColumn{};
    buckets_[to].append(moved);
  }
  ++shift_;
  lowKey_ = newLowKey;
  highKey_ >>= 1;
  const std::size_t turn = static_cast<std::size_t>(lowKey_) & mask;
  std::rotate(buckets_.begin(), buckets_.end() - static_cast<std::ptrdiff_t>(turn), buckets_.end());
}

ColumnAggregator::Result ColumnAggregator::result() const {
  Result result;
  result.columns.resize(static_cast<std::size_t>(columns_));
  if (!any_) return result;
  const std::int64_t buckets = highKey_ - lowKey_ + 1;
  result.axis.firstSecond = lowKey_ << shift_;
  // While the buckets are seconds, the range is spread over the whole plot,
  // each column holding the whole seconds whose middle falls in it (one or
  // two, say, for a range just over one second a column: whole buckets
  // grouped into columns would leave half the plot empty); wider buckets
  // number at least 4 a column, which whole buckets grouped into each column
  // fill at least 4/5 of.
  const bool spread = shift_ == 0;
  const std::int64_t perColumn = (buckets + columns_ - 1) / columns_;
  result.axis.secondsPerColumn =
      spread ? static_cast<double>(buckets) / columns_ : static_cast<double>(perColumn << shift_);
  for (std::int64_t key = lowKey_; key <= highKey_; ++key) {
    const std::int64_t offset = key - lowKey_;
    const auto column = static_cast<std::size_t>(
        spread
            ? static_cast<std::int64_t>(result.axis.columnPosition(static_cast<std::int32_t>(key)))
            : offset / perColumn);
    result.columns[std::min(column, result.columns.size() - 1)].append(bucket(key));
  }
  return result;
}

}  // namespace tickcat
