#include "axis_ticks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "csv_rows.h"

namespace tickcat {

std::string utcText(std::int32_t time) {
  char text[kMaxUtcText];
  return std::string(text, writeUtcDateTime(text, time));
}

std::string decimalText(double value, int decimals) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string result(text, static_cast<std::size_t>(std::max(length, 0)));
  if (result == "-0.00" || result == "-0") result.erase(0, 1);
  return result;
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
  if (high == low) {
    ticks.push_back({low, decimalText(low, 2)});
    return ticks;
  }
  const double step = roundStep((high - low) / most);
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  for (double price = std::ceil(low / step - 1e-9) * step; price <= high + step * 1e-9;
       price += step) {
    ticks.push_back({price, decimalText(price, decimals)});
  }
  return ticks;
}

}  // namespace tickcat
