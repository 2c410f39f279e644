#include "chart/volume_bins.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>

namespace chart {

namespace {

// Bins that may hold records, per pixel column. Past this many a bar spans
// more than 4 units (see barInterval), so a coarser unit loses nothing.
constexpr std::size_t kBinsPerColumn = 4;

// The unit after `unit`: the greatest common divisor of the intervals a bar
// may still take once the bins are more than kBinsPerColumn a column. Then
// the plot's runs span more than 2 units a column (the bins of a run number
// at most its units and 2), so a bar of kMinBarWidth pixels spans more than
// 4 units.
std::int64_t coarserUnit(std::int64_t unit) {
  std::int64_t next = 0;
  for (const std::int64_t interval : kBarIntervals) {
    if (interval > 4 * unit) next = std::gcd(next, interval);
  }
  return next == 0 ? unit * 2 : next;
}

}  // namespace

VolumeBins::VolumeBins(int columns)
    : most_(kBinsPerColumn * static_cast<std::size_t>(std::max(columns, 1))) {}

void VolumeBins::add(std::int32_t time, std::int64_t volume) {
  const std::int64_t key = time / unit_;
  if (last_ == nullptr || key != lastKey_) {
    if (bins_.size() >= most_ && bins_.find(key) == bins_.end()) {
      coarsen();
      add(time, volume);
      return;
    }
    last_ = &bins_[key];  // elements stay where they are as the table grows
    lastKey_ = key;
  }
  *last_ += volume;
}

void VolumeBins::coarsen() {
  do {
    const std::int64_t unit = coarserUnit(unit_);
    std::unordered_map<std::int64_t, std::int64_t> merged;
    for (const auto& [key, volume] : bins_) merged[key * unit_ / unit] += volume;
    bins_ = std::move(merged);
    unit_ = unit;
  } while (bins_.size() >= most_);
  last_ = nullptr;
}

std::vector<VolumeBar> VolumeBins::sums(std::int64_t seconds) const {
  std::vector<VolumeBar> bars;
  bars.reserve(bins_.size());
  for (const auto& [key, volume] : bins_) bars.push_back({key * unit_, volume});
  std::sort(bars.begin(), bars.end(),
            [](const VolumeBar& a, const VolumeBar& b) { return a.start < b.start; });
  std::vector<VolumeBar> summed;
  for (const VolumeBar& bar : bars) {
    const std::int64_t start = bar.start / seconds * seconds;
    if (summed.empty() || summed.back().start != start) summed.push_back({start, 0});
    summed.back().volume += bar.volume;
  }
  return summed;
}

std::int64_t barInterval(double columnsPerSecond, std::int64_t unit) {
  for (const std::int64_t interval : kBarIntervals) {
    if (interval % unit == 0 && static_cast<double>(interval) * columnsPerSecond >= kMinBarWidth) {
      return interval;
    }
  }
  return kBarIntervals[std::size(kBarIntervals) - 1];
}

std::int64_t volumeAxisTop(const std::vector<VolumeBar>& bars) {
  std::vector<std::int64_t> positive;
  for (const VolumeBar& bar : bars) {
    if (bar.volume > 0) positive.push_back(bar.volume);
  }
  if (positive.empty()) return 0;
  std::sort(positive.begin(), positive.end());
  // The nearest rank: the smallest value at or above the quantile's share.
  const auto rank =
      static_cast<std::size_t>(std::ceil(kAxisQuantile * static_cast<double>(positive.size())));
  const std::int64_t typical = positive[std::max<std::size_t>(rank, 1) - 1];
  const std::int64_t bound =
      typical > INT64_MAX / kOutlierFactor ? INT64_MAX : typical * kOutlierFactor;
  const auto kept = std::upper_bound(positive.begin(), positive.end(), bound);
  return *(kept - 1);  // the largest at or under the bound: typical is one
}

std::string intervalText(std::int64_t seconds) {
  if (seconds % kDay == 0) {
    return std::to_string(seconds / kDay) + (seconds == kDay ? " day" : " days");
  }
  if (seconds % 3600 == 0 && seconds > 3600) return std::to_string(seconds / 3600) + " h";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

std::string barIntervalText(std::int64_t seconds) {
  return "volume per " + (seconds == kDay ? std::string("day") : intervalText(seconds));
}

}  // namespace chart
