#include "axis_ticks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "csv_rows.h"

namespace tickcat {

std::string utcText(std::int32_t time) {
  char text[kMaxUtcText];
  return std::string(text, writeUtcDateTime(text, time));
}

std::string decimalText(double value, int decimals) {
  char text[400];  // the widest double at any number of decimals up to 40
  const int length = std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 40), value);
  std::string result(text, static_cast<std::size_t>(std::clamp(length, 0, 399)));
  // A value that rounds to zero is zero, with no sign.
  if (result.rfind('-', 0) == 0 && result.find_first_of("123456789") == std::string::npos) {
    result.erase(0, 1);
  }
  return result;
}

std::string scientificText(double value, int decimals) {
  if (value == 0) return "0";
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", std::clamp(decimals, 0, 16), value);
  std::string mantissa = text;
  const std::size_t e = mantissa.find('e');
  const int exponent = std::atoi(mantissa.c_str() + e + 1);
  mantissa.erase(e);
  if (mantissa.find('.') != std::string::npos) {
    mantissa.erase(mantissa.find_last_not_of('0') + 1);
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  return mantissa + "e" + std::to_string(exponent);
}

namespace {

// The power of ten of a value's leading digit.
int decade(double value) {
  return static_cast<int>(std::floor(std::log10(std::fabs(value)) + 1e-12));
}

// `value` in scientific notation showing its digits down to the power of
// ten `lowestDecade`, or fewer where that would be longer than a label may be.
std::string shortScientific(double value, int lowestDecade) {
  if (value == 0) return "0";
  for (int decimals = std::max(0, decade(value) - lowestDecade);; --decimals) {
    std::string text = scientificText(value, decimals);
    if (text.size() <= kMaxLabelLength || decimals == 0) return text;
  }
}

}  // namespace

std::string shortNumber(double value, int decimals) {
  std::string text = decimalText(value, decimals);
  // Fixed decimals where they fit and show the value's leading digit.
  if (text.size() <= kMaxLabelLength &&
      (value == 0 || std::fabs(value) >= std::pow(10.0, -decimals))) {
    return text;
  }
  return shortScientific(value, decade(value) - 5);
}

namespace {

// The smallest step of 1, 2 or 5 times a power of ten that is at least `rough`.
double roundStep(double rough) {
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= rough * (1 - 1e-9)) return factor * power;
  }
  return 10 * power;
}

}  // namespace

std::vector<TimeTick> timeTicks(std::int64_t from, std::int64_t through, int most) {
  using namespace std::chrono;
  std::vector<TimeTick> ticks;
  // Adds the tick at `time` if it lies on the axis; false once past its end.
  const auto add = [&ticks, from, through](std::int64_t time, std::size_t labelFrom,
                                           std::size_t labelLength) {
    if (time > through || time > INT32_MAX) return false;
    if (time >= from) {
      ticks.push_back(
          {time, utcText(static_cast<std::int32_t>(time)).substr(labelFrom, labelLength)});
    }
    return true;
  };
  const double span = static_cast<double>(through - from);
  // Up to steps of 20 days, a whole number of seconds from the epoch (so
  // days begin at midnight UTC); beyond, whole months from January.
  static constexpr std::int64_t kSecondSteps[] = {
      1,    2,    5,    10,    15,    30,    60,    120,    300,    600,    900,
      1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 864000, 1728000};
  for (const std::int64_t step : kSecondSteps) {
    if (span / static_cast<double>(step) > most) continue;
    const bool severalDays = from / 86400 != through / 86400;
    const std::size_t labelFrom = step >= 86400 ? 0 : step < 60 ? 11 : severalDays ? 5 : 11;
    const std::size_t labelLength = step >= 86400 ? 10 : step < 60 ? 8 : severalDays ? 11 : 5;
    for (std::int64_t time = (from + step - 1) / step * step; add(time, labelFrom, labelLength);
         time += step) {
    }
    return ticks;
  }
  static constexpr int kMonthSteps[] = {1, 2, 3, 6, 12, 24, 60, 120, 240, 600};
  const double months = span / (86400 * 30.44);
  int step = kMonthSteps[std::size(kMonthSteps) - 1];
  for (const int candidate : kMonthSteps) {
    if (months / candidate <= most) {
      step = candidate;
      break;
    }
  }
  const year_month_day first{floor<days>(sys_seconds{seconds{from}})};
  const int firstMonth =
      static_cast<int>(first.year()) * 12 + static_cast<int>(unsigned{first.month()}) - 1;
  for (int month = firstMonth / step * step;; month += step) {
    const year_month_day start{year{month / 12},
                               std::chrono::month{static_cast<unsigned>(month % 12 + 1)}, day{1}};
    const std::int64_t time = sys_seconds{sys_days{start}}.time_since_epoch().count();
    if (!add(time, 0, step >= 12 ? 4 : 7)) break;
  }
  return ticks;
}

std::vector<PriceTick> priceTicks(double low, double high, int most) {
  std::vector<PriceTick> ticks;
  if (!(high > low)) {
    ticks.push_back({low, shortNumber(low, 2)});
    return ticks;
  }
  // Integer multiples of the step, each computed afresh: no drift, and 0 exactly.
  const double step = roundStep((high - low) / std::max(most, 1));
  const auto first = static_cast<std::int64_t>(std::ceil(low / step - 1e-9));
  const auto last = static_cast<std::int64_t>(std::floor(high / step + 1e-9));
  const int stepDecade = decade(step);
  const int decimals = std::max(0, -stepDecade);
  bool fixedFits = true;
  for (std::int64_t k = first; k <= last; ++k) {
    const double price = static_cast<double>(k) * step;
    ticks.push_back({price, decimalText(price, decimals)});
    fixedFits = fixedFits && ticks.back().label.size() <= kMaxLabelLength;
  }
  // Beyond a label's width, every label in scientific notation down to the
  // step's leading digit, or as near it as fits.
  if (!fixedFits) {
    for (PriceTick& tick : ticks) tick.label = shortScientific(tick.price, stepDecade);
  }
  return ticks;
}

}  // namespace tickcat
