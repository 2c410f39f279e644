// Arbitrary bytes as a tick file, through the whole load-and-dump path in
// memory, and through tickcat's CSV and check readers. Every line is checked against the plain
// reference, and the outcome against the file's shape; the sanitizers catch any read outside the
// input. The CSV rows are checked against plain rows of the library's texts, for the file's
// records and for records near one another made from the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chart/svg_chart.h"
#include "dump/dump_driver.h"
#include "dump/tick_record_line.h"
#include "reference_line.h"
#include "texts/messages.h"
#include "texts/output_buffer.h"
#include "texts/path_keys.h"
#include "texts/utf8_text.h"
#include "tickcat/csv_rows.h"
#include "tickfile/tick_file.h"
#include "tickio/tick_walk.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

std::int32_t int32At(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

std::string printed(const char* format, long long value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// As glibc's printf("%f") prints it.
std::string priceText(float price) {
  if (std::isnan(price)) return std::signbit(price) ? "-nan" : "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(price));
  return text;
}

// A CSV row from the library's texts alone, field by field.
std::string plainCsvRow(const std::string& field, std::uint64_t ordinal, std::int32_t time,
                        std::uint32_t priceBits, std::int32_t volume) {
  float price;
  std::memcpy(&price, &priceBits, sizeof price);
  char timestamp[tickcat::kMaxTimestampText];
  char shortest[tickcat::kMaxFloatText];
  return field + ',' + std::to_string(ordinal) + ',' + std::to_string(time) + ',' +
         std::string(timestamp,
                     tickcat::writeTimestamp(timestamp, time, tickcat::kExchangeUtcOffset)) +
         ',' + std::string(shortest, tickcat::writeShortestFloat(shortest, price)) + ',' +
         std::to_string(volume) + '\n';
}

// The next bits after `from` in the same cache slot.
template <typename Slot>
std::uint32_t nextInSlot(std::uint32_t from, Slot slot) {
  std::uint32_t bits = from + 1;
  while (slot(bits) != slot(from)) ++bits;
  return bits;
}

// Records near one another, made from the bytes: times a step of up to two
// minutes either way from the one before, prices and volumes from four each,
// two of which share a cache slot. Handed to the rows in batches of sizes the
// bytes choose, they must give the plain rows.
void checkCsvRowsOfNearbyRecords(const std::uint8_t* data, std::size_t size) {
  if (size < 20) return;
  using Slots = tickcat::CsvRecordTexts;
  const auto price = [](std::uint32_t bits) { return Slots::priceSlot(bits); };
  const auto volume = [](std::uint32_t bits) {
    return Slots::volumeSlot(static_cast<std::int32_t>(bits));
  };
  const std::uint32_t p0 = static_cast<std::uint32_t>(int32At(data + 4));
  const std::uint32_t p1 = static_cast<std::uint32_t>(int32At(data + 8));
  const std::uint32_t prices[] = {p0, p1, nextInSlot(p0, price), p0 ^ 0x80000000u};
  const std::uint32_t v0 = static_cast<std::uint32_t>(int32At(data + 12));
  const std::uint32_t v1 = static_cast<std::uint32_t>(int32At(data + 16));
  const std::uint32_t volumes[] = {v0, v1, nextInSlot(v0, volume), nextInSlot(v1, volume)};
  const std::string field = "near.L2D";
  auto time = static_cast<std::uint32_t>(int32At(data));
  std::vector<unsigned char> records;
  std::string expected;
  for (std::size_t at = 20; at + 2 <= size; at += 2) {
    time += static_cast<std::uint32_t>(static_cast<std::int8_t>(data[at]));
    const std::uint8_t choice = data[at + 1];
    const std::uint32_t fields[] = {time, prices[choice & 3], volumes[(choice >> 2) & 3]};
    for (const std::uint32_t value : fields) {
      for (int i = 0; i < 4; ++i) records.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    records.resize(records.size() + 8, 0);
    expected += plainCsvRow(field, records.size() / 20, static_cast<std::int32_t>(time), fields[1],
                            static_cast<std::int32_t>(fields[2]));
  }
  dump::StringSink sink;
  dump::OutputBuffer out(sink, 512);
  tickcat::CsvRows rows(field, out, tickcat::kExchangeUtcOffset);
  const std::size_t count = records.size() / 20;
  for (std::size_t first = 0, k = 0; first < count; ++k) {
    const std::size_t batch = std::min<std::size_t>(1 + data[k % size] % 97, count - first);
    rows.records(tickfile::Bytes(records).subspan(first * 20, batch * 20), first);
    first += batch;
  }
  check(out.flush(), "nearby csv output failed");
  check(sink.bytes == expected, "csv rows of nearby records against the plain rows");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving; the database's where there is one.
  const bool database = ::access("/usr/share/zoneinfo/Australia/Lord_Howe", R_OK) == 0;
  ::setenv("TZ", database ? "Australia/Lord_Howe" : "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  return 0;
}

// tickcat's readers on the same bytes, as from a pipe: no size beforehand.
void checkTickcatReaders(const std::uint8_t* data, std::size_t size) {
  const std::size_t present = size < 684 ? 0 : (size - 684) / 20;
  const std::int32_t recordCount = size < 684 ? 0 : int32At(data + 680);
  const std::size_t counted = recordCount > 0 ? static_cast<std::size_t>(recordCount) : 0;
  using Shape = tickio::WalkResult::Shape;
  const Shape shape = size < 684          ? Shape::kTooShortForHeader
                      : counted > present ? Shape::kFewerRecordsThanCounted
                                          : Shape::kWellFormed;

  tickio::MemoryInput csvInput({data, size});
  dump::StringSink sink;
  dump::OutputBuffer out(sink, 512);
  tickcat::CsvRows rows("fuzz, \"file\".L2D", out, tickcat::kExchangeUtcOffset);
  const tickio::WalkResult walk = tickio::walkTickFile(csvInput, std::nullopt, rows);
  check(out.flush(), "csv output failed");
  check(walk.shape == shape && walk.size == size, "csv walk shape");
  check(walk.walked == std::min(counted, present), "csv walk records");
  check(static_cast<std::size_t>(std::count(sink.bytes.begin(), sink.bytes.end(), '\n')) ==
            walk.walked,
        "csv rows");
  std::string plainRows;
  for (std::size_t n = 0; n < walk.walked; ++n) {
    const std::uint8_t* at = data + 684 + 20 * n;
    plainRows += plainCsvRow(tickcat::fileField("fuzz, \"file\".L2D"), n + 1, int32At(at),
                             static_cast<std::uint32_t>(int32At(at + 4)), int32At(at + 8));
  }
  check(sink.bytes == plainRows, "csv rows against the plain rows");
  checkCsvRowsOfNearbyRecords(data, size);

  tickio::MemoryInput checkInput({data, size});
  tickio::CheckCounts counts;
  const tickio::WalkResult checked = tickio::walkTickFile(checkInput, size, counts);
  check(checked.shape == shape && counts.walked == walk.walked, "check walk");
  check(counts.timeBackwards + (counts.walked > 0 ? 1 : 0) <= counts.walked, "check counts");

  // The chart, at its smallest: its buckets widen most often there.
  tickio::MemoryInput chartInput({data, size});
  const chart::ChartSize chartSize{200, 200};
  chart::ChartRecords chart(chartSize);
  const tickio::WalkResult charted = tickio::walkTickFile(chartInput, std::nullopt, chart);
  check(charted.shape == shape && chart.counts.walked == walk.walked, "chart walk");
  check(chart.drawn + chart.counts.nonFinitePrices + chart.timesBefore1970 == chart.counts.walked,
        "chart counts");
  check(chart.counts.timeBackwards == counts.timeBackwards, "chart times backwards");
  for (const chart::ChartGaps gaps : {chart::ChartGaps::kCollapse, chart::ChartGaps::kKeep}) {
    const auto columns = chart.aggregator().result(gaps);
    std::uint64_t inColumns = 0;
    for (const auto& column : columns.columns) inColumns += column.records;
    check(inColumns == chart.drawn, "chart columns hold every drawn record");
    for (const auto& run : columns.axis.runs) {
      check(run.columns >= 1 && run.firstColumn >= 0 &&
                run.firstColumn + run.columns <= static_cast<int>(columns.columns.size()),
            "chart runs inside the plot");
    }
    const chart::ChartPicture picture =
        chart::chartOf(chart::stockOfPathText("a<&\xff.L2D", dump::PathRule()),
                       std::vector<chart::ChartFile>{{"a<&\xff.L2D", charted}}, chart, chartSize,
                       gaps, dump::ClockZone::fixed(-330 * 60));
    std::size_t points = 0;
    for (const auto& piece : picture.pieces) points += piece.size();
    check(points <= 4 * columns.columns.size(), "chart points");
    dump::StringSink svg;
    dump::OutputBuffer svgOut(svg, 512);
    chart::writeSvgChart(svgOut, picture);
    check(svgOut.flush(), "svg output failed");
    check(svg.bytes.rfind("<?xml", 0) == 0 && svg.bytes.size() > 8 &&
              svg.bytes.compare(svg.bytes.size() - 7, 7, "</svg>\n") == 0,
          "svg document");
  }
}

// The same bytes as a file name: CSV's field is UTF-8, and a message shows
// it with no control character, in UTF-8 as UTF-8.
// A path's keys, by the default rule and by a layout of the name's first
// line: the symbol always the path's own bytes, the exchange a code, the date
// a calendar's; a layout that cannot be read refused, never a crash.
void checkPathKeys(std::string_view name) {
  const auto inside = [&](std::string_view part) {
    return part.empty() ||
           (part.data() >= name.data() && part.data() + part.size() <= name.data() + name.size());
  };
  const auto checkKeys = [&](const dump::KeysOfPath& keys) {
    check(inside(keys.stock.symbol), "a symbol outside the path");
    if (keys.date) {
      check(keys.date->month >= 1 && keys.date->month <= 12 && keys.date->day >= 1 &&
                keys.date->day <= 31,
            "a path's date not a calendar's");
    }
  };
  const std::optional<dump::KeysOfPath> keys = dump::PathRule().keysOf(name);
  check(keys.has_value(), "the default rule takes every path");
  checkKeys(*keys);
  check(keys->stock.exchange.empty() || keys->stock.exchange == "sh" ||
            keys->stock.exchange == "sz" || keys->stock.exchange == "bj",
        "an exchange of no built-in name");
  const std::size_t line = name.find('\n');
  if (line == std::string_view::npos) return;
  try {
    const dump::PathRule rule(name.substr(0, line), {{"hk", "hk"}});
    const std::optional<dump::KeysOfPath> laid = rule.keysOf(name.substr(line + 1));
    if (laid) checkKeys(*laid);
  } catch (const std::invalid_argument&) {
    // A layout that cannot be read: refused, as the front ends report.
  }
}

void checkNames(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data),
                              std::min<std::size_t>(size, 512));
  const auto wellFormed = [](std::string_view text, bool noC1) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t code = 0;
      const std::size_t length = dump::utf8Character(text.substr(i), code);
      if (length == 0 || (noC1 && code >= 0x80 && code <= 0x9f)) return false;
      i += length;
    }
    return true;
  };
  check(wellFormed(tickcat::fileField(name), false), "csv field not UTF-8");
  for (const auto encoding : {dump::Encoding::kGbk, dump::Encoding::kUtf8}) {
    const std::string shown = dump::shownName(name, encoding);
    check(std::none_of(shown.begin(), shown.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
          "control character in a shown name");
    if (encoding == dump::Encoding::kUtf8) check(wellFormed(shown, true), "shown name not UTF-8");
  }
  checkPathKeys(name);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkTickcatReaders(data, size);
  checkNames(data, size);

  dump::StringSink sink;
  dump::OutputBuffer out(sink, 512);  // small, so that flushing happens mid-line
  dump::printSizeLine(out, static_cast<std::int64_t>(size));
  const dump::DumpOutcome outcome = dump::dumpLoadedFile({data, size}, "fuzz.L2D", out);
  check(out.flush(), "output failed");

  // 文件大小是, 分笔数据共有, 共有记录 in GBK.
  std::string expected =
      printed("\xce\xc4\xbc\xfe\xb4\xf3\xd0\xa1\xca\xc7    : %lld\n", static_cast<long long>(size));
  if (size < 684) {
    check(outcome.exitStatus == 2 && !outcome.message.empty(), "short file outcome");
    check(sink.bytes == expected, "short file output");
    return 0;
  }
  const std::int32_t recordCount = int32At(data + 680);
  expected += printed("\xb7\xd6\xb1\xca\xca\xfd\xbe\xdd\xb9\xb2\xd3\xd0%lld\n", int32At(data + 40));
  expected += printed("\xb9\xb2\xd3\xd0\xbc\xc7\xc2\xbc%lld\n", recordCount);
  const std::size_t present = (size - 684) / 20;
  const std::size_t counted = recordCount > 0 ? static_cast<std::size_t>(recordCount) : 0;
  for (std::size_t n = 0; n < counted && n < present; ++n) {
    const std::uint8_t* at = data + 684 + 20 * n;
    const std::int32_t time = int32At(at);
    float price;
    const auto priceBits = static_cast<std::uint32_t>(int32At(at + 4));
    std::memcpy(&price, &priceBits, sizeof price);
    const std::int32_t volume = int32At(at + 8);
    expected += reference::ordinalLabel(static_cast<int>(n + 1));
    if (time >= 0 && !std::isnan(price)) {
      expected += reference::recordLine(time, price, volume);
    } else {
      // No reference date before 1970, and the NaN text differs between
      // libraries: the placeholder, and the fields' text piece by piece.
      const std::string dateTime = time >= 0 ? reference::recordLine(time, 0.0f, 0).substr(0, 19)
                                             : std::string(dump::kUnknownDateTime);
      expected += dateTime + ",\xbc\xdb\xb8\xf1\xca\xc7" + priceText(price) +
                  ",\xb3\xc9\xbd\xbb\xca\xfd\xc1\xbf" + printed("%lld\n", volume);
    }
  }
  check(sink.bytes == expected, "dump output");
  const bool fewer = counted > present;
  check(outcome.exitStatus == (fewer ? 2 : 0), "exit status");
  check(outcome.message.empty() == !fewer, "message");
  return 0;
}
