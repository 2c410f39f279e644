// Local calendar fields of a tick time, as the C library's local-time
// conversion gives them, with the library called about twice per hour of
// input instead of once per record.
#pragma once

#include <cstdint>
#include <optional>

namespace dump {

struct CalendarFields {
  int year = 0;   // e.g. 2026
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 on a leap second
  friend bool operator==(const CalendarFields&, const CalendarFields&) = default;
};

// Reads the zone setting (TZ or the system's) once, before any conversion.
void initialiseTimeZone();

// One call of the library's conversion (localtime_r, or localtime_s on
// Windows). Nothing when the library gives no fields.
std::optional<CalendarFields> libraryLocalTime(std::int64_t time);

class LocalTimeConverter {
 public:
  // Fields for a tick time; nothing for a time before the epoch, which not
  // every platform's library converts, so that a file dumps alike everywhere.
  std::optional<CalendarFields> convert(std::int32_t time);

  // The local date and time of `time` counted as seconds from 1970-01-01
  // 00:00 local, when the hour around it has a single UTC offset; nothing
  // otherwise, and then convert() asks the library.
  std::optional<std::int64_t> localSeconds(std::int32_t time) {
    if (time < 0) return std::nullopt;
    const std::int64_t hourStart = hourStartOf(time);
    if (hourStart != hourStart_) enterHour(hourStart);
    if (!hourHasOneOffset_) return std::nullopt;
    return time + hourOffset_;
  }

  CalendarFields fieldsFromLocalSeconds(std::int64_t localSeconds);

  // The hours whose offset is checked once: [hourStartOf(t), + kHourSeconds).
  static constexpr std::int64_t kHourSeconds = 3600;
  static std::int64_t hourStartOf(std::int32_t time) { return time - time % kHourSeconds; }

 private:
  void enterHour(std::int64_t hourStart);

  std::int64_t hourStart_ = -1;
  // Within an hour whose UTC offset is the same at its first and last second
  // the local time is the UTC time plus that offset.
  bool hourHasOneOffset_ = false;
  std::int64_t hourOffset_ = 0;

  std::int64_t cachedDay_ = INT64_MIN;
  int cachedYear_ = 0;
  int cachedMonth_ = 0;
  int cachedDayOfMonth_ = 0;
};

}  // namespace dump
