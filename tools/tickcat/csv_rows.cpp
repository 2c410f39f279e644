#include "csv_rows.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include "number_text.h"
#include "tick_record_line.h"
#include "utf8_text.h"

namespace tickcat {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

char* twoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// Room for one row: the file's field, then the rest.
constexpr std::size_t kMaxRowTail = 3 * dump::kMaxIntegerText + kMaxUtcText + kMaxFloatText + 8;

}  // namespace

char* writeUtcDateTime(char* out, std::int32_t time) {
  const std::int64_t seconds = time;
  const std::int64_t day =
      seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds - 1) / kSecondsPerDay) - 1;
  const auto secondOfDay = static_cast<unsigned>(seconds - day * kSecondsPerDay);
  using namespace std::chrono;
  const year_month_day date{sys_days{days{day}}};
  out = dump::writeZeroPadded(out, static_cast<int>(date.year()), 4);
  *out++ = '-';
  out = twoDigits(out, static_cast<unsigned>(date.month()));
  *out++ = '-';
  out = twoDigits(out, static_cast<unsigned>(date.day()));
  *out++ = ' ';
  out = twoDigits(out, secondOfDay / 3600);
  *out++ = ':';
  out = twoDigits(out, secondOfDay / 60 % 60);
  *out++ = ':';
  return twoDigits(out, secondOfDay % 60);
}

char* writeShortestFloat(char* out, float value) {
  if (std::isnan(value)) return dump::putText(out, "nan");
  if (std::isinf(value)) return dump::putText(out, value < 0 ? "-inf" : "inf");
  return std::to_chars(out, out + kMaxFloatText, value).ptr;
}

std::string csvField(std::string_view text) {
  const std::string mended = dump::mendedUtf8(text);
  if (mended.find_first_of(",\"\r\n") == std::string::npos) return mended;
  std::string field = "\"";
  for (const char c : mended) {
    if (c == '"') field += '"';
    field += c;
  }
  field += '"';
  return field;
}

void CsvRows::records(tickfile::Bytes records, std::uint64_t first) {
  dump::OutputBuffer& out = out_;
  const std::size_t count = records.size() / tickfile::kRecordSize;
  for (std::size_t i = 0; i < count && !out.failed(); ++i) {
    const auto record = tickfile::readRecordInRun(records, i);
    if (!record) break;  // cannot happen: i < count
    char* p = out.reserve(file_.size() + kMaxRowTail);
    p = dump::putText(p, file_);
    *p++ = ',';
    p = std::to_chars(p, p + dump::kMaxIntegerText, first + i + 1).ptr;
    *p++ = ',';
    p = dump::writeInteger(p, record->time);
    *p++ = ',';
    p = writeUtcDateTime(p, record->time);
    *p++ = ',';
    p = writeShortestFloat(p, record->price);
    *p++ = ',';
    p = dump::writeVolume(p, record->volume);
    *p++ = '\n';
    out.commit(p);
  }
}

void writeCheckRow(dump::OutputBuffer& out, std::string_view path, const tickio::FileCheck& check) {
  std::string row = csvField(path);
  const auto number = [&row](std::uint64_t value) { row += ',' + std::to_string(value); };
  const auto utc = [&row](std::int32_t time) {
    char text[kMaxUtcText];
    row += ',';
    row.append(text, writeUtcDateTime(text, time));
  };
  row += ',';
  row += tickio::statusWord(check.status);
  row += ',';
  if (check.size) row += std::to_string(*check.size);
  if (check.header) {
    row += ',' + std::to_string(check.header->tickTotal);
    row += ',' + std::to_string(check.header->recordCount);
    number(check.recordsPresent);
    if (check.counts.walked > 0) {
      utc(check.counts.firstTime);
      utc(check.counts.lastTime);
    } else {
      row += ",,";
    }
    number(check.counts.timeBackwards);
    number(check.counts.nonFinitePrices);
    number(check.trailingBytes);
  } else {
    row += ",,,,,,,,";
  }
  row += '\n';
  out.write(row);
}

}  // namespace tickcat
