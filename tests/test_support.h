// Helpers shared by the tests: tick-file fixtures, time zones, GBK text.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// The date-time placeholder, split so that no "??-" trigraph appears.
inline const std::string kPlaceholder = std::string("????") + "-" + "??" + "-" + "?? ??:??:??";

inline void putFixed32(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct FixtureRecord {
  std::int32_t time;
  std::uint32_t priceBits;
  std::int32_t volume;
  unsigned char filler = 0;  // bytes 12 to 19, which no reader looks at
};

inline FixtureRecord rec(std::int32_t time, float price, std::int32_t volume,
                         unsigned char filler = 0) {
  return {time, floatBits(price), volume, filler};
}

// A tick file built byte by byte, independently of the code under test.
struct TickFileFixture {
  std::int32_t tickTotal = 0;
  std::int32_t recordCount = 0;
  unsigned char headerFiller = 0;  // every header byte outside the two counts
  std::vector<FixtureRecord> records;
  std::vector<unsigned char> trailer;  // bytes behind the last record

  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> out(684 + 20 * records.size(), headerFiller);
    putFixed32(out, 40, static_cast<std::uint32_t>(tickTotal));
    putFixed32(out, 680, static_cast<std::uint32_t>(recordCount));
    for (std::size_t n = 0; n < records.size(); ++n) {
      const std::size_t at = 684 + 20 * n;
      putFixed32(out, at, static_cast<std::uint32_t>(records[n].time));
      putFixed32(out, at + 4, records[n].priceBits);
      putFixed32(out, at + 8, static_cast<std::uint32_t>(records[n].volume));
      for (std::size_t i = 12; i < 20; ++i) out[at + i] = records[n].filler;
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }
};

// Sets TZ for the life of the object; POSIX strings need no zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Every change of the zone's UTC offset in the 32-bit time range, found hour
// by hour through the C library (with TZ already set).
inline std::vector<std::int64_t> offsetChanges() {
  const auto offsetAt = [](std::int64_t time) {
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm tm{};
    ::localtime_r(&value, &tm);
    return tm.tm_gmtoff;
  };
  std::vector<std::int64_t> changes;
  long previous = offsetAt(0);
  for (std::int64_t t = 3600; t <= INT32_MAX; t += 3600) {
    const long offset = offsetAt(t);
    if (offset != previous) changes.push_back(t);
    previous = offset;
  }
  return changes;
}

inline bool zoneDatabaseHas(const std::string& zone) {
  const std::string path = "/usr/share/zoneinfo/" + zone;
  return ::access(path.c_str(), R_OK) == 0;
}

// True for a zone-database name (one with a '/', where a POSIX string has its
// rules after a ',') that this machine lacks; the caller skips. Where
// TICKDUMP_REQUIRE_TZDATA is set, that is a failure too.
inline bool zoneMissing(const std::string& zone) {
  const bool databaseName =
      zone.find('/') != std::string::npos && zone.find(',') == std::string::npos;
  if (!databaseName || zoneDatabaseHas(zone)) return false;
  if (std::getenv("TICKDUMP_REQUIRE_TZDATA") != nullptr) {
    ADD_FAILURE() << "zone database lacks " << zone;
  }
  return true;
}

// A zone as a test name: "America/New_York" -> "America_New_York".
inline std::string testNameOf(const std::string& zone) {
  std::string name;
  for (const char c : zone) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

inline float fromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// UTF-8 text as GBK bytes, through the C library's converter.
inline std::string gbk(const std::string& utf8) {
  iconv_t converter = ::iconv_open("GBK", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GBK converter");
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t done = ::iconv(converter, &in, &inLeft, &outPtr, &outLeft);
  ::iconv_close(converter);
  if (done == static_cast<std::size_t>(-1)) throw std::runtime_error("not convertible to GBK");
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace testing_support
