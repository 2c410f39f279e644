// The built tickcat run for real on fixture files, beside the tickdump of
// the same build, whose bytes its text format must repeat. Built for the
// native programs and for the Windows ones under Wine. The build names them:
// TICKCAT_PROGRAM, TICKDUMP_PROGRAM, TICKDUMP_DRIVE and TICKDUMP_WINE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::gbk;
using testing_support::ProgramRun;
using testing_support::ProgramUnderTest;
using testing_support::rec;
using testing_support::RunOptions;
using testing_support::TickFileFixture;
using Bytes = std::vector<unsigned char>;

constexpr const char* kChina = "CST-8";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string asText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Fixtures of every shape the text must handle alike.
struct NamedFixture {
  const char* name;
  Bytes bytes;
};

std::vector<NamedFixture> shapes() {
  TickFileFixture wellFormed;
  wellFormed.tickTotal = 7;
  wellFormed.recordCount = 3;
  wellFormed.headerFiller = 0x1a;
  wellFormed.records = {rec(1797845400, 12.5f, 100, 0x0d), rec(0x6b0a0d1a, 12.34f, 0x1a0d0a),
                        rec(-5, std::numeric_limits<float>::quiet_NaN(), -300)};
  wellFormed.trailer = {0x0d, 0x0a};
  TickFileFixture truncated;
  truncated.recordCount = 4;
  truncated.records = {rec(1797845400, 12.5f, 100), rec(1797845401, 12.51f, 200)};
  truncated.trailer.assign(11, 0x31);
  TickFileFixture noRecords;
  noRecords.recordCount = -3;
  noRecords.records = {rec(1797845400, 1.0f, 1)};
  return {{"well_formed", wellFormed.bytes()},
          {"truncated", truncated.bytes()},
          {"no_records", noRecords.bytes()},
          {"too_short", Bytes(683, 0x1a)},
          {"empty", Bytes{}}};
}

class TickcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tickcat_ = ProgramUnderTest::make(TICKCAT_PROGRAM, TICKDUMP_DRIVE, TICKDUMP_WINE);
    tickdump_ = ProgramUnderTest::make(TICKDUMP_PROGRAM, TICKDUMP_DRIVE, TICKDUMP_WINE);
    std::filesystem::create_directories(folder());
  }
  void TearDown() override {
    for (const auto& name : placed_) std::filesystem::remove_all(folder() / name);
    tickdump_.removeTickFile();
  }

  std::filesystem::path folder() const { return tickdump_.tickFile().parent_path(); }

  // Puts a tick file beside tickdump's; returns its path as tickcat is given
  // it: a Windows path with a drive letter for the Windows build.
  std::string place(const std::string& name, const Bytes& bytes) {
    placed_.push_back(name);
    std::filesystem::remove_all(folder() / name);
    std::ofstream file(folder() / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return shown(name);
  }
  std::string shown(const std::string& name) const {
    return tickcat_.isWindows() ? "C:\\velk\\data\\sh\\TEMP\\" + name : (folder() / name).string();
  }
  std::string native(const std::string& name) const { return (folder() / name).string(); }

  ProgramRun tickcat(const std::vector<std::string>& args, const std::string& zone = kChina) {
    RunOptions options;
    options.args = args;
    return tickcat_.run(zone, options);
  }

  std::string lines(const std::string& utf8) const {
    return replaced(gbk(utf8), "\n", tickcat_.lineEnd());
  }

  ProgramUnderTest tickcat_;
  ProgramUnderTest tickdump_;
  std::vector<std::string> placed_;
};

TEST_F(TickcatTest, TextIsTickdumpsBytesForTheSameFile) {
  for (const NamedFixture& fixture : shapes()) {
    tickdump_.writeTickFile(fixture.bytes);
    const ProgramRun dumped = tickdump_.run(kChina);
    const std::string expectedErr = replaced(dumped.err, "tickdump: ", "tickcat: ");

    const ProgramRun byPath = tickcat({tickdump_.shownPath});
    EXPECT_EQ(byPath.exitStatus, dumped.exitStatus) << fixture.name;
    EXPECT_EQ(byPath.out, dumped.out) << fixture.name;
    EXPECT_EQ(byPath.err, expectedErr) << fixture.name;

    // Standard input, as a file and as a pipe, is read as raw bytes.
    RunOptions fromFile;
    fromFile.args = {"-"};
    fromFile.stdinPath = tickdump_.tickFile().string();
    RunOptions fromPipe;
    fromPipe.args = {"-"};
    fromPipe.stdinBytes = asText(fixture.bytes);
    for (const RunOptions& options : {fromFile, fromPipe}) {
      const ProgramRun run = tickcat_.run(kChina, options);
      EXPECT_EQ(run.exitStatus, dumped.exitStatus) << fixture.name;
      EXPECT_EQ(run.out, dumped.out) << fixture.name;
      EXPECT_EQ(run.err, replaced(expectedErr, tickdump_.shownPath, "-")) << fixture.name;
    }
  }
}

TEST_F(TickcatTest, SeveralFilesGoOnPastADamagedOne) {
  const auto fixtures = shapes();
  const std::string first = place("first.L2D", fixtures[2].bytes);    // no records
  const std::string middle = place("middle.L2D", fixtures[1].bytes);  // truncated
  const std::string last = place("last.L2D", fixtures[2].bytes);
  RunOptions options;
  options.args = {first, middle, tickcat_.isWindows() ? "C:\\no\\such.L2D" : "/no/such.L2D", last};
  options.mergeErrors = true;  // the message must come after the file's lines
  const ProgramRun run = tickcat_.run(kChina, options);
  EXPECT_EQ(run.exitStatus, 1);  // a file that cannot be opened outranks a damaged one
  const std::string summary = "文件大小是    : 704\n分笔数据共有0\n共有记录-3\n";
  const std::string lineEnd = tickcat_.lineEnd();
  EXPECT_EQ(run.out, lines("==> ") + first + lines(" <==\n" + summary + "\n==> ") + middle +
                         lines(" <==\n文件大小是    : 735\n分笔数据共有0\n共有记录4\n"
                               "第1条2026-12-21 09:30:00,价格是12.500000,成交数量100\n"
                               "第2条2026-12-21 09:30:01,价格是12.510000,成交数量200\n"
                               "tickcat: 文件声称的记录数多于文件所含 ") +
                         middle + gbk(": 应有 4 条记录，实有 2 条记录") + lineEnd +
                         gbk("tickcat: 无法打开文件 ") + options.args[2] +
                         ": No such file or directory" + lineEnd + lines("\n==> ") + last +
                         lines(" <==\n" + summary));

  // Damaged but readable: 2.
  EXPECT_EQ(tickcat({first, middle, last}).exitStatus, 2);
  EXPECT_EQ(tickcat({first, last}).exitStatus, 0);
}

TEST_F(TickcatTest, Utf8EncodingChangesOnlyTheChineseTexts) {
  const std::string path = place("day.L2D", shapes()[1].bytes);
  const ProgramRun inGbk = tickcat({path});
  const ProgramRun inUtf8 = tickcat({"--encoding=utf-8", path});
  EXPECT_EQ(inUtf8.exitStatus, 2);
  // The same bytes, with each Chinese text in UTF-8 for its GBK.
  std::string expected = inGbk.out;
  std::string expectedErr = inGbk.err;
  for (const char* text : {"文件声称的记录数多于文件所含", "文件大小是", "分笔数据共有", "共有记录",
                           "价格是", "成交数量", "条记录", "应有", "实有", "，", "第", "条"}) {
    expected = replaced(expected, gbk(text), text);
    expectedErr = replaced(expectedErr, gbk(text), text);
  }
  EXPECT_EQ(inUtf8.out, expected);
  EXPECT_EQ(inUtf8.err, expectedErr);
}

TEST_F(TickcatTest, CsvReadsBackFieldByFieldWithAnIndependentReader) {
  TickFileFixture odd;
  odd.recordCount = 8;
  odd.records = {rec(1797845400, 12.34f, 100),
                 rec(-1, -0.0f, -1),
                 rec(INT32_MIN, FLT_MAX, INT32_MAX),
                 rec(INT32_MAX, FLT_TRUE_MIN, INT32_MIN),
                 rec(0, std::numeric_limits<float>::infinity(), 0),
                 rec(86399, -std::numeric_limits<float>::infinity(), 1),
                 {951782400, 0xffc00001u, 5},  // a NaN with its sign bit set
                 rec(0x0a0d1a0a, 1e-7f, 0x0a0d1a0a)};
  std::vector<std::string> args = {"--format=csv"};
  std::vector<std::string> pairs;
  // A name that must be quoted; Windows allows no '"' in it.
  const std::string oddName = tickcat_.isWindows() ? "odd, one.L2D" : "odd, \"quoted\".L2D";
  const std::pair<std::string, Bytes> files[] = {{oddName, odd.bytes()},
                                                 {"truncated.L2D", shapes()[1].bytes}};
  for (const auto& [name, bytes] : files) {
    args.push_back(place(name, bytes));
    pairs.push_back(args.back());
    pairs.push_back(native(name));
  }
  RunOptions options;
  options.args = args;
  const std::string csvPath = native("out.csv");
  placed_.push_back("out.csv");
  options.stdoutPath = csvPath;
  const ProgramRun run = tickcat_.run("UTC0", options);
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_NE(run.err.find(gbk("文件声称的记录数多于文件所含")), std::string::npos) << run.err;

  std::string command = std::string(PYTHON) + " " + CHECK_CSV + " '" + csvPath + "'";
  for (const std::string& piece : pairs) command += " '" + replaced(piece, "'", "'\\''") + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string csv = ProgramUnderTest::slurp(csvPath);
  EXPECT_EQ(csv.find('\r'), std::string::npos);  // LF line ends on every platform
  EXPECT_NE(csv.find(",1901-12-13 20:45:52,3.4028235e+38,"), std::string::npos) << csv;
}

TEST_F(TickcatTest, CheckGivesAStatusForEveryKindOfFile) {
  const auto fixtures = shapes();
  TickFileFixture disordered;
  disordered.recordCount = 4;
  disordered.records = {rec(1797845400, 1.0f, 1), rec(1797845300, 2.0f, 1),
                        rec(1797845500, std::numeric_limits<float>::quiet_NaN(), 1),
                        rec(1797845499, std::numeric_limits<float>::infinity(), 1)};
  const std::string ok = place("ok.L2D", disordered.bytes());
  const std::string truncated = place("truncated.L2D", fixtures[1].bytes);
  const std::string tooShort = place("short.L2D", fixtures[3].bytes);
  const std::string missing = shown("missing.L2D");
  const std::string folderPath = shown("sub");
  placed_.push_back("sub");
  std::filesystem::create_directories(folder() / "sub");

  // Records beyond the count are not present records, but trailing bytes.
  TickFileFixture longer;
  longer.recordCount = 2;
  longer.records = {rec(1797845400, 1.0f, 1), rec(1797845401, 1.0f, 1), rec(1797845402, 1.0f, 1),
                    rec(1797845403, 1.0f, 1), rec(1797845404, 1.0f, 1)};
  longer.trailer = {'x', 'y', 'z'};
  TickFileFixture none = longer;
  none.recordCount = 0;
  none.records.resize(3);
  TickFileFixture negative = none;
  negative.recordCount = -5;
  const std::string longerPath = place("longer.L2D", longer.bytes());
  const std::string nonePath = place("none.L2D", none.bytes());
  const std::string negativePath = place("negative.L2D", negative.bytes());

  const ProgramRun run = tickcat({"--check", ok, truncated, tooShort, missing, folderPath,
                                  longerPath, nonePath, negativePath});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out,
            "file,status,size,tick_total,record_count,records_present,first_utc,last_utc,"
            "time_backwards,non_finite_prices,trailing_bytes\n" +
                ok + ",ok,764,0,4,4,2026-12-21 09:30:00,2026-12-21 09:31:39,2,2,0\n" + truncated +
                ",truncated,735,0,4,2,2026-12-21 09:30:00,2026-12-21 09:30:01,0,0,0\n" + tooShort +
                ",too-short,683,,,,,,,,\n" + missing + ",unreadable,,,,,,,,,\n" + folderPath +
                ",unreadable,,,,,,,,,\n" + longerPath +
                ",ok,787,0,2,2,2026-12-21 09:30:00,2026-12-21 09:30:01,0,0,63\n" + nonePath +
                ",ok,747,0,0,0,,,0,0,63\n" + negativePath + ",ok,747,0,-5,0,,,0,0,63\n");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4) << run.err;

  EXPECT_EQ(tickcat({"--check", ok, truncated, tooShort}).exitStatus, 2);
  EXPECT_EQ(tickcat({"--check", ok}).exitStatus, 0);
}

TEST_F(TickcatTest, CommandLinesThatCannotBeUsed) {
  const std::string file = place("day.L2D", shapes()[0].bytes);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--format=csv"},
      {"--bogus", file},
      {"--format=xml", file},
      {"--format"},
      {"--encoding=latin-1", file},
      {"--check", "--format=csv", file},
      {"--format=svg", file, file},
      {"--format=svg", "--size=199x600", file},
      {"--format=svg", "--size=1200x10001", file},
      {"--format=svg", "--size=1200", file},
      {"--format=svg", "--size=12OOx600", file},
      {"--format=svg", "--size=1200x600x2", file},
      {"--size=1200x600", file},
      {"--format=svg", "--gaps=wall", file},
      {"--gaps=keep", file},
  };
  for (const auto& args : cases) {
    const ProgramRun run = tickcat(args);
    const std::string shownArgs = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(run.exitStatus, 64) << shownArgs;
    EXPECT_EQ(run.out, "") << shownArgs;
    EXPECT_EQ(run.err.rfind("tickcat: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage: tickcat"), std::string::npos) << run.err;
  }
  const ProgramRun help = tickcat({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("Usage: tickcat [OPTION]... FILE...", 0), 0u);
  EXPECT_EQ(help.err, "");
  const ProgramRun version = tickcat({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "tickcat " TICKDUMP_VERSION + tickcat_.lineEnd());
}

// The chart has no platform in it: the Windows build draws the native one's
// bytes, axis, notes and all.
TEST_F(TickcatTest, TheChartIsTheSameOnEveryPlatform) {
  const std::string nativeTickcat = TICKCAT_NATIVE_PROGRAM;
  if (nativeTickcat.empty()) GTEST_SKIP() << "no other build to compare with";
  const ProgramUnderTest reference = ProgramUnderTest::make(nativeTickcat, TICKDUMP_DRIVE, "");
  TickFileFixture damaged;
  damaged.recordCount = 5;
  damaged.records = {rec(1797845400, 12.5f, 100), rec(1797845460, NAN, 200),
                     rec(1797845430, 12.25f, 300), rec(-7, 12.0f, 400)};
  const std::vector<std::pair<std::string, Bytes>> files = {{"day.L2D", shapes()[0].bytes},
                                                            {"damaged.L2D", damaged.bytes()}};
  for (const auto& [name, bytes] : files) {
    place(name, bytes);
    for (const std::string option : {"--size=1200x600", "--size=317x9999", "--gaps=keep"}) {
      RunOptions options;
      options.args = {"--format=svg", option, "-"};
      options.stdinPath = native(name);
      const ProgramRun run = tickcat_.run(kChina, options);
      const ProgramRun expected = reference.run("UTC0", options);
      EXPECT_EQ(run.exitStatus, expected.exitStatus) << name;
      EXPECT_EQ(run.out, expected.out) << name << " " << option;
      EXPECT_GT(run.out.size(), 1000u) << name;
    }
  }
}

// Regular files are streamed: one far larger than the address space allowed
// is printed whole in every format.
TEST_F(TickcatTest, AFileLargerThanItsMemoryLimitIsStreamed) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "no address-space limit through Wine";
  if (TICKDUMP_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
  constexpr std::uint64_t kRecords = 3'000'000;  // 60 MB, sparse: every record is zeros
  TickFileFixture header;
  header.recordCount = static_cast<std::int32_t>(kRecords);
  const std::string path = place("large.L2D", header.bytes());
  ASSERT_EQ(::truncate(native("large.L2D").c_str(), static_cast<off_t>(684 + 20 * kRecords)), 0);
  for (const std::string format : {"--format=text", "--format=csv", "--check", "--format=svg"}) {
    RunOptions options;
    options.args = {format, path};
    options.addressSpaceLimit = rlim_t{32} << 20;
    options.stdoutPath = native("large.out");
    placed_.push_back("large.out");
    const ProgramRun run = tickcat_.run("UTC0", options);
    EXPECT_EQ(run.exitStatus, 0) << format << " " << run.err;
    const auto written = std::filesystem::file_size(options.stdoutPath);
    const bool oneSummary = format == "--check" || format == "--format=svg";
    EXPECT_GT(written, oneSummary ? 100u : kRecords * 40) << format;
  }
}

TEST_F(TickcatTest, FailedWriteIsNotSuccess) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "no full device to write to under Wine";
  const std::string path = place("day.L2D", shapes()[0].bytes);
  for (const std::string format : {"--format=text", "--format=csv", "--check", "--format=svg"}) {
    RunOptions options;
    options.args = {format, path};
    options.stdoutPath = "/dev/full";
    const ProgramRun run = tickcat_.run(kChina, options);
    EXPECT_EQ(run.exitStatus, 1) << format;
    EXPECT_NE(run.err.find(gbk("写入标准输出失败")), std::string::npos) << run.err;
  }
}

}  // namespace
