// tickcat's pieces: the walk with and without a known size, the date, offset
// and timestamp texts, the shortest float text, CSV quoting and file names,
// and the chart's sizes, XML text and per-column aggregation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "chart/axis_ticks.h"
#include "chart/column_aggregator.h"
#include "chart/svg_chart.h"
#include "chart/volume_bins.h"
#include "test_support.h"
#include "texts/output_buffer.h"
#include "tickcat/csv_rows.h"
#include "tickcat/tickcat_run.h"
#include "tickio/input_file.h"
#include "tickio/tick_walk.h"

namespace {

using testing_support::rec;
using testing_support::TickFileFixture;
using Shape = tickio::WalkResult::Shape;

struct Collected final : tickio::RecordVisitor {
  void records(tickfile::Bytes records, std::uint64_t first) override {
    EXPECT_EQ(first, count);
    count += records.size() / tickfile::kRecordSize;
  }
  std::uint64_t count = 0;
};

// A file read through a pipe has no size beforehand: the walk must find the
// same shape, size and records as with one.
TEST(TickWalk, ShapeIsTheSameWithAndWithoutAKnownSize) {
  struct Case {
    std::size_t records;
    std::int32_t recordCount;
    std::size_t trailer;
    Shape shape;
    std::uint64_t walked;
  };
  const Case cases[] = {
      {3, 3, 0, Shape::kWellFormed, 3},
      {3, 2, 7, Shape::kWellFormed, 2},
      {3, -1, 0, Shape::kWellFormed, 0},
      {2, 5, 19, Shape::kFewerRecordsThanCounted, 2},
      {0, INT32_MAX, 0, Shape::kFewerRecordsThanCounted, 0},
      {70000, 70000, 0, Shape::kWellFormed, 70000},  // more than one batch
  };
  for (const Case& c : cases) {
    TickFileFixture fixture;
    fixture.recordCount = c.recordCount;
    fixture.records.assign(c.records, rec(1, 1.0f, 1));
    fixture.trailer.assign(c.trailer, 0);
    const auto bytes = fixture.bytes();
    for (const bool known : {true, false}) {
      tickio::MemoryInput input({bytes.data(), bytes.size()});
      Collected collected;
      const auto walk = tickio::walkTickFile(
          input, known ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt, collected);
      EXPECT_EQ(walk.shape, c.shape) << c.recordCount << " " << known;
      EXPECT_EQ(walk.size, bytes.size()) << c.recordCount << " " << known;
      EXPECT_EQ(walk.present, c.records) << c.recordCount << " " << known;
      EXPECT_EQ(walk.walked, c.walked) << c.recordCount << " " << known;
      EXPECT_EQ(collected.count, c.walked) << c.recordCount << " " << known;
    }
  }
  for (const std::size_t size : {0, 1, 683}) {
    const std::vector<unsigned char> bytes(size, 0);
    for (const bool known : {true, false}) {
      tickio::MemoryInput input({bytes.data(), bytes.size()});
      Collected collected;
      const auto walk = tickio::walkTickFile(
          input, known ? std::optional<std::uint64_t>(size) : std::nullopt, collected);
      EXPECT_EQ(walk.shape, Shape::kTooShortForHeader) << size;
      EXPECT_EQ(walk.size, size);
    }
  }
}

TEST(LocaleEncoding, Utf8CodesetsGiveUtf8AndAnyOtherGbk) {
  using dump::Encoding;
  const struct {
    const char* all;
    const char* ctype;
    const char* lang;
    Encoding encoding;
  } cases[] = {
      {nullptr, nullptr, nullptr, Encoding::kGbk},
      {"C", nullptr, nullptr, Encoding::kGbk},
      {"POSIX", "C.UTF-8", "C.UTF-8", Encoding::kGbk},
      {"C.UTF-8", nullptr, nullptr, Encoding::kUtf8},
      {"", "", "en_US.utf8", Encoding::kUtf8},
      {nullptr, "sr_RS.UTF-8@latin", "C", Encoding::kUtf8},
      {nullptr, "UTF-8", nullptr, Encoding::kUtf8},  // as some systems name LC_CTYPE
      {nullptr, nullptr, "de_DE.utf_8", Encoding::kUtf8},
      {nullptr, nullptr, "zh_CN.GB18030", Encoding::kGbk},
      {nullptr, nullptr, "zh_CN.GBK", Encoding::kGbk},
      {nullptr, nullptr, "zh_CN", Encoding::kGbk},
      {nullptr, nullptr, "de_DE.ISO-8859-15@euro", Encoding::kGbk},
      {nullptr, nullptr, "en_US.UTF-16", Encoding::kGbk},
      {nullptr, nullptr, "en_US.UTF-8x", Encoding::kGbk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickcat::encodingOfLocale(c.all, c.ctype, c.lang), c.encoding)
        << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// A size known beforehand that the bytes fall short of (a file that shrank
// after it was examined) is a failed read, not a well-formed file.
TEST(TickWalk, BytesShortOfTheKnownSizeAreAFailedRead) {
  TickFileFixture fixture;
  fixture.recordCount = 4;
  fixture.records.assign(2, rec(1, 1.0f, 1));
  const auto bytes = fixture.bytes();
  tickio::MemoryInput input({bytes.data(), bytes.size()});
  Collected collected;
  const auto walk = tickio::walkTickFile(input, std::uint64_t{684 + 80}, collected);
  EXPECT_EQ(walk.shape, Shape::kReadFailed);
  EXPECT_EQ(walk.size, 684u + 80u);
  EXPECT_EQ(walk.bytesRead, bytes.size());
  EXPECT_EQ(collected.count, 2u);
}

// A file a writer appends to, looked at once: the header, then the size taken
// again where the count is ahead of the size known before it (records first,
// then the count, so the bytes are there); an earlier look's header and size
// stand as they were; a later first record passes the ones before unread.
TEST(TickWalk, AGrowingFileIsReadAsItWasAtTheLook) {
  struct Times final : tickio::RecordVisitor {
    void records(tickfile::Bytes records, std::uint64_t first) override {
      for (std::size_t i = 0; i < records.size() / 20; ++i) {
        const unsigned char* at = records.data() + 20 * i;
        times.push_back(at[0] | at[1] << 8 | at[2] << 16 | at[3] << 24);
        ordinals.push_back(first + i + 1);
      }
    }
    std::vector<std::int32_t> times;
    std::vector<std::uint64_t> ordinals;
  };
  struct Case {
    const char* name;
    std::size_t records;                       // whole records in the file
    std::int32_t count;                        // the header's
    std::size_t torn;                          // bytes of a record begun
    std::uint64_t sizeBefore;                  // the size taken before the header was read
    std::optional<std::int32_t> earlierCount;  // an earlier look's header
    std::uint64_t firstRecord;
    Shape shape;
    std::uint64_t size;  // the walk's
    std::vector<std::int32_t> times;
  };
  const Case cases[] = {
      {"counted since", 3, 3, 0, 684 + 40, {}, 0, Shape::kWellFormed, 744, {100, 101, 102}},
      {"count ahead", 2, 3, 10, 684 + 20, {}, 0, Shape::kFewerRecordsThanCounted, 734, {100, 101}},
      {"earlier look", 3, 3, 0, 684 + 40, 2, 0, Shape::kWellFormed, 724, {100, 101}},
      {"from the second", 3, 3, 0, 744, {}, 1, Shape::kWellFormed, 744, {101, 102}},
      {"from the last", 4, 3, 0, 764, {}, 2, Shape::kWellFormed, 764, {102}},
      {"past the count", 4, 3, 0, 764, {}, 9, Shape::kWellFormed, 764, {}},
  };
  const std::string path =
      (std::filesystem::temp_directory_path() / ("walk-" + std::to_string(::getpid()))).string();
  for (const Case& c : cases) {
    TickFileFixture fixture;
    fixture.recordCount = c.count;
    for (std::size_t i = 0; i < c.records; ++i) {
      fixture.records.push_back(rec(100 + static_cast<std::int32_t>(i), 1.0f, 1));
    }
    fixture.trailer.assign(c.torn, 7);
    const std::vector<unsigned char> bytes = fixture.bytes();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The same whether the reader reads the size it took ahead in one read
    // (as the column reader does) or a piece at a time.
    std::uint64_t bytesRead = 0;
    for (const bool ahead : {false, true}) {
      const std::string name = std::string(c.name) + (ahead ? ", read ahead" : "");
      tickio::InputFile file;
      ASSERT_EQ(file.open(path.c_str()), 0);
      std::vector<unsigned char> buffer(tickio::kReadBufferSize);
      tickio::FileInput input(file, buffer);
      if (ahead) input.readAhead(c.sizeBefore);
      tickio::WalkStart start;
      start.firstRecord = c.firstRecord;
      if (c.earlierCount) start.header = tickfile::TickFileHeader{0, *c.earlierCount};
      Times visited;
      const tickio::WalkResult walk = tickio::walkTickFile(input, c.sizeBefore, visited, start);
      EXPECT_EQ(walk.shape, c.shape) << name;
      EXPECT_EQ(walk.size, c.size) << name;
      // The bytes counted as read, which a short read's message gives, too.
      if (ahead) {
        EXPECT_EQ(walk.bytesRead, bytesRead) << name;
      }
      bytesRead = walk.bytesRead;
      EXPECT_EQ(visited.times, c.times) << name;
      std::vector<std::uint64_t> ordinals;
      for (const std::int32_t time : c.times) ordinals.push_back(std::uint64_t(time - 100 + 1));
      EXPECT_EQ(visited.ordinals, ordinals) << name;
    }
  }
  std::filesystem::remove(path);
}

std::string dateTime(std::int32_t time) {
  char text[tickcat::kMaxDateTimeText];
  return {text, tickcat::writeDateTime(text, time)};
}

TEST(DateTimeText, AnyInt32WithoutTheLibrarysZone) {
  testing_support::ScopedTimeZone tz("CST-8");  // must make no difference
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00"},         {1797845403, "2026-12-21 09:30:03"},
      {-1, "1969-12-31 23:59:59"},        {-86400, "1969-12-31 00:00:00"},
      {951782400, "2000-02-29 00:00:00"}, {INT32_MAX, "2038-01-19 03:14:07"},
      {INT32_MIN, "1901-12-13 20:45:52"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(dateTime(time), text) << time;
}

// The stored time is the clock's own date and time; the offset only follows.
TEST(TimestampText, TheClocksDateAndTimeThenItsOffset) {
  testing_support::ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");  // must make no difference
  const struct {
    std::int32_t time;
    int offset;
    const char* text;
  } cases[] = {
      {1797845403, 480, "2026-12-21 09:30:03+08:00"},
      {1797845403, 0, "2026-12-21 09:30:03+00:00"},
      {1797845403, -300, "2026-12-21 09:30:03-05:00"},
      {1797845403, 330, "2026-12-21 09:30:03+05:30"},
      {1797845403, 345, "2026-12-21 09:30:03+05:45"},
      {1797845403, -30, "2026-12-21 09:30:03-00:30"},
      {-1, 1439, "1969-12-31 23:59:59+23:59"},
      {INT32_MIN, -1439, "1901-12-13 20:45:52-23:59"},
  };
  for (const auto& c : cases) {
    char text[tickcat::kMaxTimestampText];
    EXPECT_EQ(std::string(text, tickcat::writeTimestamp(text, c.time, c.offset)), c.text)
        << c.time << " " << c.offset;
  }
}

// New York's clock around its changes of 2026 (set forward at 07:00 UTC
// on 8 March, back at 06:00 UTC on 1 November), and a local mean time of
// seconds: each instant on the clock with the offset it had, by hand.
TEST(TimestampText, EachInstantWithTheOffsetItHad) {
  testing_support::ScopedTimeZone tz("CST-8");  // must make no difference
  const dump::ClockZone newYork("America/New_York", -5 * 3600,
                                {{1772953200, -4 * 3600}, {1793512800, -5 * 3600}});
  const dump::ClockZone monrovia("Africa/Monrovia", -(44 * 60 + 30), {{63593070, 0}});
  const struct {
    const dump::ClockZone& zone;
    std::int32_t time;
    const char* text;
  } cases[] = {
      {newYork, 1772935199, "2026-03-08 01:59:59-05:00"},
      {newYork, 1772935200, "2026-03-08 03:00:00-04:00"},  // skipped: moved on by the gap
      {newYork, 1772937000, "2026-03-08 03:30:00-04:00"},
      {newYork, 1772938800, "2026-03-08 03:00:00-04:00"},
      {newYork, 1793496600, "2026-11-01 01:30:00-04:00"},  // shown twice: the earlier
      {newYork, 1793498400, "2026-11-01 02:00:00-05:00"},
      {monrovia, 0, "1970-01-01 00:00:00-00:44:30"},
      {monrovia, 1797845403, "2026-12-21 09:30:03+00:00"},
  };
  // One at a time, and all in one run of texts, which keep what they can.
  tickcat::CsvRecordTexts newYorkRun(newYork);
  tickcat::CsvRecordTexts monroviaRun(monrovia);
  for (const auto& c : cases) {
    char text[tickcat::kMaxTimestampText];
    EXPECT_EQ(std::string(text, tickcat::writeTimestamp(text, c.time, c.zone)), c.text) << c.time;
    char kept[tickcat::kMaxTimestampText + 16];
    tickcat::CsvRecordTexts& run = &c.zone == &newYork ? newYorkRun : monroviaRun;
    EXPECT_EQ(std::string(kept, run.writeTimestamp(kept, c.time)), c.text) << c.time;
  }
}

TEST(UtcOffsetOption, HoursInWholeMinutesWithinADay) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"8", 480},        {"0", 0},
      {"-0", 0},         {"+8", 480},
      {"-5", -300},      {"5.5", 330},
      {"5.75", 345},     {"-5.5", -330},  // the sign is the whole offset's
      {"-0.5", -30},     {"0.1", 6},
      {"8.0", 480},      {"5.50000000000000000000", 330},
      {"0008", 480},     {"23.95", 1437},
      {"-23.95", -1437}, {"24", {}},
      {"-24", {}},       {"24.0", {}},
      {"23.99", {}},  // 1439.4 minutes
      {"8.01", {}},      {"5.333", {}},
      {"100", {}},       {"99999999999999999999", {}},
      {"", {}},          {"+", {}},
      {"-", {}},         {".", {}},
      {"5.", {}},        {".5", {}},
      {"5,5", {}},       {"5.5.5", {}},
      {"--8", {}},       {"8 ", {}},
      {" 8", {}},        {"8h", {}},
      {"1e1", {}},       {"0x8", {}},
      {"inf", {}},       {"nan", {}},
  };
  for (const auto& [text, minutes] : cases) {
    EXPECT_EQ(tickcat::parseUtcOffset(text), minutes) << "'" << text << "'";
  }
}

std::string shortest(float value) {
  char text[tickcat::kMaxFloatText];
  return {text, tickcat::writeShortestFloat(text, value)};
}

TEST(ShortestFloat, ReadsBackAsTheSameFloat) {
  EXPECT_EQ(shortest(12.34f), "12.34");
  EXPECT_EQ(shortest(-0.0f), "-0");
  EXPECT_EQ(shortest(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(shortest(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(shortest(testing_support::fromBits(0xffc00001)), "nan");
  std::mt19937 random(5);
  for (int i = 0; i < 200000; ++i) {
    const float value = testing_support::fromBits(static_cast<std::uint32_t>(random()));
    if (!std::isfinite(value)) continue;
    const std::string text = shortest(value);
    ASSERT_EQ(testing_support::floatBits(std::strtof(text.c_str(), nullptr)),
              testing_support::floatBits(value))
        << text;
  }
}

TEST(CsvField, QuotesOnlyWhereNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.L2D", "a.L2D"},
      {"dir with space/a.L2D", "dir with space/a.L2D"},
      {"a,b.L2D", "\"a,b.L2D\""},
      {"say \"hi\".L2D", "\"say \"\"hi\"\".L2D\""},
      {"line\nend", "\"line\nend\""},
      {"cr\ralone", "\"cr\ralone\""},
      {"C:\\velk\\a.L2D", "C:\\velk\\a.L2D"},
      {"\xe4\xb8\xad.L2D", "\xe4\xb8\xad.L2D"},
      {"esc\x1b[31m\x7f", "esc\x1b[31m\x7f"},  // controls are data here
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(tickcat::csvField(text), field) << text;
}

// The file column names the path by the shared name rule, then quotes it.
TEST(FileField, NamedThenQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"d/a.L2D", "d/a.L2D"},
      {"d/\xe4\xb8\xad.L2D", "d/\xe4\xb8\xad.L2D"},                        // UTF-8
      {"d/\xd6\xd0,\xce\xc4.L2D", "\"d/\xe4\xb8\xad,\xe6\x96\x87.L2D\""},  // 中,文 in GBK
      {"d/\xd6\xd0\xe9.L2D", "d/\\xd6\\xd0\\xe9.L2D"},                     // neither
      {"a\xff\xaf,b", "\"a\\xff\\xaf,b\""},
      {"say \"\xff\".L2D", "\"say \"\"\\xff\"\".L2D\""},
      {"C:\\velk\\\xff.L2D", "C:\\\\velk\\\\\\xff.L2D"},
      {"line\n\xe9", "\"line\n\\xe9\""},
  };
  for (const auto& [path, field] : cases) EXPECT_EQ(tickcat::fileField(path), field) << path;
}

// k hundredths as their shortest text: 1234 -> "12.34", 1230 -> "12.3", 1200 -> "12".
std::string hundredths(int k) {
  std::string text = std::to_string(k / 100);
  const int tenths = k % 100 / 10;
  const int cents = k % 10;
  if (tenths != 0 || cents != 0) text += '.' + std::to_string(tenths);
  if (cents != 0) text += std::to_string(cents);
  return text;
}

// A CSV row's columns after the ordinal, for a record and their texts.
struct CsvCaseRow {
  std::int32_t time;
  std::uint32_t priceBits;
  std::int32_t volume;
  std::string text;  // "time,YYYY-MM-DD HH:MM:SS,price,volume": the timestamp without its offset
};

// The rows of `records` as CsvRows writes them at `utcOffset`, handed over
// `batch` records at a time through an output buffer of `capacity` bytes,
// the first of them record `offset` of its file.
std::string csvRowsOf(const std::string& path, const std::vector<CsvCaseRow>& records,
                      std::size_t batch, std::size_t capacity, std::uint64_t offset,
                      int utcOffset) {
  TickFileFixture fixture;
  for (const CsvCaseRow& r : records) fixture.records.push_back({r.time, r.priceBits, r.volume});
  const auto bytes = fixture.bytes();
  const tickfile::Bytes all = tickfile::Bytes(bytes).subspan(684);
  dump::StringSink sink;
  dump::OutputBuffer out(sink, capacity);
  tickcat::CsvRows rows(path, out, utcOffset);
  for (std::size_t first = 0; first < records.size(); first += batch) {
    rows.records(all.subspan(first * 20, std::min(batch, records.size() - first) * 20),
                 offset + first);
  }
  EXPECT_TRUE(out.flush());
  return sink.bytes;
}

// Each row has the texts of its own values, whatever came before: values
// that share a cache slot in turn, times across second, minute, day and year
// ends and back, before 1970, and the first record of every batch; each
// timestamp with the run's offset.
TEST(CsvRows, EveryRowHasItsOwnValuesTexts) {
  using Slots = tickcat::CsvRecordTexts;
  // 1000 prices for 512 slots, 300 volumes for 256: some share one.
  int priceA = 0;
  int priceB = 0;
  for (int a = 1000; a < 2000 && priceB == 0; ++a) {
    for (int b = a + 1; b < 2000 && priceB == 0; ++b) {
      if (Slots::priceSlot(testing_support::floatBits(static_cast<float>(a) / 100.0f)) ==
          Slots::priceSlot(testing_support::floatBits(static_cast<float>(b) / 100.0f))) {
        priceA = a;
        priceB = b;
      }
    }
  }
  ASSERT_NE(priceB, 0);
  const std::uint32_t bitsA = testing_support::floatBits(static_cast<float>(priceA) / 100.0f);
  const std::uint32_t bitsB = testing_support::floatBits(static_cast<float>(priceB) / 100.0f);
  std::uint32_t nanInA = 0x7f800001;  // a NaN payload in the slot of price A
  while (Slots::priceSlot(nanInA) != Slots::priceSlot(bitsA)) ++nanInA;
  std::uint32_t negativeNanInA = 0xff800001;
  while (Slots::priceSlot(negativeNanInA) != Slots::priceSlot(bitsA)) ++negativeNanInA;
  std::int32_t volumeA = 0;
  std::int32_t volumeB = 0;
  for (std::int32_t a = 100; a <= 30000 && volumeB == 0; a += 100) {
    for (std::int32_t b = a + 100; b <= 30000 && volumeB == 0; b += 100) {
      if (Slots::volumeSlot(a) == Slots::volumeSlot(b)) {
        volumeA = a;
        volumeB = b;
      }
    }
  }
  ASSERT_NE(volumeB, 0);
  const std::string a = hundredths(priceA);
  const std::string b = hundredths(priceB);
  const std::string va = std::to_string(volumeA);
  const std::string vb = std::to_string(volumeB);
  const std::uint32_t one = 0x3f800000;  // 1.0f
  const std::string day = "2010-01-04 09:30:0";
  const struct {
    const char* name;
    std::vector<CsvCaseRow> rows;
  } cases[] = {
      {"prices in one slot in turn",
       {{1262597400, bitsA, 100, "1262597400," + day + "0," + a + ",100"},
        {1262597401, bitsB, 100, "1262597401," + day + "1," + b + ",100"},
        {1262597402, bitsA, 100, "1262597402," + day + "2," + a + ",100"},
        {1262597403, bitsB, 100, "1262597403," + day + "3," + b + ",100"},
        {1262597404, bitsB, 100, "1262597404," + day + "4," + b + ",100"},
        {1262597405, bitsA, 100, "1262597405," + day + "5," + a + ",100"}}},
      {"NaNs and infinities in a price's slot",
       {{1262597400, bitsA, 1, "1262597400," + day + "0," + a + ",1"},
        {1262597400, nanInA, 1, "1262597400," + day + "0,nan,1"},
        {1262597400, bitsA, 1, "1262597400," + day + "0," + a + ",1"},
        {1262597400, negativeNanInA, 1, "1262597400," + day + "0,nan,1"},
        {1262597400, 0x7fc00000, 1, "1262597400," + day + "0,nan,1"},
        {1262597400, 0x7f800000, 1, "1262597400," + day + "0,inf,1"},
        {1262597400, 0xff800000, 1, "1262597400," + day + "0,-inf,1"},
        {1262597400, nanInA, 1, "1262597400," + day + "0,nan,1"},
        {1262597400, bitsA, 1, "1262597400," + day + "0," + a + ",1"}}},
      {"zero and negative zero",
       {{1262597400, 0x00000000, 1, "1262597400," + day + "0,0,1"},
        {1262597400, 0x80000000, 1, "1262597400," + day + "0,-0,1"},
        {1262597400, 0x00000000, 1, "1262597400," + day + "0,0,1"},
        {1262597400, 0x80000000, 1, "1262597400," + day + "0,-0,1"}}},
      {"volumes in one slot in turn, and odd volumes",
       {{1262597400, one, volumeA, "1262597400," + day + "0,1," + va},
        {1262597400, one, volumeB, "1262597400," + day + "0,1," + vb},
        {1262597400, one, volumeA, "1262597400," + day + "0,1," + va},
        {1262597400, one, -1, "1262597400," + day + "0,1,-1"},
        {1262597400, one, 0, "1262597400," + day + "0,1,0"},
        {1262597400, one, INT32_MIN, "1262597400," + day + "0,1,-2147483648"},
        {1262597400, one, INT32_MAX, "1262597400," + day + "0,1,2147483647"},
        {1262597400, one, 999999, "1262597400," + day + "0,1,999999"},
        {1262597400, one, 1000000, "1262597400," + day + "0,1,1000000"},
        {1262597400, one, volumeB, "1262597400," + day + "0,1," + vb}}},
      {"times across a year's end, a day's, an hour's, a minute's and a hundred's, and back",
       {{1262303999, one, 1, "1262303999,2009-12-31 23:59:59,1,1"},
        {1262304000, one, 1, "1262304000,2010-01-01 00:00:00,1,1"},
        {1262303999, one, 1, "1262303999,2009-12-31 23:59:59,1,1"},
        {1262304059, one, 1, "1262304059,2010-01-01 00:00:59,1,1"},
        {1262304060, one, 1, "1262304060,2010-01-01 00:01:00,1,1"},
        {1262304099, one, 1, "1262304099,2010-01-01 00:01:39,1,1"},
        {1262304100, one, 1, "1262304100,2010-01-01 00:01:40,1,1"},
        {1262304040, one, 1, "1262304040,2010-01-01 00:00:40,1,1"},
        {1262304100, one, 1, "1262304100,2010-01-01 00:01:40,1,1"},
        {1262307599, one, 1, "1262307599,2010-01-01 00:59:59,1,1"},
        {1262386800, one, 1, "1262386800,2010-01-01 23:00:00,1,1"},
        {1262390399, one, 1, "1262390399,2010-01-01 23:59:59,1,1"},
        {1262390400, one, 1, "1262390400,2010-01-02 00:00:00,1,1"},
        {951868799, one, 1, "951868799,2000-02-29 23:59:59,1,1"},
        {951868800, one, 1, "951868800,2000-03-01 00:00:00,1,1"},
        {86399, one, 1, "86399,1970-01-01 23:59:59,1,1"},
        {86400, one, 1, "86400,1970-01-02 00:00:00,1,1"}}},
      {"times around 1970 and the int32 ends",
       {{-1, one, 1, "-1,1969-12-31 23:59:59,1,1"},
        {0, one, 1, "0,1970-01-01 00:00:00,1,1"},
        {-60, one, 1, "-60,1969-12-31 23:59:00,1,1"},
        {-61, one, 1, "-61,1969-12-31 23:58:59,1,1"},
        {59, one, 1, "59,1970-01-01 00:00:59,1,1"},
        {60, one, 1, "60,1970-01-01 00:01:00,1,1"},
        {99, one, 1, "99,1970-01-01 00:01:39,1,1"},
        {100, one, 1, "100,1970-01-01 00:01:40,1,1"},
        {105, one, 1, "105,1970-01-01 00:01:45,1,1"},
        {5, one, 1, "5,1970-01-01 00:00:05,1,1"},
        {199, one, 1, "199,1970-01-01 00:03:19,1,1"},
        {200, one, 1, "200,1970-01-01 00:03:20,1,1"},
        {-100, one, 1, "-100,1969-12-31 23:58:20,1,1"},
        {-99, one, 1, "-99,1969-12-31 23:58:21,1,1"},
        {INT32_MIN, one, 1, "-2147483648,1901-12-13 20:45:52,1,1"},
        {INT32_MAX, one, 1, "2147483647,2038-01-19 03:14:07,1,1"},
        {INT32_MIN, one, 1, "-2147483648,1901-12-13 20:45:52,1,1"}}},
  };
  // Names of 7, 63, 64 and 92 bytes: around the row's fixed-size copy of the
  // field and its comma.
  for (const std::string& path :
       {std::string("day.L2D"), "d/" + std::string(57, 'x') + ".L2D",
        "d/" + std::string(58, 'x') + ".L2D", "archive/" + std::string(80, 'x') + ".L2D"}) {
    // Ordinals from 1, across 100 and 32768, and up to the largest count.
    for (const std::uint64_t offset : {0u, 95u, 32765u, 2147483647u - 17u}) {
      for (const auto& [utcOffset, suffix] :
           {std::pair(480, "+08:00"), std::pair(0, "+00:00"), std::pair(-330, "-05:30")}) {
        for (const auto& c : cases) {
          std::string expected;
          for (std::size_t i = 0; i < c.rows.size(); ++i) {
            std::string text = c.rows[i].text;
            text.insert(text.find(',', text.find(',') + 1), suffix);
            expected += path + ',' + std::to_string(offset + i + 1) + ',' + text + '\n';
          }
          for (const std::size_t batch : {c.rows.size(), std::size_t{1}, c.rows.size() / 2}) {
            for (const std::size_t capacity : {std::size_t{256}, std::size_t{1} << 16}) {
              EXPECT_EQ(csvRowsOf(path, c.rows, batch, capacity, offset, utcOffset), expected)
                  << c.name << ", from " << offset << ", at " << suffix << ", batches of " << batch
                  << ", buffer " << capacity;
            }
          }
        }
      }
    }
  }
}

TEST(ChartSize, OnlyWholeSidesWithinBounds) {
  const struct {
    const char* text;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {"1200x600", {{1200, 600}}},
      {"200x200", {{200, 200}}},
      {"10000x10000", {{10000, 10000}}},
      {"000001200x600", {{1200, 600}}},  // leading zeros, however many
      {"01200x0000000000000000000600", {{1200, 600}}},
      {"199x600", {}},
      {"1200x10001", {}},
      {"1200", {}},
      {"x600", {}},
      {"1200x", {}},
      {"+1200x600", {}},
      {"1200X600", {}},
      {"1200x600 ", {}},
      {"1200x600x2", {}},
      {"-1200x600", {}},
      {"99999999999x600", {}},
      {"12e2x600", {}},
  };
  for (const auto& c : cases) {
    const auto size = chart::parseChartSize(c.text);
    ASSERT_EQ(size.has_value(), c.size.has_value()) << c.text;
    if (size) {
      EXPECT_EQ(size->width, c.size->first) << c.text;
      EXPECT_EQ(size->height, c.size->second) << c.text;
    }
  }
}

// A file name is any bytes: in the chart's XML they must still make a
// well-formed document.
TEST(XmlText, EscapesMarkupAndMendsWhatIsNotUtf8) {
  const std::string mend = "\xef\xbf\xbd";
  const struct {
    std::string text;
    std::string xml;
  } cases[] = {
      {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
      {"\xe4\xb8\xad/\xf0\x9f\x93\x88.L2D", "\xe4\xb8\xad/\xf0\x9f\x93\x88.L2D"},
      {"a\xff"
       "b",
       "a" + mend + "b"},
      {"\xc0\xaf", mend + mend},                           // an overlong '/'
      {"\xed\xa0\x80", mend + mend + mend},                // a UTF-16 surrogate
      {"\xe4\xb8", mend + mend},                           // cut short
      {"\xf4\x90\x80\x80", mend + mend + mend + mend},     // past U+10FFFF
      {"\xef\xbf\xbe", mend + mend + mend},                // U+FFFE
      {"a\xef\xbf\xbfz", "a" + mend + mend + mend + "z"},  // U+FFFF
      {"\xc2\x85", mend + mend},                           // U+0085, a C1 control
      {std::string("a\x01\tb\nc\x7f\0", 8), "a" + mend + mend + "b" + mend + "c" + mend + mend},
  };
  for (const auto& c : cases) EXPECT_EQ(chart::xmlText(c.text), c.xml) << c.text;
}

struct Record {
  std::int32_t time;
  float price;
  std::int32_t volume;
};

// A pixel column as the M4 rule has it, written out here on its own: of the
// records in it, the earliest (the first read of those at one time), the
// latest (the last read), the lowest and highest price, the volume sum.
struct ExpectedColumn {
  std::uint32_t records = 0;
  chart::PricePoint first;
  chart::PricePoint last;
  float low = 0;
  float high = 0;
  std::int64_t volume = 0;
};

// The column of a record's time by the axis's rule, worked out here: its
// bucket of 2^shift seconds, in the run that holds that bucket, whose buckets
// are spread evenly over the run's columns; the column is the one the
// bucket's middle falls in.
int columnOf(std::int32_t time, const chart::TimeAxis& axis) {
  const auto bucketSeconds = static_cast<long double>(std::int64_t{1} << axis.shift);
  const auto key = static_cast<std::int64_t>(std::floor(time / bucketSeconds));
  for (const chart::AxisRun& run : axis.runs) {
    if (key < run.firstKey || key >= run.firstKey + run.keys) continue;
    const long double middle =
        (static_cast<long double>(key - run.firstKey) + 0.5L) * run.columns / run.keys;
    return run.firstColumn + static_cast<int>(std::floor(middle));
  }
  ADD_FAILURE() << "no run holds the time " << time;
  return -1;
}

std::vector<ExpectedColumn> expectedColumns(const std::vector<Record>& records,
                                            const chart::TimeAxis& axis, int columns) {
  std::vector<std::vector<std::size_t>> in(static_cast<std::size_t>(columns));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const int column = columnOf(records[i].time, axis);
    EXPECT_GE(column, 0);
    EXPECT_LT(column, columns);
    if (column >= 0 && column < columns) in[static_cast<std::size_t>(column)].push_back(i);
  }
  std::vector<ExpectedColumn> expected(static_cast<std::size_t>(columns));
  for (std::size_t c = 0; c < in.size(); ++c) {
    if (in[c].empty()) continue;
    ExpectedColumn& e = expected[c];
    e.records = static_cast<std::uint32_t>(in[c].size());
    const auto byTimeThenRead = [&](std::size_t a, std::size_t b) {
      return std::pair(records[a].time, a) < std::pair(records[b].time, b);
    };
    const std::size_t first = *std::min_element(in[c].begin(), in[c].end(), byTimeThenRead);
    const std::size_t last = *std::max_element(in[c].begin(), in[c].end(), byTimeThenRead);
    e.first = {records[first].time, records[first].price};
    e.last = {records[last].time, records[last].price};
    e.low = e.high = records[in[c][0]].price;
    for (const std::size_t i : in[c]) {
      e.low = std::min(e.low, records[i].price);
      e.high = std::max(e.high, records[i].price);
      e.volume += records[i].volume;
    }
  }
  return expected;
}

void expectColumns(const std::vector<chart::ChartColumn>& got,
                   const std::vector<ExpectedColumn>& expected, const std::string& name) {
  ASSERT_EQ(got.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const chart::ChartColumn& g = got[i];
    const ExpectedColumn& e = expected[i];
    ASSERT_EQ(g.records, e.records) << name << " column " << i;
    if (e.records == 0) continue;
    EXPECT_EQ(g.volume, e.volume) << name << " column " << i;
    EXPECT_EQ(g.first.time, e.first.time) << name << " column " << i;
    EXPECT_EQ(g.first.price, e.first.price) << name << " column " << i;
    EXPECT_EQ(g.last.time, e.last.time) << name << " column " << i;
    EXPECT_EQ(g.last.price, e.last.price) << name << " column " << i;
    EXPECT_EQ(g.low.price, e.low) << name << " column " << i;
    EXPECT_EQ(g.high.price, e.high) << name << " column " << i;
  }
}

// A few records whose columns are written out by hand.
TEST(ColumnAggregator, HoldsWhatTheRecordsGiveByHand) {
  using chart::ChartGaps;
  const struct {
    const char* name;
    std::vector<Record> records;
    ExpectedColumn column;  // the one column that holds them
  } cases[] = {
      {"two at one time",
       {{5, 1.0f, 10}, {5, 2.0f, 20}},
       {2, {5, 1.0f}, {5, 2.0f}, 1.0f, 2.0f, 30}},
      {"out of order",
       {{6, 3.0f, 1}, {5, 1.5f, 2}, {5, 2.0f, 3}, {4, 2.5f, -4}, {6, 0.5f, 5}},
       {5, {4, 2.5f}, {6, 0.5f}, 0.5f, 3.0f, 7}},
      {"an hour apart",
       {{0, 7.0f, 1}, {3600, 8.0f, 1}},
       {2, {0, 7.0f}, {3600, 8.0f}, 7.0f, 8.0f, 2}},
  };
  for (const auto& c : cases) {
    for (const ChartGaps gaps : {ChartGaps::kKeep, ChartGaps::kCollapse}) {
      chart::ColumnAggregator aggregator(1);  // one column takes them all
      for (const Record& r : c.records) aggregator.add({r.time, r.price}, r.volume);
      const auto result = aggregator.result(gaps);
      std::vector<ExpectedColumn> expected = {c.column};
      expectColumns(result.columns, expected, c.name);
    }
  }
  // Over two columns, whole seconds to a column: each goes to the column
  // its middle falls in.
  const struct {
    const char* name;
    std::vector<Record> records;
    std::vector<ExpectedColumn> columns;
  } twoColumns[] = {
      {"two seconds, each in its own",
       {{9, 1.0f, 1}, {10, 4.0f, 2}, {9, 3.0f, 4}, {9, 2.0f, 8}},
       {{3, {9, 1.0f}, {9, 2.0f}, 1.0f, 3.0f, 13}, {1, {10, 4.0f}, {10, 4.0f}, 4.0f, 4.0f, 2}}},
      // Middles at 0.5, 1.5 and 2.5 of 3 seconds, the columns' edge at 1.5.
      {"three seconds",
       {{9, 1.0f, 1}, {10, 2.0f, 2}, {11, 3.0f, 4}},
       {{1, {9, 1.0f}, {9, 1.0f}, 1.0f, 1.0f, 1}, {2, {10, 2.0f}, {11, 3.0f}, 2.0f, 3.0f, 6}}},
  };
  for (const auto& c : twoColumns) {
    for (const ChartGaps gaps : {ChartGaps::kKeep, ChartGaps::kCollapse}) {
      chart::ColumnAggregator aggregator(2);
      for (const Record& r : c.records) aggregator.add({r.time, r.price}, r.volume);
      expectColumns(aggregator.result(gaps).columns, c.columns, c.name);
    }
  }
}

// Volume bars sum fixed intervals of the clock, by hand: minutes from 1970,
// whatever the order of the records.
TEST(VolumeBins, SumsIntervalsOfTheClockByHand) {
  const struct {
    const char* name;
    std::vector<std::pair<std::int32_t, std::int64_t>> records;  // time, volume
    std::int64_t seconds;
    std::vector<std::pair<std::int64_t, std::int64_t>> bars;  // start, volume
  } cases[] = {
      {"minutes", {{60, 1}, {119, 2}, {120, 4}, {300, 8}}, 60, {{60, 3}, {120, 4}, {300, 8}}},
      {"out of order", {{300, 8}, {60, 1}, {120, 4}, {119, 2}}, 60, {{60, 3}, {120, 4}, {300, 8}}},
      {"five minutes", {{0, 1}, {299, 2}, {300, 4}, {901, 8}}, 300, {{0, 3}, {300, 4}, {900, 8}}},
      {"a day", {{86399, 5}, {86400, 6}, {2 * 86400 - 1, 7}}, 86400, {{0, 5}, {86400, 13}}},
      {"negative volumes count", {{10, 5}, {20, -5}, {70, 1}}, 60, {{0, 0}, {60, 1}}},
  };
  for (const auto& c : cases) {
    chart::VolumeBins bins(1000);
    for (const auto& [time, volume] : c.records) bins.add(time, volume);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const chart::VolumeBar& bar : bins.sums(c.seconds))
      got.emplace_back(bar.start, bar.volume);
    EXPECT_EQ(got, c.bars) << c.name;
  }
}

// The volume axis's top, by hand: the largest bar, unless a few are more than
// twelve times the bar at the 90th percentile (nearest rank) of the positive
// ones, when it is the largest of the rest.
TEST(VolumeBins, TheAxisTopLeavesOutAFewBarsFarLargerThanTheRest) {
  const auto bars = [](std::vector<std::int64_t> volumes) {
    std::vector<chart::VolumeBar> made;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      made.push_back({static_cast<std::int64_t>(60 * i), volumes[i]});
    }
    return made;
  };
  // Ten bars of 100 to 1000: the 90th percentile is the 9th, 900.
  std::vector<std::int64_t> day = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  std::vector<std::int64_t> auctions(20, 500);  // 90th percentile 500 (18th of 20)
  auctions.front() = 60000;                     // the opening auction, first by time
  auctions.back() = 90000;                      // and the closing one
  std::vector<std::int64_t> atTheBound(10, 1000);
  atTheBound[3] = 12000;  // twelve times the percentile: not beyond it
  std::vector<std::int64_t> pastTheBound = atTheBound;
  pastTheBound[3] = 12001;
  const struct {
    const char* name;
    std::vector<std::int64_t> volumes;
    std::int64_t top;
  } cases[] = {
      {"none", {}, 0},
      {"none positive", {0, -5, 0}, 0},
      {"one", {7}, 7},
      {"an ordinary day", day, 1000},
      {"two auctions", auctions, 500},
      {"at the bound", atTheBound, 12000},
      {"past the bound", pastTheBound, 1000},
      {"zeros and negatives left out, one far larger",
       {0, -40000, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 5000},
       100},
      {"the largest of the rest",
       {10,  20,  30,  40,  50,  60,  70,  80,  90,  100, 110,
        120, 130, 140, 150, 160, 170, 180, 190, 200, 5000},
       200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chart::volumeAxisTop(bars(c.volumes)), c.top) << c.name;
  }
}

// Whatever the span and the plot's width, the interval a bar is given is a
// whole number of the bins' unit, at least two pixels wide where any listed
// one is, the shortest such; and its sums are the sums of the records over
// that interval, worked out here.
TEST(VolumeBins, BarsOfAnySpanSumTheirIntervalExactly) {
  const struct {
    const char* name;
    std::int32_t from;
    std::int64_t span;
    std::size_t records;
  } cases[] = {
      {"a minute", 1797845400, 60, 500},         {"a session", 1797845400, 4 * 3600, 20000},
      {"a week", 1797811200, 7 * 86400, 50000},  {"a year", 1766534400, 366LL * 86400, 50000},
      {"every int32 time", 0, INT32_MAX, 50000},
  };
  for (const int columns : {104, 1104, 9904}) {
    for (const auto& c : cases) {
      std::mt19937 random(5);
      std::vector<std::pair<std::int32_t, std::int64_t>> records;
      for (std::size_t i = 0; i < c.records; ++i) {
        records.emplace_back(
            static_cast<std::int32_t>(c.from + random() % static_cast<std::uint64_t>(c.span)),
            static_cast<std::int64_t>(random() % 10000));
      }
      chart::ColumnAggregator aggregator(columns);
      chart::VolumeBins bins(columns);
      for (const auto& [time, volume] : records) {
        aggregator.add({time, 1.0f}, 1);
        bins.add(time, volume);
      }
      for (const chart::ChartGaps gaps : {chart::ChartGaps::kKeep, chart::ChartGaps::kCollapse}) {
        const std::string name = std::string(c.name) + ", " + std::to_string(columns) +
                                 (gaps == chart::ChartGaps::kKeep ? " kept" : " collapsed");
        const double perSecond = aggregator.result(gaps).axis.columnsPerSecond();
        const std::int64_t seconds = chart::barInterval(perSecond, bins.unit());
        ASSERT_EQ(seconds % bins.unit(), 0) << name;
        const auto* at =
            std::find(std::begin(chart::kBarIntervals), std::end(chart::kBarIntervals), seconds);
        ASSERT_NE(at, std::end(chart::kBarIntervals)) << name;
        EXPECT_GE(static_cast<double>(seconds) * perSecond, chart::kMinBarWidth) << name;
        if (at != std::begin(chart::kBarIntervals)) {
          EXPECT_LT(static_cast<double>(*(at - 1)) * perSecond, chart::kMinBarWidth) << name;
        }
        std::map<std::int64_t, std::int64_t> expected;
        for (const auto& [time, volume] : records) expected[time / seconds * seconds] += volume;
        std::map<std::int64_t, std::int64_t> got;
        for (const chart::VolumeBar& bar : bins.sums(seconds)) got[bar.start] = bar.volume;
        EXPECT_EQ(got, expected) << name;
      }
    }
  }
}

// The interval a bar is given at a few widths, by hand: the shortest listed
// one at least two pixels wide, two pixels exactly included.
TEST(VolumeBins, ABarIsTheShortestIntervalTwoPixelsWideOrMore) {
  const struct {
    double columnsPerSecond;
    std::int64_t unit;
    std::int64_t seconds;
  } cases[] = {
      {1.0, 1, 2},   {2.0, 1, 1}, {1.99, 1, 2},   {0.4, 1, 5},
      {0.39, 1, 10}, {1.0, 5, 5}, {0.02, 1, 120}, {0.025, 60, 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chart::barInterval(c.columnsPerSecond, c.unit), c.seconds)
        << c.columnsPerSecond << " columns a second, unit " << c.unit;
  }
}

// The notes of a chart of damaged files: each file's own while they fit in
// the lines the chart keeps for notes, else the first ones and a count of the rest.
TEST(ChartNotes, DamagedFilesEachNotedWhileTheyFitThenCounted) {
  const struct {
    std::size_t files;
    std::vector<std::string> notes;
  } cases[] = {
      {1, {"damaged: 100 bytes, shorter than the 684-byte header"}},
      {4,
       {"f0.L2D: damaged: 100 bytes, shorter than the 684-byte header",
        "f1.L2D: damaged: 101 bytes, shorter than the 684-byte header",
        "f2.L2D: damaged: 102 bytes, shorter than the 684-byte header",
        "f3.L2D: damaged: 103 bytes, shorter than the 684-byte header"}},
      {5,
       {"f0.L2D: damaged: 100 bytes, shorter than the 684-byte header",
        "f1.L2D: damaged: 101 bytes, shorter than the 684-byte header",
        "f2.L2D: damaged: 102 bytes, shorter than the 684-byte header",
        "and 2 more files damaged or not read"}},
      {6,
       {"f0.L2D: damaged: 100 bytes, shorter than the 684-byte header",
        "f1.L2D: damaged: 101 bytes, shorter than the 684-byte header",
        "f2.L2D: damaged: 102 bytes, shorter than the 684-byte header",
        "and 3 more files damaged or not read"}},
  };
  const std::vector<std::string> names = {"f0.L2D", "f1.L2D", "f2.L2D",
                                          "f3.L2D", "f4.L2D", "f5.L2D"};
  for (const auto& c : cases) {
    std::vector<chart::ChartFile> files;
    for (std::size_t i = 0; i < c.files; ++i) {
      chart::ChartFile file{names[i], {}};
      file.walk.shape = Shape::kTooShortForHeader;
      file.walk.size = 100 + i;
      files.push_back(file);
    }
    const chart::ChartRecords records(chart::ChartSize{});
    const chart::ChartPicture picture = chart::chartOf(
        "600000", files, records, {}, chart::ChartGaps::kKeep, dump::ClockZone::fixed(8 * 3600));
    EXPECT_EQ(picture.notes, c.notes) << c.files << " files";
  }
}

// A volume of 0 is no negative volume: only a volume below 0 is noted.
TEST(ChartNotes, OnlyVolumesBelowZeroAreNotedNegative) {
  const struct {
    std::vector<std::int64_t> volumes;
    std::vector<std::string> notes;
  } cases[] = {
      {{0, 0, 0}, {}},
      {{5, 0, 7}, {}},
      {{0, -1, 3}, {"1 record has a negative volume: bars show sums above 0 only"}},
      {{-2, -1, 0}, {"2 records have a negative volume: bars show sums above 0 only"}},
  };
  for (const auto& c : cases) {
    chart::ChartRecords records(chart::ChartSize{});
    std::int32_t time = 1797845403;
    for (const std::int64_t volume : c.volumes) records.add(time++, 10.5f, volume);
    const chart::ChartFile file{"600000.L2D", {}};
    const chart::ChartPicture picture =
        chart::chartOf("600000", std::span(&file, 1), records, {}, chart::ChartGaps::kKeep,
                       dump::ClockZone::fixed(8 * 3600));
    EXPECT_EQ(picture.notes, c.notes) << c.volumes.size() << " records";
  }
}

TEST(VolumeBins, TheAxisSaysWhatABarSums) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "volume per 1 s"},      {30, "volume per 30 s"},          {60, "volume per 1 min"},
      {900, "volume per 15 min"}, {3600, "volume per 60 min"},      {7200, "volume per 2 h"},
      {86400, "volume per day"},  {5 * 86400, "volume per 5 days"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(chart::barIntervalText(seconds), text);
}

// The columns must hold what they would hold if every record were put into
// the column its time falls in, whatever the range and order of the times,
// with the gaps collapsed or not.
TEST(ColumnAggregator, KeepsWhatEveryColumnOfItsRecordsWouldGive) {
  const struct {
    const char* name;
    std::int32_t from;
    std::int64_t span;  // seconds
    bool shuffled;
    std::size_t records;
    bool sessions;  // only 09:30 to 11:30 and 13:00 to 15:00 of each day
  } cases[] = {
      {"one second", 1797845400, 1, false, 50, false},
      {"ten seconds", 1797845400, 10, true, 200, false},
      {"an hour", 1797845400, 3600, false, 20000, false},
      {"a day shuffled", 1797811200, 86400, true, 20000, false},
      {"a year", 1766534400, 366LL * 86400, false, 50000, false},
      {"every int32 time", 0, INT32_MAX, true, 50000, false},
      {"a fortnight of sessions", 1797811200, 14 * 86400, false, 60000, true},
      {"a year of sessions shuffled", 1766534400, 366LL * 86400, true, 100000, true},
  };
  constexpr int kColumns = 1000;
  for (const auto& c : cases) {
    std::mt19937 random(7);
    std::vector<Record> records;
    while (records.size() < c.records) {
      const auto offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(c.span));
      const std::int64_t time = c.from + (records.empty() && !c.sessions ? 0 : offset);
      const std::int64_t ofDay = time % 86400;
      if (c.sessions && !(ofDay >= 34200 && ofDay < 41400) && !(ofDay >= 46800 && ofDay < 54000)) {
        continue;
      }
      records.push_back({static_cast<std::int32_t>(time),
                         static_cast<float>(random() % 1000) / 100.0f,
                         static_cast<std::int32_t>(random() % 5000)});
    }
    if (c.span > 1 && !c.sessions) records[1].time = static_cast<std::int32_t>(c.from + c.span - 1);
    if (!c.shuffled) {
      std::stable_sort(records.begin(), records.end(),
                       [](const Record& a, const Record& b) { return a.time < b.time; });
    }
    chart::ColumnAggregator aggregator(kColumns);
    for (const Record& r : records) aggregator.add({r.time, r.price}, r.volume);
    for (const chart::ChartGaps gaps : {chart::ChartGaps::kKeep, chart::ChartGaps::kCollapse}) {
      const std::string name =
          std::string(c.name) + (gaps == chart::ChartGaps::kKeep ? ", kept" : ", collapsed");
      const auto result = aggregator.result(gaps);
      expectColumns(result.columns, expectedColumns(records, result.axis, kColumns), name);
    }
  }
}

// Whatever the span, its records fill at least 4/5 of the plot: across the
// spans of just over one second a column before any bucket widens (where
// whole buckets grouped into columns once filled half the plot), and from
// seconds to the whole int32 range, at the smallest, default and largest
// width, with the gaps kept or collapsed.
TEST(ColumnAggregator, RecordsFillFourFifthsOfThePlotForEverySpan) {
  const struct {
    int width;
    std::int64_t from;
    std::int64_t through;
  } widths[] = {{200, 105, 130}, {1200, 1105, 1380}, {10000, 9905, 12400}};
  for (const auto& w : widths) {
    const int columns = chart::ChartLayout::of({w.width, 600}, 1).columns;
    std::vector<std::int64_t> spans;
    for (std::int64_t span = w.from; span <= w.through; ++span) spans.push_back(span);
    for (double span = 5; span < INT32_MAX; span *= 1.37) spans.push_back(std::llround(span));
    for (const std::int64_t span : spans) {
      constexpr std::int32_t kStart = 1797845400;
      const std::int32_t start = span > INT32_MAX - kStart ? 0 : kStart;
      chart::ColumnAggregator aggregator(columns);
      for (int i = 0; i <= 8; ++i) {
        aggregator.add({static_cast<std::int32_t>(start + (span - 1) * i / 8), 1.0f}, 1);
      }
      for (const chart::ChartGaps gaps : {chart::ChartGaps::kKeep, chart::ChartGaps::kCollapse}) {
        const auto result = aggregator.result(gaps);
        int first = -1;
        int last = -1;
        for (std::size_t c = 0; c < result.columns.size(); ++c) {
          if (result.columns[c].records == 0) continue;
          if (first < 0) first = static_cast<int>(c);
          last = static_cast<int>(c);
        }
        EXPECT_GE(5 * (last - first + 1), 4 * columns)
            << "width " << w.width << ", span " << span << " s"
            << (gaps == chart::ChartGaps::kKeep ? "" : ", collapsed") << ": columns " << first
            << " to " << last << " of " << columns;
      }
    }
  }
}

// Trading days: the nights and lunch breaks are the gaps between runs of
// trading, which tile the plot with the gaps between them, each run in
// proportion to its time, every record in its own run's columns.
TEST(ColumnAggregator, CollapsedGapsLeaveTheTradingToFillThePlot) {
  constexpr int kColumns = 1104;
  constexpr std::int32_t kMonday = 1797811200;  // 2026-12-21 00:00 UTC
  std::vector<Record> records;
  for (int day = 0; day < 12; ++day) {
    if (day % 7 >= 5) continue;  // the weekend
    for (const auto& [open, close] : {std::pair(34200, 41400), std::pair(46800, 54000)}) {
      for (std::int32_t t = open; t < close; t += 3) {
        records.push_back({kMonday + day * 86400 + t, 10.0f + (t % 100) / 100.0f, 100});
      }
    }
  }
  chart::ColumnAggregator aggregator(kColumns);
  for (const Record& r : records) aggregator.add({r.time, r.price}, r.volume);
  const auto result = aggregator.result(chart::ChartGaps::kCollapse);
  const chart::TimeAxis& axis = result.axis;
  ASSERT_TRUE(axis.collapsed);
  ASSERT_EQ(axis.runs.size(), 2u * 10);  // two sessions on each of ten weekdays
  EXPECT_EQ(axis.gapWidth, 5);           // 19 gaps in a tenth of the plot
  int column = 0;
  for (std::size_t r = 0; r < axis.runs.size(); ++r) {
    const chart::AxisRun& run = axis.runs[r];
    EXPECT_EQ(run.firstColumn, column) << r;
    column = run.firstColumn + run.columns + axis.gapWidth;
    // Each session two hours: an equal share of the plot, to a column.
    EXPECT_NEAR(run.columns, (kColumns - 19 * axis.gapWidth) / 20.0, 1.0) << r;
    EXPECT_EQ(run.lastTime - run.firstTime, 7197) << r;
  }
  EXPECT_EQ(column - axis.gapWidth, kColumns);
  for (const Record& r : records) {
    const chart::AxisRun& run = axis.runOf(r.time);
    EXPECT_GE(r.time, run.firstTime);
    EXPECT_LE(r.time, run.lastTime);
    EXPECT_GE(columnOf(r.time, axis), run.firstColumn);
    EXPECT_LT(columnOf(r.time, axis), run.firstColumn + run.columns);
  }
  expectColumns(result.columns, expectedColumns(records, axis, kColumns), "sessions");
  // The line breaks between the runs and nowhere else.
  const auto pieces = chart::lineOfColumns(result.columns, axis);
  ASSERT_EQ(pieces.size(), axis.runs.size());
  for (std::size_t r = 0; r < pieces.size(); ++r) {
    EXPECT_EQ(pieces[r].front().time, axis.runs[r].firstTime);
    EXPECT_EQ(pieces[r].back().time, axis.runs[r].lastTime);
  }
  // Over the wall clock the same records leave most of the plot to the nights.
  const auto kept = aggregator.result(chart::ChartGaps::kKeep);
  EXPECT_EQ(kept.axis.runs.size(), 1u);
  EXPECT_EQ(chart::lineOfColumns(kept.columns, kept.axis).size(), axis.runs.size());
  std::size_t used = 0;
  for (const auto& c : kept.columns) used += c.records > 0;
  EXPECT_LT(used, kColumns / 4);
  used = 0;
  for (const auto& c : result.columns) used += c.records > 0;
  EXPECT_GE(used, kColumns * 4 / 5);
}

// Trades that stop for longer than a few minutes break the line, and the
// columns' points break it where every point would, the gaps kept or not.
TEST(ChartLine, BreaksWhereTradesStopForMoreThanAFewMinutes) {
  std::vector<chart::PricePoint> points;
  for (std::int32_t t = 0; t <= 600; t += 10) points.push_back({1000 + t, 1.0f + t / 1000.0f});
  for (std::int32_t t = 0; t <= 600; t += 10) points.push_back({1901 + t, 2.0f});  // after 301 s
  for (std::int32_t t = 0; t <= 600; t += 10) points.push_back({2801 + t, 3.0f});  // after 300 s
  chart::ColumnAggregator aggregator(100);
  for (const auto& p : points) aggregator.add(p, 1);
  for (const chart::ChartGaps gaps : {chart::ChartGaps::kKeep, chart::ChartGaps::kCollapse}) {
    const auto result = aggregator.result(gaps);
    ASSERT_LT(result.axis.breakSeconds, 301);
    for (const auto& pieces : {chart::lineOfPoints(points, result.axis),
                               chart::lineOfColumns(result.columns, result.axis)}) {
      ASSERT_EQ(pieces.size(), 2u);
      EXPECT_EQ(pieces[0].front().time, 1000);
      EXPECT_EQ(pieces[0].back().time, 1600);
      EXPECT_EQ(pieces[1].front().time, 1901);
      EXPECT_EQ(pieces[1].back().time, 3401);
    }
  }
  // A plot so narrow that a column is wider than the stop does not break.
  chart::ColumnAggregator narrow(2);
  for (const auto& p : points) narrow.add(p, 1);
  for (const chart::ChartGaps gaps : {chart::ChartGaps::kKeep, chart::ChartGaps::kCollapse}) {
    const auto coarse = narrow.result(gaps);
    EXPECT_GT(coarse.axis.breakSeconds, 301);
    EXPECT_EQ(chart::lineOfColumns(coarse.columns, coarse.axis).size(), 1u);
  }
}

// Axis ticks fall at round times inside the axis, no more of them than asked,
// labelled as suits the span.
TEST(TimeTicks, RoundStepsLabelledForTheSpan) {
  const struct {
    const char* span;
    std::int64_t from;
    std::int64_t through;
    std::vector<std::string> labels;
  } cases[] = {
      {"seconds",
       1797845400,
       1797845460,
       {"09:30:00", "09:30:15", "09:30:30", "09:30:45", "09:31:00"}},
      {"a session", 1797845400, 1797865200, {"10:00", "12:00", "14:00"}},
      {"two days",
       1797845400,
       1797953400,
       {"12-21 12:00", "12-21 18:00", "12-22 00:00", "12-22 06:00", "12-22 12:00"}},
      {"three weeks",
       1797811200,
       1799625600,
       {"2026-12-23", "2026-12-28", "2027-01-02", "2027-01-07"}},
      {"a year", 1767225600, 1798761600, {"2026-01", "2026-04", "2026-07", "2026-10", "2027-01"}},
      {"a decade", 946684800 + 1, 1262304000 - 86400 * 60, {"2002", "2004", "2006", "2008"}},
      // Under a day, but over midnight: the dates stay.
      {"a night", 1797886800, 1797906600, {"12-21 22:00", "12-22 00:00", "12-22 02:00"}},
      {"across 1970",
       -7200,
       7200,
       {"12-31 22:00", "12-31 23:00", "01-01 00:00", "01-01 01:00", "01-01 02:00"}},
  };
  for (const auto& c : cases) {
    const auto ticks = chart::timeTicks(c.from, c.through, 5);
    std::vector<std::string> labels;
    for (const auto& tick : ticks) {
      labels.push_back(tick.label);
      EXPECT_GE(tick.time, c.from) << c.span;
      EXPECT_LE(tick.time, c.through) << c.span;
    }
    EXPECT_EQ(labels, c.labels) << c.span;
  }
}

// Price ticks are integer multiples of a round step, computed afresh (no
// drift from adding the step up), never a negative zero, and labelled in at
// most kMaxLabelLength characters at any magnitude a float can have.
TEST(PriceTicks, MultiplesOfTheStepInShortLabels) {
  const struct {
    double low;
    double high;
    std::vector<std::string> labels;  // empty: only the general rules
  } cases[] = {
      {0.0, 1.0, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {-0.3, 0.25, {"-0.2", "0.0", "0.2"}},
      {-0.00004, 0.00004, {"-0.00004", "-0.00002", "0.00000", "0.00002", "0.00004"}},
      {-FLT_MAX, FLT_MAX, {"-2e38", "0", "2e38"}},
      {0.9 * FLT_MAX, FLT_MAX, {"3.1e38", "3.2e38", "3.3e38", "3.4e38"}},
      {-FLT_MAX, -0.9 * FLT_MAX, {"-3.4e38", "-3.3e38", "-3.2e38", "-3.1e38"}},
      {0.0, 4 * FLT_TRUE_MIN, {"0", "2e-45", "4e-45"}},
      {-FLT_MIN, FLT_MIN, {"-1e-38", "-5e-39", "0", "5e-39", "1e-38"}},
      {12.34, 12.34, {"12.34"}},
      {0.0, 0.0, {"0.00"}},
      {-0.0, -0.0, {"0.00"}},
      {FLT_MAX, FLT_MAX, {"3.4028e38"}},
      {FLT_TRUE_MIN, FLT_TRUE_MIN, {"1.401e-45"}},
      {12345678.0, 12345679.0, {}},
      {1e-7, 3e-7, {}},
      {-1.0000001, -1.0, {}},
      {1e30, 1.0000001e30, {}},
  };
  for (const auto& c : cases) {
    const auto ticks = chart::priceTicks(c.low, c.high, 5);
    std::vector<std::string> labels;
    const double step = ticks.size() > 1 ? ticks[1].price - ticks[0].price : 0.0;
    for (const auto& tick : ticks) {
      labels.push_back(tick.label);
      EXPECT_LE(tick.label.size(), chart::kMaxLabelLength) << c.low << " " << tick.label;
      EXPECT_FALSE(tick.label[0] == '-' && std::strtod(tick.label.c_str(), nullptr) == 0.0)
          << c.low << " " << tick.label;
      if (ticks.size() > 1) {
        EXPECT_GE(tick.price, c.low - step * 1e-6) << c.low;
        EXPECT_LE(tick.price, c.high + step * 1e-6) << c.low;
      }
    }
    // Evenly spaced, and where the axis crosses zero a tick at 0 exactly.
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      EXPECT_NEAR(ticks[i].price - ticks[i - 1].price, step, step * 1e-6) << c.low << " " << i;
    }
    if (c.low < 0 && c.high > 0) {
      EXPECT_TRUE(std::any_of(ticks.begin(), ticks.end(), [](const auto& t) {
        return t.price == 0;
      })) << c.low;
    }
    EXPECT_FALSE(ticks.empty()) << c.low;
    EXPECT_LE(ticks.size(), 11u) << c.low;
    if (!c.labels.empty()) {
      EXPECT_EQ(labels, c.labels) << c.low << " " << c.high;
    }
  }
  // At the default size's density: adding the step up from -3e38 gave
  // -37778931862957161709568 where 0 belongs.
  std::vector<std::string> labels;
  for (const auto& tick : chart::priceTicks(-FLT_MAX, FLT_MAX, 9)) labels.push_back(tick.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"-3e38", "-2e38", "-1e38", "0", "1e38", "2e38", "3e38"}));
}

TEST(ShortNumber, FixedWhereItFitsElseScientific) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {12345.0, "12345"},
      {999999999.0, "999999999"},
      {2147483647.0, "2.14748e9"},
      {-2147483648.0, "-2.1475e9"},
      {1e30, "1e30"},
      {0.4, "4e-1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(chart::shortNumber(value, 0), text) << value;
  EXPECT_EQ(chart::shortNumber(-0.001, 2), "-1e-3");
  EXPECT_EQ(chart::decimalText(-0.00001, 4), "0.0000");
  EXPECT_EQ(chart::decimalText(-0.4, 0), "0");
}

// With the gaps collapsed, each trading day is named where it begins, with
// its open time (or at its midnight, inside a night's trading), the time where trading resumes
// after a gap within a day, and round times between, none of their labels
// over another; where days are too many, months are named. Days run from
// midnight to midnight of the stored times' clock, before 1970 too.
TEST(TimeAxisTicks, TradingDaysNamedWhereTheyBegin) {
  using Sessions = std::vector<std::pair<std::int64_t, std::int64_t>>;  // [open, close)
  constexpr std::int64_t kMonday = 1797811200;                          // 2026-12-21 00:00
  // Two sessions on each weekday of `days` from Monday.
  const auto weekdays = [](int days) {
    Sessions sessions;
    for (int day = 0; day < days; ++day) {
      if (day % 7 >= 5) continue;
      for (const auto& [open, close] : {std::pair(34200, 41400), std::pair(46800, 54000)}) {
        sessions.emplace_back(kMonday + day * 86400 + open, kMonday + day * 86400 + close);
      }
    }
    return sessions;
  };
  const auto ticksOf = [](const Sessions& sessions, int columns) {
    chart::ColumnAggregator aggregator(columns);
    for (const auto& [open, close] : sessions) {
      for (std::int64_t t = open; t < close; t += 7) {
        aggregator.add({static_cast<std::int32_t>(t), 1.0f}, 1);
      }
    }
    const auto result = aggregator.result(chart::ChartGaps::kCollapse);
    const auto ticks = chart::timeAxisTicks(result.axis, columns);
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      labels.push_back(ticks[i].label);
      EXPECT_GE(ticks[i].position, 0);
      EXPECT_LE(ticks[i].position, columns);
      if (i > 0) {
        const double apart = ticks[i].position - ticks[i - 1].position;
        EXPECT_GE(apart,
                  3.5 * static_cast<double>(ticks[i].label.size() + ticks[i - 1].label.size()))
            << ticks[i - 1].label << " " << ticks[i].label;
      }
    }
    return labels;
  };
  constexpr std::int64_t kNewYear1970 = 0;
  const struct {
    const char* name;
    Sessions sessions;
    int columns;
    std::vector<std::string> labels;
  } cases[] = {
      {"a day",
       weekdays(1),
       1104,
       {"12-21 09:30", "10:00", "10:30", "11:00", "13:00", "13:30", "14:00", "14:30"}},
      {"three days",
       weekdays(3),
       1104,
       {"12-21 09:30", "13:00", "14:00", "12-22 09:30", "13:00", "14:00", "12-23 09:30", "13:00",
        "14:00"}},
      {"three days, narrow", weekdays(3), 300, {"12-21 09:30", "12-22 09:30", "12-23 09:30"}},
      {"ten days, narrow", weekdays(10), 300, {"12-21 09:30", "12-24 09:30", "12-29 09:30"}},
      {"120 days", weekdays(120), 1104, {"2026-12", "2027-01", "2027-02", "2027-03", "2027-04"}},
      // 09:30 to 11:30 on 1969-12-31 and on 1970-01-01: two days, not one.
      {"either side of 1970",
       {{kNewYear1970 - 86400 + 34200, kNewYear1970 - 86400 + 41400},
        {kNewYear1970 + 34200, kNewYear1970 + 41400}},
       1104,
       {"1969-12-31 09:30", "10:00", "10:30", "11:00", "1970-01-01 09:30", "10:00", "10:30",
        "11:00"}},
      // A day, its night from 21:00 to 02:30, and the next day: the next
      // day's date at the night's midnight, where the night's 02:00 has no
      // room beside the next day's 09:00, nor 10:00 beside the first open.
      {"a night across midnight",
       {{kMonday + 32400, kMonday + 54000},
        {kMonday + 75600, kMonday + 86400 + 9000},
        {kMonday + 86400 + 32400, kMonday + 86400 + 54000}},
       1104,
       {"12-21 09:00", "12:00", "14:00", "21:00", "22:00", "12-22 00:00", "09:00", "10:00", "12:00",
        "14:00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ticksOf(c.sessions, c.columns), c.labels) << c.name;
}

}  // namespace
