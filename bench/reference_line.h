// The plain way to print a record line: the C library's localtime, then
// formatted printing. The fast path is measured and checked against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reference {

// Room for the date-time text whatever int fields the library gives.
inline constexpr std::size_t kDateTimeSize = 72;

// sprintf("%04d-%02d-%02d %02d:%02d:%02d") of localtime's fields, the hour
// less 8. Only defined for times the library converts.
void formatDateTime(char (&text)[kDateTimeSize], std::int32_t time);

// The line behind the ordinal label, exactly as
//   printf("%s,", dateTime); printf("价格是%f,", price); printf("成交数量%d\n", volume);
// would print it (GBK bytes), with the date-time from localtime and the hour
// less 8. Only defined for times the library converts.
std::string recordLine(std::int32_t time, float price, std::int32_t volume);

// "第%d条"
std::string ordinalLabel(int ordinal);

}  // namespace reference
