// tickcat's CSV: one row per record, and one row per file for --check. Plain
// ASCII apart from the path, with no dependence on the machine's time zone.
//
// A tick file's time counts the exchange's wall clock as if it were UTC: its
// fields read as UTC are the clock's date and time. The CSV writes them with
// the clock's offset, so that readers get the instant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "texts/clock_text.h"
#include "texts/clock_zone.h"
#include "texts/number_text.h"
#include "texts/output_buffer.h"
#include "tickio/file_check.h"
#include "tickio/tick_walk.h"

namespace tickcat {

// The offset east of UTC, in minutes, of the clock tick files count by
// default: Shanghai's and Shenzhen's.
inline constexpr int kExchangeUtcOffset = 8 * 60;

// The clock's date and time, and its offset, as texts: shared with the chart.
using dump::kMaxDateTimeText;
using dump::writeDateTime;
using dump::writeUtcOffset;

// Longest texts of the writers below, with room to spare.
inline constexpr std::size_t kMaxTimestampText = 32;  // "1901-12-13 20:45:52-23:59:59"
inline constexpr std::size_t kMaxFloatText = 24;      // "-1.1754944e-38"

// The time as a timestamp of the clock it counts, at that clock's offset:
// "2026-12-21 09:30:03+08:00", which is 01:30:03 UTC.
char* writeTimestamp(char* out, std::int32_t time, int utcOffset);
// By the zone's rules: the instant's date and time on the clock, with the
// offset it had (a wall time the clock skipped shows moved on by the gap).
char* writeTimestamp(char* out, std::int32_t time, const dump::ClockZone& zone);

// The shortest decimal text that reads back as the same float; "nan", "inf"
// and "-inf" for the values that are not finite.
char* writeShortestFloat(char* out, float value);

// A CSV field as RFC 4180 has it: quoted, with quotes doubled, where it holds
// a comma, a quote or a line end; as it stands otherwise. Control characters
// stay, as data for the program that reads the CSV.
std::string csvField(std::string_view text);

// The field of the file column: the path as UTF-8 by dump::nameText, which
// tells apart names that are not UTF-8.
std::string fileField(std::string_view path);

inline constexpr std::string_view kRecordHeader = "file,ordinal,time,timestamp,price,volume\n";

// The texts of a row's ordinal, time, timestamp, price and volume columns,
// with those of recent values kept: trades come seconds apart, at a few
// prices, in round lots. Every text is the one dump::writeInteger,
// writeTimestamp, writeShortestFloat and dump::writeVolume give, whatever
// came before. Each writer may store up to 16 bytes past its text.
class CsvRecordTexts {
 public:
  explicit CsvRecordTexts(int utcOffset);
  explicit CsvRecordTexts(dump::ClockZone zone);

  char* writeOrdinal(char* out, std::uint64_t ordinal);
  char* writeTime(char* out, std::int32_t time);
  char* writeTimestamp(char* out, std::int32_t time);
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
  static constexpr std::size_t kMinuteLength = 17;    // "YYYY-MM-DD HH:MM:"
  static constexpr std::size_t kDateTimeLength = 19;  // "YYYY-MM-DD HH:MM:SS"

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
  // The timestamp of the minute from minuteStart_, in the day from
  // dayStart_, with its seconds to fill in; the offset, of the zone's span
  // of wall times last met, is part of it. An impossible minute and day at
  // first.
  std::int64_t minuteStart_ = INT64_MIN / 2;
  std::int64_t dayStart_ = INT64_MIN / 2;
  char timestampText_[kMaxTimestampText] = {};
  std::size_t timestampLength_ = 0;
  dump::ClockZone zone_;
  dump::ClockZone::Span span_{0, 0, 0, 0, 0};  // none at first
  std::int32_t shownOffset_ = INT32_MIN;       // the offset in timestampText_
  // The wall times that show themselves at shownOffset_: none at first.
  std::int64_t plainFrom_ = 0;
  std::int64_t plainTo_ = 0;
  // The wall time `given` shows, with the span and the offset's text made its.
  std::int32_t shownTime(std::int32_t given);
  PriceTexts prices_;
  VolumeTexts volumes_;
};

// The records of one file as CSV rows, each led by the file's field.
class CsvRows final : public tickio::RecordVisitor {
 public:
  CsvRows(std::string_view path, dump::OutputBuffer& out, int utcOffset)
      : file_(fileField(path)), out_(out), texts_(utcOffset) {}
  CsvRows(std::string_view path, dump::OutputBuffer& out, const dump::ClockZone& zone)
      : file_(fileField(path)), out_(out), texts_(zone) {}
  void records(tickfile::Bytes records, std::uint64_t first) override;
  bool stopped() const override { return out_.failed(); }

 private:
  std::string file_;
  dump::OutputBuffer& out_;
  CsvRecordTexts texts_;
};

inline constexpr std::string_view kCheckHeader =
    "file,status,size,tick_total,record_count,records_present,first_timestamp,last_timestamp,"
    "time_backwards,non_finite_prices,trailing_bytes,records_past_count\n";

// A file's --check row, its times as writeTimestamp has them.
void writeCheckRow(dump::OutputBuffer& out, std::string_view path, const tickio::FileCheck& check,
                   int utcOffset);
void writeCheckRow(dump::OutputBuffer& out, std::string_view path, const tickio::FileCheck& check,
                   const dump::ClockZone& zone);

}  // namespace tickcat
