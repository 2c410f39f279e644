// The chart's axes: where the ticks of the time and price axes fall, and
// their labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tickcat {

// A time as YYYY-MM-DD HH:MM:SS in UTC.
std::string utcText(std::int32_t time);

// A number with `decimals` digits after the point, never a negative zero.
std::string decimalText(double value, int decimals = 2);

// The ticks of a time axis from `from` to `through` (seconds since 1970),
// at most `most` of them, at a round step: seconds, minutes or hours labelled
// HH:MM (MM-DD HH:MM over several days, HH:MM:SS under a minute), days
// labelled YYYY-MM-DD, months YYYY-MM, years YYYY; in UTC.
struct TimeTick {
  std::int64_t time = 0;
  std::string label;
};
std::vector<TimeTick> timeTicks(std::int64_t from, std::int64_t through, int most);

// The ticks of a price axis from `low` to `high`, about `most` of them, at a
// round step.
struct PriceTick {
  double price = 0.0;
  std::string label;
};
std::vector<PriceTick> priceTicks(double low, double high, int most);

}  // namespace tickcat
