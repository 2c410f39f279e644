// tickcat's pieces: the walk with and without a known size, the UTC text,
// the shortest float text and CSV quoting.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "csv_rows.h"
#include "test_support.h"
#include "tick_walk.h"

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

std::string utc(std::int32_t time) {
  char text[tickcat::kMaxUtcText];
  return {text, tickcat::writeUtcDateTime(text, time)};
}

TEST(UtcText, AnyInt32WithoutTheLibrarysZone) {
  testing_support::ScopedTimeZone tz("CST-8");  // must make no difference
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00"},         {1797845403, "2026-12-21 09:30:03"},
      {-1, "1969-12-31 23:59:59"},        {-86400, "1969-12-31 00:00:00"},
      {951782400, "2000-02-29 00:00:00"}, {INT32_MAX, "2038-01-19 03:14:07"},
      {INT32_MIN, "1901-12-13 20:45:52"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(utc(time), text) << time;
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
      {"C:\\velk\\a.L2D", "C:\\velk\\a.L2D"},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(tickcat::csvField(text), field) << text;
}

}  // namespace
