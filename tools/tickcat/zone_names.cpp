#include "tickcat/zone_names.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace tickcat {

namespace {

std::optional<dump::ClockZone> offsetZone(std::string_view text) {
  if (text.size() != 6 && text.size() != 5) return std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  const std::string_view minutesText = text.size() == 6 ? text.substr(4) : text.substr(3);
  if (text.size() == 6 && text[3] != ':') return std::nullopt;
  const std::string_view hoursText = text.substr(1, 2);
  for (const std::string_view digits : {hoursText, minutesText}) {
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  const int hours = (hoursText[0] - '0') * 10 + (hoursText[1] - '0');
  const int minutes = (minutesText[0] - '0') * 10 + (minutesText[1] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  const std::int32_t seconds = (hours * 3600 + minutes * 60) * (text[0] == '-' ? -1 : 1);
  return dump::ClockZone::fixed(seconds);
}

#if !defined(_WIN32)

constexpr std::int64_t kDay = 86400;
// The instants whose offsets matter: those of every int32 wall time, read at
// any offset under a day.
constexpr std::int64_t kFirst = std::int64_t{INT32_MIN} - 2 * kDay;
constexpr std::int64_t kLast = std::int64_t{INT32_MAX} + 2 * kDay;

// A name the database holds as a file of its own: no way out of its folder.
std::optional<std::string> zoneFile(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* folder = std::getenv("TZDIR");
  std::string path = folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo";
  path += '/';
  path += name;
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  if (!file.read(magic, sizeof magic) || std::string_view(magic, 4) != "TZif") return std::nullopt;
  return path;
}

std::int32_t offsetAt(std::int64_t instant) {
  const std::time_t value = static_cast<std::time_t>(instant);
  std::tm fields{};
  if (localtime_r(&value, &fields) == nullptr) return 0;
  return static_cast<std::int32_t>(fields.tm_gmtoff);
}

// The zone's offsets, from the C library reading the zone's file (as TZ
// names it for the run of this alone, the machine's zone put back after):
// its offset a day apart, each change then to the second. No zone changes
// its offset twice within a day.
dump::ClockZone probedZone(std::string_view name, const std::string& path) {
  const char* machine = std::getenv("TZ");
  const std::optional<std::string> saved =
      machine ? std::optional<std::string>(machine) : std::nullopt;
  setenv("TZ", (":" + path).c_str(), 1);
  tzset();
  const std::int32_t initial = offsetAt(kFirst);
  std::vector<dump::ZoneTransition> changes;
  std::int32_t previous = initial;
  for (std::int64_t at = kFirst; at < kLast; at += kDay) {
    if (offsetAt(at + kDay) == previous) continue;
    std::int64_t low = at, high = at + kDay;  // previous at low, another at high
    while (high - low > 1) {
      const std::int64_t middle = low + (high - low) / 2;
      (offsetAt(middle) == previous ? low : high) = middle;
    }
    previous = offsetAt(high);
    changes.push_back({high, previous});
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return dump::ClockZone(std::string(name), initial, changes);
}

#endif

}  // namespace

bool zoneNamesRead() {
#if defined(_WIN32)
  return false;
#else
  return true;
#endif
}

std::optional<dump::ClockZone> zoneNamed(std::string_view name) {
  if (std::optional<dump::ClockZone> fixed = offsetZone(name)) return fixed;
#if defined(_WIN32)
  return std::nullopt;
#else
  const std::optional<std::string> path = zoneFile(name);
  if (!path) return std::nullopt;
  return probedZone(name, *path);
#endif
}

dump::ClockZone exchangeZone() {
  if (std::optional<dump::ClockZone> zone = zoneNamed(kExchangeTimezone)) return *zone;
  return dump::ClockZone::fixed(8 * 3600);
}

}  // namespace tickcat
