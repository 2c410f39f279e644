// tickcat's CSV: one row per record, and one row per file for --check. Plain
// ASCII apart from the path, with no dependence on the machine's time zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_check.h"
#include "number_text.h"
#include "output_buffer.h"
#include "tick_walk.h"

namespace tickcat {

// Longest texts of the writers below, with room to spare.
inline constexpr std::size_t kMaxUtcText = 24;    // "-1901-12-13 20:45:52"
inline constexpr std::size_t kMaxFloatText = 24;  // "-1.1754944e-38"

// The time as "YYYY-MM-DD HH:MM:SS" in UTC, by the proleptic Gregorian
// calendar; any int32, negative ones included.
char* writeUtcDateTime(char* out, std::int32_t time);

// The shortest decimal text that reads back as the same float; "nan", "inf"
// and "-inf" for the values that are not finite.
char* writeShortestFloat(char* out, float value);

// A CSV field as RFC 4180 has it: quoted, with quotes doubled, where it holds
// a comma, a quote or a line end; as it stands otherwise. In UTF-8, as the
// CSV is: each byte that starts no UTF-8 character becomes U+FFFD. Control
// characters stay, as data for the program that reads the CSV.
std::string csvField(std::string_view text);

inline constexpr std::string_view kRecordHeader = "file,ordinal,time,utc,price,volume\n";

// The texts of a row's ordinal, time, utc, price and volume columns, with
// those of recent values kept: trades come seconds apart, at a few prices,
// in round lots. Every text is the one dump::writeInteger, writeUtcDateTime,
// writeShortestFloat and dump::writeVolume give, whatever came before. Each
// writer may store up to 16 bytes past its text.
class CsvRecordTexts {
 public:
  char* writeOrdinal(char* out, std::uint64_t ordinal);
  char* writeTime(char* out, std::int32_t time);
  char* writeUtc(char* out, std::int32_t time);
  char* writePrice(char* out, float price);
  char* writeVolume(char* out, std::int32_t volume);

  // The caches' slots for a float's bits and for a volume: tests put values
  // in one slot.
  static std::size_t priceSlot(std::uint32_t bits) { return PriceTexts::slot(bits); }
  static std::size_t volumeSlot(std::int32_t volume) {
    return VolumeTexts::slot(static_cast<std::uint32_t>(volume));
  }

 private:
  using PriceTexts = dump::RecentTexts<9, 16>;
  using VolumeTexts = dump::RecentTexts<8, 16>;
  static constexpr std::size_t kUtcMinuteLength = 17;  // "YYYY-MM-DD HH:MM:"

  // The decimal text of whole numbers, with all but the last two digits of
  // the last hundred kept: for counts, and for times that step on a little.
  class HundredsText {
   public:
    char* write(char* out, std::int64_t value);

   private:
    std::int64_t start_ = INT64_MIN / 2;  // of the hundred kept; none at first
    std::size_t length_ = 0;
    char text_[16] = {};  // the digits of start_ / 100; for start_ >= 100 only
  };

  HundredsText ordinals_;
  HundredsText times_;
  // The UTC text of the minute from utcMinuteStart_ up to its seconds, in
  // the day from utcDayStart_; an impossible minute and day at first.
  std::int64_t utcMinuteStart_ = INT64_MIN / 2;
  std::int64_t utcDayStart_ = INT64_MIN / 2;
  char utcMinuteText_[kUtcMinuteLength] = {};
  PriceTexts prices_;
  VolumeTexts volumes_;
};

// The records of one file as CSV rows, each led by the file's field.
class CsvRows final : public tickio::RecordVisitor {
 public:
  CsvRows(std::string_view path, dump::OutputBuffer& out) : file_(csvField(path)), out_(out) {}
  void records(tickfile::Bytes records, std::uint64_t first) override;
  bool stopped() const override { return out_.failed(); }

 private:
  std::string file_;
  dump::OutputBuffer& out_;
  CsvRecordTexts texts_;
};

inline constexpr std::string_view kCheckHeader =
    "file,status,size,tick_total,record_count,records_present,first_utc,last_utc,"
    "time_backwards,non_finite_prices,trailing_bytes\n";

// A file's --check row.
void writeCheckRow(dump::OutputBuffer& out, std::string_view path, const tickio::FileCheck& check);

}  // namespace tickcat
