// tickcat's CSV: one row per record, and one row per file for --check. Plain
// ASCII apart from the path, with no dependence on the machine's time zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_check.h"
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

// The records of one file as CSV rows, each led by the file's field.
class CsvRows final : public tickio::RecordVisitor {
 public:
  CsvRows(std::string_view path, dump::OutputBuffer& out) : file_(csvField(path)), out_(out) {}
  void records(tickfile::Bytes records, std::uint64_t first) override;
  bool stopped() const override { return out_.failed(); }

 private:
  std::string file_;
  dump::OutputBuffer& out_;
};

inline constexpr std::string_view kCheckHeader =
    "file,status,size,tick_total,record_count,records_present,first_utc,last_utc,"
    "time_backwards,non_finite_prices,trailing_bytes\n";

// A file's --check row.
void writeCheckRow(dump::OutputBuffer& out, std::string_view path, const tickio::FileCheck& check);

}  // namespace tickcat
