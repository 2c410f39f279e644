// tickdump_reference: the dump done the plain way, for the benchmark only:
// stat, one buffer, one read, then localtime and three printf calls per
// record. No checks; it is run on well-formed files.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reference_line.h"

namespace {

constexpr const char* kTickFilePath = TICKDUMP_DRIVE_C "/velk/data/sh/TEMP/600634.L2D";

std::int32_t int32At(const unsigned char* p) {
  std::int32_t value;
  std::memcpy(&value, p, sizeof value);  // little-endian host
  return value;
}

struct Record {
  std::int32_t time;
  float price;
  std::int32_t volume;
};

void printRecord(const Record& record) {
  char dateTime[reference::kDateTimeSize];
  reference::formatDateTime(dateTime, record.time);
  std::printf("%s,", dateTime);
  std::printf("\xbc\xdb\xb8\xf1\xca\xc7%f,", static_cast<double>(record.price));  // 价格是
  std::printf("\xb3\xc9\xbd\xbb\xca\xfd\xc1\xbf%d\n", record.volume);             // 成交数量
}

}  // namespace

int main() {
  std::FILE* file = std::fopen(kTickFilePath, "rb");
  if (file == nullptr) return 1;
  struct stat status {};
  stat(kTickFilePath, &status);
  std::printf("\xce\xc4\xbc\xfe\xb4\xf3\xd0\xa1\xca\xc7    : %ld\n",
              static_cast<long>(status.st_size));
  auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(status.st_size)));
  if (buffer == nullptr || std::fread(buffer, 1, static_cast<std::size_t>(status.st_size), file) !=
                               static_cast<std::size_t>(status.st_size)) {
    return 1;
  }
  std::fclose(file);
  std::printf("\xb7\xd6\xb1\xca\xca\xfd\xbe\xdd\xb9\xb2\xd3\xd0%d\n",
              int32At(buffer + 40));  // 分笔数据共有
  const std::int32_t recordCount = int32At(buffer + 680);
  std::printf("\xb9\xb2\xd3\xd0\xbc\xc7\xc2\xbc%d\n", recordCount);  // 共有记录
  for (std::int32_t n = 1; n <= recordCount; ++n) {
    std::printf("\xb5\xda%d\xcc\xf5", n);  // 第%d条
    const unsigned char* at = buffer + 684 + 20 * static_cast<std::size_t>(n - 1);
    Record record;
    record.time = int32At(at);
    std::memcpy(&record.price, at + 4, sizeof record.price);
    record.volume = int32At(at + 8);
    printRecord(record);
  }
  std::free(buffer);
  return 0;
}
