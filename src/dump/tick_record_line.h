// The text of one record's line, behind the driver's ordinal label.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "local_time.h"
#include "output_buffer.h"
#include "tick_file.h"

namespace dump {

// Stands in for the date and time when the library gives no fields (or the
// time lies before the epoch): as wide as a date-time, but not readable as one.
inline constexpr std::string_view kUnknownDateTime =
    "????"
    "-"
    "??"
    "-"
    "??"
    " "
    "??"
    ":"
    "??"
    ":"
    "??";

// Enough for the longest label plus the longest record line.
inline constexpr std::size_t kMaxOrdinalLabel = 32;
inline constexpr std::size_t kMaxTickRecordLine = 160;

// "第<n>条"
char* writeOrdinalLabel(char* out, int ordinal);

// Date-time, price, volume and line end: "<date> <time>,价格是<price>,成交数量<volume>\n",
// where the printed hour is the local hour minus 8, not wrapped.
char* writeTickRecordLine(char* out, const tickfile::TickRecord& record, LocalTimeConverter& clock);

std::string formatTickRecord(const tickfile::TickRecord& record, LocalTimeConverter& clock);

void printTickRecord(const tickfile::TickRecord& record, LocalTimeConverter& clock,
                     OutputBuffer& out);

}  // namespace dump
