#include "chart/column_aggregator.h"

#include <algorithm>
#include <cmath>

namespace chart {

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

namespace {

// The column of the bucket `key` in `run`: the one its middle falls in when
// the run's buckets are spread evenly over its columns.
int columnInRun(const AxisRun& run, std::int64_t key) {
  const std::int64_t bucket = std::clamp<std::int64_t>(key - run.firstKey, 0, run.keys - 1);
  return run.firstColumn + static_cast<int>((2 * bucket + 1) * run.columns / (2 * run.keys));
}

}  // namespace

const AxisRun& TimeAxis::runOf(std::int64_t time) const {
  const std::int64_t key = time >> shift;
  const auto after =
      std::upper_bound(runs.begin(), runs.end(), key,
                       [](std::int64_t k, const AxisRun& run) { return k < run.firstKey; });
  return after == runs.begin() ? runs.front() : *(after - 1);
}

int TimeAxis::column(std::int64_t time) const { return columnInRun(runOf(time), time >> shift); }

double TimeAxis::position(const AxisRun& run, std::int64_t time) const {
  const double seconds =
      static_cast<double>(run.keys) * static_cast<double>(std::int64_t{1} << shift);
  return run.firstColumn +
         (static_cast<double>(time - (run.firstKey << shift)) + 0.5) * run.columns / seconds;
}

bool TimeAxis::breaksBetween(PricePoint earlier, PricePoint later) const {
  if (collapsed) return &runOf(earlier.time) != &runOf(later.time);
  return std::int64_t{later.time} - earlier.time > breakSeconds;
}

double TimeAxis::edge(const AxisRun& run, std::int64_t time) const {
  return run.firstColumn +
         static_cast<double>(time - start(run)) * run.columns / static_cast<double>(seconds(run));
}

double TimeAxis::columnsPerSecond() const {
  double columns = 0;
  double spanned = 0;
  for (const AxisRun& run : runs) {
    columns += run.columns;
    spanned += static_cast<double>(seconds(run));
  }
  return spanned > 0 ? columns / spanned : 0.0;
}

namespace {

// Buckets per plot column that may hold records: a widening leaves at least
// half of them, so that a column then spans 4 buckets or more.
constexpr std::size_t kBucketsPerColumn = 8;
constexpr std::uint32_t kNoBucket = UINT32_MAX;
// A gap's width in pixels where the gaps are collapsed, unless they are so
// many that they would take more than a tenth of the plot.
constexpr int kGapWidth = 6;

std::size_t tableSize(std::size_t buckets) {
  std::size_t size = 1;
  while (size < 2 * buckets) size *= 2;  // at most half full
  return size;
}

}  // namespace

ColumnAggregator::ColumnAggregator(int columns)
    : columns_(std::max(columns, 1)),
      capacity_(kBucketsPerColumn * static_cast<std::size_t>(columns_)),
      slots_(tableSize(capacity_), kNoBucket) {
  buckets_.reserve(capacity_);
}

std::size_t ColumnAggregator::slotOf(std::int64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  // Fibonacci hashing: neighbouring keys far apart, any keys spread evenly.
  std::size_t slot =
      static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15u) >> 32) &
      mask;
  while (slots_[slot] != kNoBucket && keyOf(buckets_[slots_[slot]]) != key)
    slot = (slot + 1) & mask;
  return slot;
}

void ColumnAggregator::add(PricePoint point, std::int32_t volume) {
  std::int64_t key = std::int64_t{point.time} >> shift_;
  if (lastBucket_ == SIZE_MAX || key != lastKey_) {
    for (;;) {
      const std::size_t slot = slotOf(key);
      if (slots_[slot] != kNoBucket) {
        lastBucket_ = slots_[slot];
        break;
      }
      if (buckets_.size() < capacity_) {
        lastBucket_ = buckets_.size();
        slots_[slot] = static_cast<std::uint32_t>(lastBucket_);
        buckets_.emplace_back();
        break;
      }
      widenBuckets();
      key = std::int64_t{point.time} >> shift_;
    }
    lastKey_ = key;
  }
  buckets_[lastBucket_].add(point, volume);
}

void ColumnAggregator::widenBuckets() {
  // In place: the buckets in order of time, each pair of neighbours in time
  // merged into one, until there is room for another.
  std::sort(buckets_.begin(), buckets_.end(),
            [](const ChartColumn& a, const ChartColumn& b) { return a.first.time < b.first.time; });
  do {
    ++shift_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      if (kept > 0 && keyOf(buckets_[kept - 1]) == keyOf(buckets_[i])) {
        buckets_[kept - 1].append(buckets_[i]);
      } else {
        buckets_[kept++] = buckets_[i];
      }
    }
    buckets_.resize(kept);
  } while (buckets_.size() >= capacity_);
  std::fill(slots_.begin(), slots_.end(), kNoBucket);
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    slots_[slotOf(keyOf(buckets_[i]))] = static_cast<std::uint32_t>(i);
  }
  lastBucket_ = SIZE_MAX;
}

ColumnAggregator::Result ColumnAggregator::result(ChartGaps gaps) const {
  Result result;
  result.columns.resize(static_cast<std::size_t>(columns_));
  TimeAxis& axis = result.axis;
  axis.shift = shift_;
  axis.collapsed = gaps == ChartGaps::kCollapse;
  if (buckets_.empty()) return result;

  std::vector<std::uint32_t> order(buckets_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return buckets_[a].first.time < buckets_[b].first.time;
  });
  const ChartColumn& earliest = buckets_[order.front()];
  const ChartColumn& latest = buckets_[order.back()];
  // The wall-clock axis decides where the line breaks, in either case.
  const std::int64_t wallKeys = keyOf(latest) - keyOf(earliest) + 1;
  const double wallSeconds =
      static_cast<double>(wallKeys) * static_cast<double>(std::int64_t{1} << shift_);
  axis.breakSeconds =
      std::max(kFewMinutes, static_cast<std::int64_t>(std::ceil(2 * wallSeconds / columns_)));

  // The trading between the breaks, found between the buckets: within one
  // no lack of trades is as long as a break (see breakSeconds).
  std::vector<AxisRun> trading;
  for (const std::uint32_t i : order) {
    const ChartColumn& bucket = buckets_[i];
    if (trading.empty() ||
        std::int64_t{bucket.first.time} - trading.back().lastTime > axis.breakSeconds) {
      trading.push_back({keyOf(bucket), 1, bucket.first.time, bucket.last.time, 0, 1});
    } else {
      trading.back().keys = keyOf(bucket) - trading.back().firstKey + 1;
      trading.back().lastTime = bucket.last.time;
    }
  }
  for (const AxisRun& run : trading) axis.trading.push_back({run.firstTime, run.lastTime});

  if (!axis.collapsed) {
    axis.runs.push_back(
        {keyOf(earliest), wallKeys, earliest.first.time, latest.last.time, 0, columns_});
  } else {
    axis.runs = std::move(trading);
    // Each run gets a column, and the rest of the plot beside the gaps in
    // proportion to its buckets, by rounding the sums so that they add up.
    const auto runs = static_cast<std::int64_t>(axis.runs.size());
    const std::int64_t gapCount = runs - 1;
    axis.gapWidth =
        gapCount == 0
            ? 0
            : static_cast<int>(std::min<std::int64_t>(kGapWidth, columns_ / (10 * gapCount)));
    const std::int64_t share = columns_ - gapCount * axis.gapWidth - runs;
    if (share < 0) return this->result(ChartGaps::kKeep);  // cannot happen: see breakSeconds
    std::int64_t keys = 0;
    for (const AxisRun& run : axis.runs) keys += run.keys;
    std::int64_t summed = 0;
    std::int64_t boundary = 0;
    for (std::int64_t r = 0; r < runs; ++r) {
      AxisRun& run = axis.runs[static_cast<std::size_t>(r)];
      summed += run.keys;
      const std::int64_t next = (2 * ((r + 1) * keys + share * summed) + keys) / (2 * keys);
      run.firstColumn = static_cast<int>(boundary + r * axis.gapWidth);
      run.columns = static_cast<int>(next - boundary);
      boundary = next;
    }
  }

  std::size_t run = 0;
  for (const std::uint32_t i : order) {
    const std::int64_t key = keyOf(buckets_[i]);
    while (key >= axis.runs[run].firstKey + axis.runs[run].keys) ++run;
    const int column = columnInRun(axis.runs[run], key);
    result.columns[static_cast<std::size_t>(column)].append(buckets_[i]);
  }
  return result;
}

}  // namespace chart
