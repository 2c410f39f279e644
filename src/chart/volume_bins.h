// The chart's volume bars: volume summed over fixed intervals of the stored
// clock (1 minute, 5 minutes, a day...), the same intervals whichever way the
// time axis is drawn, so that a bar's height is a sum an analyst can name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "chart/column_aggregator.h"

namespace chart {

// The intervals a bar may sum, in seconds: each starts at a multiple of its
// length from 1970, so minutes, hours and days begin where the clock's do.
inline constexpr std::int64_t kBarIntervals[] = {
    1,           2,          5,           10,          15,          30,           60,
    120,         300,        600,         900,         1800,        3600,         7200,
    kDay,        2 * kDay,   5 * kDay,    10 * kDay,   20 * kDay,   50 * kDay,    100 * kDay,
    200 * kDay,  500 * kDay, 1000 * kDay, 2000 * kDay, 5000 * kDay, 10000 * kDay, 20000 * kDay,
    50000 * kDay};

// The narrowest a bar may be, in pixels.
inline constexpr double kMinBarWidth = 2.0;

// One interval's sum.
struct VolumeBar {
  std::int64_t start = 0;  // seconds from 1970 of the stored clock
  std::int64_t volume = 0;
};

// Volume sums of intervals of `unit()` seconds, kept for those that hold
// records, in one streaming pass with no prior knowledge of the range. When
// more than 4 a pixel column hold records, the unit grows to one that every
// interval a bar could then be (at least 4 units, see barInterval) is a
// whole number of, so that memory stays bounded and the sums stay exact.
class VolumeBins {
 public:
  explicit VolumeBins(int columns);
  // A record's volume; `time` from 1970 on.
  void add(std::int32_t time, std::int64_t volume);
  std::int64_t unit() const { return unit_; }
  // The sums over intervals of `seconds`, a multiple of unit(): those that
  // hold records, in time order.
  std::vector<VolumeBar> sums(std::int64_t seconds) const;

 private:
  void coarsen();

  std::size_t most_;
  std::int64_t unit_ = 1;
  std::unordered_map<std::int64_t, std::int64_t> bins_;  // by time / unit_
  std::int64_t lastKey_ = -1;
  std::int64_t* last_ = nullptr;  // the bin of lastKey_
};

// The shortest of kBarIntervals that is a whole number of `unit` seconds
// and at least kMinBarWidth pixels wide at `columnsPerSecond`; the longest
// where none is.
std::int64_t barInterval(double columnsPerSecond, std::int64_t unit);

// The volume the top of the volume axis stands for. Where a few bars are far
// larger than the rest (a day's opening and closing auctions), found by size
// whatever their time: more than kOutlierFactor times the bar at the
// kAxisQuantile of the positive bars, the axis is scaled to the largest of
// the others and those few are clipped at its top; otherwise it is the
// largest bar. 0 where no bar is positive.
inline constexpr double kAxisQuantile = 0.9;
inline constexpr std::int64_t kOutlierFactor = 12;
std::int64_t volumeAxisTop(const std::vector<VolumeBar>& bars);

// An interval of kBarIntervals as text: "10 s", "5 min", "2 h", "1 day", "5 days".
std::string intervalText(std::int64_t seconds);
// What a bar sums, for the axis: "volume per 5 min", "volume per 10 s",
// "volume per day".
std::string barIntervalText(std::int64_t seconds);

}  // namespace chart
