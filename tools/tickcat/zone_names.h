// --timezone's zones: an offset as "+08:00" everywhere, and a name of the
// IANA zone database where the system has one (the C library's, as the
// machine's own zone is read).
#pragma once

#include <optional>
#include <string_view>

#include "texts/clock_zone.h"

namespace tickcat {

// The zone tick files' times count by default: the exchanges' wall clock.
inline constexpr std::string_view kExchangeTimezone = "Asia/Shanghai";

// Whether this build reads zone names (not the Windows program: offsets only).
bool zoneNamesRead();

// The zone of "+HH:MM" or "-HH:MM" (also without the colon), or of a name in
// the system's zone database; nothing for any other text, or a name the
// database lacks.
std::optional<dump::ClockZone> zoneNamed(std::string_view name);

// The zone for no --timezone: Asia/Shanghai by the database, or +08:00 (the
// same since 1992) where the system has none.
dump::ClockZone exchangeZone();

}  // namespace tickcat
