// The chart's axes: where the ticks of the time and price axes fall, and
// their labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chart/column_aggregator.h"

namespace chart {

// A stored time as YYYY-MM-DD HH:MM:SS: its fields read as UTC, which are
// the wall clock it counts.
std::string clockText(std::int32_t time);

// The most characters of an axis label: what the margin left of the plot
// holds at the chart's font size.
inline constexpr std::size_t kMaxLabelLength = 9;

// A number with `decimals` digits after the point, never a negative zero.
std::string decimalText(double value, int decimals = 2);
// A number in scientific notation with `decimals` digits after the point,
// trailing zeros left out: 1.5e38, -2e-45, 0.
std::string scientificText(double value, int decimals);
// A number as a label of at most kMaxLabelLength characters: with `decimals`
// digits after the point where that fits and shows its leading digit, else
// in scientific notation.
std::string shortNumber(double value, int decimals);

// The ticks of a time axis from `from` to `through` (seconds since 1970),
// at most `most` of them, at a round step: seconds, minutes or hours labelled
// HH:MM (MM-DD HH:MM over several days, HH:MM:SS under a minute), days
// labelled YYYY-MM-DD, months YYYY-MM, years YYYY; of the stored times'
// clock, its days from midnight to midnight as clockText has them.
struct TimeTick {
  std::int64_t time = 0;
  std::string label;
};
std::vector<TimeTick> timeTicks(std::int64_t from, std::int64_t through, int most);

// A tick of a chart's time axis, where the chart draws it.
struct AxisTick {
  double position = 0.0;  // in columns from the plot's left edge
  std::string label;
};
// The ticks of a chart's time axis over `columns` pixel columns. Over the
// wall clock, those of timeTicks. With the gaps collapsed, the date where
// each trading day begins (MM-DD; where days are too many to name, the
// first trading day of each month, YYYY-MM, or of each year, YYYY), the time
// where trading resumes after a gap within a day, and round times within the
// trading (HH:MM, or HH:MM:SS at steps under a minute), as many as fit
// without overlapping.
std::vector<AxisTick> timeAxisTicks(const TimeAxis& axis, int columns);

// The ticks of a price axis from `low` to `high`, at most about `most` of
// them: the integer multiples of a round step (1, 2 or 5 times a power of
// ten) between the two, labelled with the step's decimals, or in scientific
// notation where those would be longer than kMaxLabelLength; at one price,
// one tick.
struct PriceTick {
  double price = 0.0;
  std::string label;
};
std::vector<PriceTick> priceTicks(double low, double high, int most);

}  // namespace chart
