// The stored times' clock as text. A tick file's time counts the exchange's
// wall clock as if it were UTC, so its fields read as UTC are that clock's
// date and time, with no machine zone involved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dump {

// The longest text of writeDateTime, with room to spare: "1901-12-13 20:45:52".
inline constexpr std::size_t kMaxDateTimeText = 24;

// The time's fields as "YYYY-MM-DD HH:MM:SS", read as UTC by the proleptic
// Gregorian calendar. Any int32, negative ones included.
char* writeDateTime(char* out, std::int32_t time);

// An offset east of UTC of under a day, in minutes, as "+HH:MM" or "-HH:MM"
// ("+00:00" for none).
char* writeUtcOffset(char* out, int minutes);

}  // namespace dump
