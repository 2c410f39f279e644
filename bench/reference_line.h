// The plain way to print a record line: the C library's localtime, then
// formatted printing. The fast path is measured and checked against it.
#pragma once

#include <cstdint>
#include <string>

namespace reference {

// The line behind the ordinal label, exactly as
//   printf("%s,", dateTime); printf("价格是%f,", price); printf("成交数量%d\n", volume);
// would print it (GBK bytes), with the date-time from localtime and the hour
// less 8. Only defined for times the library converts.
std::string recordLine(std::int32_t time, float price, std::int32_t volume);

// "第%d条"
std::string ordinalLabel(int ordinal);

}  // namespace reference
