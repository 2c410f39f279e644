#include "tick_record_line.h"

#include <algorithm>

#include "gbk_text.h"
#include "number_text.h"

namespace dump {
namespace {

// Fixed by the dump format, not a zone offset.
constexpr int kHourShift = 8;

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

char* writeDateTime(char* out, const CalendarFields& fields) {
  out = writeZeroPadded(out, fields.year, 4);
  *out++ = '-';
  out = writeZeroPadded(out, fields.month, 2);
  *out++ = '-';
  out = writeZeroPadded(out, fields.day, 2);
  *out++ = ' ';
  out = writeZeroPadded(out, fields.hour - kHourShift, 2);
  *out++ = ':';
  out = writeZeroPadded(out, fields.minute, 2);
  *out++ = ':';
  return writeZeroPadded(out, fields.second, 2);
}

}  // namespace

char* writeOrdinalLabel(char* out, int ordinal) {
  out = put(out, gbk::kOrdinalBefore);
  out = writeInteger(out, ordinal);
  return put(out, gbk::kOrdinalAfter);
}

char* writeTickRecordLine(char* out, const tickfile::TickRecord& record,
                          LocalTimeConverter& clock) {
  if (const auto fields = clock.convert(record.time)) {
    out = writeDateTime(out, *fields);
  } else {
    out = put(out, kUnknownDateTime);
  }
  *out++ = ',';
  out = put(out, gbk::kPrice);
  out = writePrice(out, record.price);
  *out++ = ',';
  out = put(out, gbk::kVolume);
  out = writeInteger(out, record.volume);
  *out++ = '\n';
  return out;
}

std::string formatTickRecord(const tickfile::TickRecord& record, LocalTimeConverter& clock) {
  char line[kMaxTickRecordLine];
  return std::string(line, writeTickRecordLine(line, record, clock));
}

void printTickRecord(const tickfile::TickRecord& record, LocalTimeConverter& clock,
                     OutputBuffer& out) {
  out.commit(writeTickRecordLine(out.reserve(kMaxTickRecordLine), record, clock));
}

}  // namespace dump
