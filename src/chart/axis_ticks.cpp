#include "chart/axis_ticks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "texts/clock_text.h"

namespace chart {

std::string clockText(std::int32_t time) {
  char text[dump::kMaxDateTimeText];
  return std::string(text, dump::writeDateTime(text, time));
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

// The first multiple of `step` (> 0) at `time` or after it: rounded up, for
// times before 1970 too, where division rounds toward zero.
std::int64_t firstMultipleFrom(std::int64_t time, std::int64_t step) {
  const std::int64_t below = time / step * step;
  return below < time ? below + step : below;
}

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
          {time, clockText(static_cast<std::int32_t>(time)).substr(labelFrom, labelLength)});
    }
    return true;
  };
  const double span = static_cast<double>(through - from);
  // Up to steps of 20 days, a whole number of seconds from the epoch (so
  // days begin at the clock's midnight); beyond, whole months from January.
  static constexpr std::int64_t kSecondSteps[] = {
      1,    2,    5,    10,    15,    30,    60,    120,    300,    600,    900,
      1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 864000, 1728000};
  for (const std::int64_t step : kSecondSteps) {
    if (span / static_cast<double>(step) > most) continue;
    const bool severalDays = dayOf(from) != dayOf(through);
    const std::size_t labelFrom = step >= 86400 ? 0 : step < 60 ? 11 : severalDays ? 5 : 11;
    const std::size_t labelLength = step >= 86400 ? 10 : step < 60 ? 8 : severalDays ? 11 : 5;
    for (std::int64_t time = firstMultipleFrom(from, step); add(time, labelFrom, labelLength);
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

namespace {

// Sub-day steps of time ticks, in seconds.
constexpr std::int64_t kStepsWithinADay[] = {1,   2,   5,    10,   15,   30,    60,    120,  300,
                                             600, 900, 1800, 3600, 7200, 10800, 21600, 43200};
// Pixels a tick label is drawn in, at most, per character; pixels between
// two labels, at least; pixels from one time tick to the next, about.
constexpr double kLabelCharWidth = 7.0;
constexpr double kLabelSpacing = 12.0;
constexpr double kTickSpacing = 90.0;

double labelWidth(const std::string& label) {
  return kLabelCharWidth * static_cast<double>(label.size());
}

// Ticks in order of position, of which those whose labels would overlap the
// ticks already kept are left out, in turn.
class TickPlacer {
 public:
  // Whether `tick` fits beside every tick kept so far; if so, keeps it.
  bool place(AxisTick tick) {
    const double half = labelWidth(tick.label) / 2;
    const auto at = std::lower_bound(kept_.begin(), kept_.end(), tick.position,
                                     [](const AxisTick& t, double p) { return t.position < p; });
    if (at != kept_.end() &&
        at->position - labelWidth(at->label) / 2 - kLabelSpacing < tick.position + half) {
      return false;
    }
    if (at != kept_.begin()) {
      const AxisTick& before = *(at - 1);
      if (before.position + labelWidth(before.label) / 2 + kLabelSpacing > tick.position - half) {
        return false;
      }
    }
    kept_.insert(at, std::move(tick));
    return true;
  }
  std::vector<AxisTick> take() { return std::move(kept_); }

 private:
  std::vector<AxisTick> kept_;
};

// The label of a day's first tick: its date and the time of its first trade
// (or of its midnight, within trading that goes on through it); the year too
// where the chart's days are of more than one.
std::string dayOpenLabel(std::int64_t time, bool years) {
  const std::string text = clockText(static_cast<std::int32_t>(time));
  return years ? text.substr(0, 16) : text.substr(5, 11);  // [YYYY-]MM-DD HH:MM
}

// Where each trading day opens, in time order: at the start of a stretch of
// trading on a later day than the one before, or at midnight within one.
struct DayOpen {
  std::int64_t time;
  bool midnight;
};
std::vector<DayOpen> dayOpens(const TimeAxis& axis) {
  std::vector<DayOpen> days;
  std::int64_t previousDay = INT64_MIN;
  for (const TradingStretch& stretch : axis.trading) {
    std::int64_t day = dayOf(stretch.firstTime);
    if (day != previousDay) days.push_back({stretch.firstTime, false});
    for (++day; day * kDay <= stretch.lastTime; ++day) days.push_back({day * kDay, true});
    previousDay = dayOf(stretch.lastTime);
  }
  return days;
}

// Whether the days lie in more than one year, so that their labels need it.
bool manyYears(const std::vector<DayOpen>& days) {
  if (days.size() < 2) return false;
  const auto yearOf = [](std::int64_t time) {
    return clockText(static_cast<std::int32_t>(time)).substr(0, 4);
  };
  return yearOf(days.front().time) != yearOf(days.back().time);
}

std::vector<AxisTick> wallClockTicks(const TimeAxis& axis, int columns) {
  const AxisRun& run = axis.runs.front();
  const std::int64_t from = run.firstKey << axis.shift;
  const std::int64_t through = from + (run.keys << axis.shift);
  std::vector<AxisTick> round;
  for (TimeTick& tick : timeTicks(from, through, std::max(2, columns / 90))) {
    const double position = axis.position(run, tick.time);
    if (position > columns) break;
    round.push_back({position, std::move(tick.label)});
  }
  // Each day's open first, where there is room for all of them, then the
  // round times between that fit.
  const std::vector<DayOpen> days = dayOpens(axis);
  const bool years = manyYears(days);
  TickPlacer placer;
  std::size_t placed = 0;
  for (const DayOpen& day : days) {
    placed += placer.place({axis.position(run, day.time), dayOpenLabel(day.time, years)});
  }
  if (placed < days.size()) return round;
  // The opens name the days: round times within them need no date.
  for (AxisTick& tick : round) {
    if (tick.label.size() == 11) tick.label.erase(0, 6);  // MM-DD HH:MM
    placer.place(std::move(tick));
  }
  return placer.take();
}

std::vector<AxisTick> tradingTimeTicks(const TimeAxis& axis) {
  // Where each trading day begins: at the start of a run on a later day
  // than the one before, or at midnight within a run.
  struct DayStart {
    double position;
    std::int64_t time;
  };
  std::vector<DayStart> days;
  const std::vector<DayOpen> opens = dayOpens(axis);
  for (const DayOpen& day : opens) {
    const AxisRun& run = axis.runOf(day.time);
    days.push_back(
        {day.midnight ? axis.position(run, day.time) : static_cast<double>(run.firstColumn),
         day.time});
  }
  // Days with their open time, or the first of each month or year: the
  // finest level of which at least half can be named without overlapping
  // (or beyond which there would be a single one).
  struct Level {
    std::size_t labelFrom;
    std::size_t labelLength;
    std::size_t keyLength;  // of the date, the part that must change for a tick
  };
  const Level levels[] = {
      {manyYears(opens) ? 0u : 5u, manyYears(opens) ? 16u : 11u, 10}, {0, 7, 7}, {0, 4, 4}};
  const auto ticksAt = [&days](const Level& level) {
    std::vector<AxisTick> ticks;
    std::string previousKey;
    for (const DayStart& day : days) {
      const std::string date = clockText(static_cast<std::int32_t>(day.time));
      if (date.compare(0, level.keyLength, previousKey) == 0) continue;
      previousKey = date.substr(0, level.keyLength);
      ticks.push_back({day.position, date.substr(level.labelFrom, level.labelLength)});
    }
    return ticks;
  };
  TickPlacer placer;
  std::size_t named = 0;
  for (std::size_t l = 0; l < std::size(levels); ++l) {
    const std::vector<AxisTick> ticks = ticksAt(levels[l]);
    TickPlacer trial;
    named = 0;
    for (const AxisTick& tick : ticks) named += trial.place(tick);
    if (2 * named >= ticks.size() || l + 1 == std::size(levels) ||
        ticksAt(levels[l + 1]).size() < 2) {
      placer = std::move(trial);
      break;
    }
  }

  // Where every day is named, the time where the trading resumes after each
  // gap within a day, and round times within the trading, at a step about
  // kTickSpacing apart.
  if (named == days.size()) {
    std::int64_t previousDay = INT64_MIN;
    for (const AxisRun& run : axis.runs) {
      if (dayOf(run.firstTime) == previousDay) {
        placer.place(
            {static_cast<double>(run.firstColumn), clockText(run.firstTime).substr(11, 5)});
      }
      previousDay = dayOf(run.lastTime);
    }
    double seconds = 0;
    double runColumns = 0;
    for (const AxisRun& run : axis.runs) {
      seconds += static_cast<double>(run.keys) * static_cast<double>(std::int64_t{1} << axis.shift);
      runColumns += run.columns;
    }
    const double perSecond = runColumns / seconds;
    for (const std::int64_t step : kStepsWithinADay) {
      if (static_cast<double>(step) * perSecond < kTickSpacing) continue;
      for (const AxisRun& run : axis.runs) {
        for (std::int64_t time = firstMultipleFrom(run.firstTime, step); time <= run.lastTime;
             time += step) {
          if (time % kDay == 0) continue;  // a day tick
          placer.place({axis.position(run, time),
                        clockText(static_cast<std::int32_t>(time)).substr(11, step < 60 ? 8 : 5)});
        }
      }
      break;
    }
  }
  return placer.take();
}

}  // namespace

std::vector<AxisTick> timeAxisTicks(const TimeAxis& axis, int columns) {
  if (axis.runs.empty()) return {};
  return axis.collapsed ? tradingTimeTicks(axis) : wallClockTicks(axis, columns);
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

}  // namespace chart
