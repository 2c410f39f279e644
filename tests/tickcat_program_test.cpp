// The built tickcat run for real on fixture files, beside the tickdump of
// the same build, whose bytes its text format must repeat. Built for the
// native programs and for the Windows ones under Wine. The build names them:
// TICKCAT_PROGRAM, TICKDUMP_PROGRAM, TICKDUMP_DRIVE and TICKDUMP_WINE. Every
// run is under LC_ALL=C, the runner's default, unless a case sets another
// locale: tickcat's texts are then GBK, as tickdump's are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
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

  // The exchange of the files placed, as a chart's title begins with it: the
  // nearest of the folder's components named sh, sz or bj, lower-cased, and a space.
  std::string exchangeOfFolder() const {
    std::string exchange;
    for (const auto& part : folder()) {
      std::string name = part.string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "sh" || name == "sz" || name == "bj") exchange = name + " ";
    }
    return exchange;
  }

  // Puts a tick file beside tickdump's, or in folders below it ("sz/1.L2D");
  // returns its path as tickcat is given it: a Windows path with a drive
  // letter for the Windows build.
  std::string place(const std::string& name, const Bytes& bytes) {
    placed_.push_back(name.substr(0, name.find('/')));
    std::filesystem::remove_all(folder() / name);
    std::filesystem::create_directories((folder() / name).parent_path());
    std::ofstream file(folder() / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return shown(name);
  }
  std::string shown(const std::string& name) const {
    if (!tickcat_.isWindows()) return (folder() / name).string();
    return "C:\\velk\\data\\sh\\TEMP\\" + replaced(name, "/", "\\");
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
    // tickcat says what tickdump does not: the whole records past the count.
    const std::uint64_t size = fixture.bytes.size();
    const std::int32_t count =
        size < 684 ? 0
                   : static_cast<std::int32_t>(fixture.bytes[680] | fixture.bytes[681] << 8 |
                                               fixture.bytes[682] << 16 | fixture.bytes[683] << 24);
    const std::uint64_t whole = size < 684 ? 0 : (size - 684) / 20;
    const std::uint64_t past =
        whole > std::uint64_t(std::max(count, 0)) ? whole - std::uint64_t(std::max(count, 0)) : 0;
    const std::string note = past == 0 || dumped.exitStatus != 0
                                 ? ""
                                 : gbk("tickcat: 文件在计数之外另有记录 ") + tickdump_.shownPath +
                                       gbk(": " + std::to_string(past) + " 条记录") +
                                       tickcat_.lineEnd();
    const std::string expectedErr = replaced(dumped.err, "tickdump: ", "tickcat: ") + note;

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

// Standard input is read from where it stands, as cat reads it: a file the
// shell opened and something read in part is only what is left of it.
TEST_F(TickcatTest, StandardInputIsReadFromWhereItStands) {
  const Bytes tick = shapes()[0].bytes;
  Bytes prefixed(100, 0x5a);
  prefixed.insert(prefixed.end(), tick.begin(), tick.end());
  const std::string alone = place("alone.L2D", tick);
  place("prefixed.L2D", prefixed);
  RunOptions options;
  options.stdinPath = native("prefixed.L2D");
  options.stdinOffset = 100;
  for (const std::string format : {"--format=text", "--format=csv", "--check"}) {
    const ProgramRun expected = tickcat({format, alone});
    ASSERT_EQ(expected.exitStatus, 0) << expected.err;
    options.args = {format, "-"};
    const ProgramRun run = tickcat_.run(kChina, options);
    EXPECT_EQ(run.exitStatus, 0) << format << " " << run.err;
    EXPECT_EQ(run.out, replaced(expected.out, alone, "-")) << format;
  }
  // A second "-" finds the file at its end: empty, as through a pipe.
  options.args = {"--check", "-", "-"};
  const ProgramRun twice = tickcat_.run(kChina, options);
  EXPECT_EQ(twice.exitStatus, 2);
  const std::string lastRow = "-,too-short,0,,,,,,,,,\n";
  ASSERT_GE(twice.out.size(), lastRow.size());
  EXPECT_EQ(twice.out.substr(twice.out.size() - lastRow.size()), lastRow) << twice.out;
}

// A directory as standard input can be opened but not read: unreadable in
// every format, with the system's reason.
TEST_F(TickcatTest, ADirectoryAsStandardInputIsUnreadable) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "a directory as standard input is POSIX's";
  const std::string csvHeader = "file,ordinal,time,timestamp,price,volume\n";
  const std::string checkHeader =
      "file,status,size,tick_total,record_count,records_present,first_timestamp,last_timestamp,"
      "time_backwards,non_finite_prices,trailing_bytes,records_past_count\n";
  const std::pair<std::string, std::string> cases[] = {
      {"--format=text", ""},
      {"--format=csv", csvHeader},
      {"--check", checkHeader + "-,unreadable,,,,,,,,,,\n"},
      {"--format=svg", "<?xml"},  // a chart with nothing to draw
  };
  for (const auto& [format, out] : cases) {
    RunOptions options;
    options.args = {format, "-"};
    options.stdinPath = "/";
    const ProgramRun run = tickcat_.run(kChina, options);
    EXPECT_EQ(run.exitStatus, 1) << format;
    EXPECT_EQ(run.out.substr(0, out.empty() ? std::string::npos : out.size()), out) << format;
    // The dump's language where its text is printed, English elsewhere.
    const std::string what =
        format == "--format=text" ? gbk("tickcat: 无法读取文件 -: ") : "tickcat: cannot read -: ";
    EXPECT_EQ(run.err, what + std::strerror(EISDIR) + "\n") << format;
  }
}

// Files under /proc report a size of 0 whatever they hold: such a file is
// read to its end, as a pipe is. This one holds tickcat's own command line.
TEST_F(TickcatTest, AFileThatReportsNoSizeIsReadToItsEnd) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "no /proc on Windows";
  const std::string proc = "/proc/self/cmdline";
  for (const std::string format : {"--format=text", "--check"}) {
    const std::size_t size = std::string(TICKCAT_PROGRAM).size() + format.size() + proc.size() + 3;
    const ProgramRun run = tickcat({format, proc});
    EXPECT_EQ(run.exitStatus, 2) << format;
    const std::string sizeText = std::to_string(size);
    if (format == "--check") {
      EXPECT_NE(run.out.find("\n" + proc + ",too-short," + sizeText + ",,,,,,,,,\n"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.out, gbk("文件大小是    : " + sizeText + "\n"));
    }
    EXPECT_EQ(run.err, format == "--check"
                           ? "tickcat: file too short to hold its header: " + proc +
                                 ": expected 684 bytes, actual " + sizeText + " bytes\n"
                           : gbk("tickcat: 文件太短，容不下文件头 " + proc +
                                 ": 应有 684 字节，实有 " + sizeText + " 字节\n"));
  }
}

// A sysfs file claims a page's size and holds a few bytes: a short read in
// every format, whose message gives both sizes and no cause the system never
// gave.
TEST_F(TickcatTest, AFileShorterThanItsStatusSaidIsAShortRead) {
  const std::string sysfs = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (tickcat_.isWindows() || !std::filesystem::exists(sysfs)) GTEST_SKIP() << "needs Linux sysfs";
  const std::string claimed = std::to_string(std::filesystem::file_size(sysfs));
  const std::string held = std::to_string(ProgramUnderTest::slurp(sysfs).size());
  ASSERT_NE(claimed, held);
  const std::pair<std::string, std::string> cases[] = {
      {"--format=text", gbk("文件大小是    : " + claimed + "\n")},
      {"--format=csv", "file,ordinal,time,timestamp,price,volume\n"},
      {"--check", sysfs + ",unreadable," + claimed + ",,,,,,,,,\n"},
  };
  for (const auto& [format, out] : cases) {
    const ProgramRun run = tickcat({format, sysfs});
    EXPECT_EQ(run.exitStatus, 1) << format;
    EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), out.size())), out) << format;
    EXPECT_EQ(run.err, format == "--format=text"
                           ? gbk("tickcat: 读取文件不完整 " + sysfs + ": 应有 " + claimed +
                                 " 字节，实有 " + held + " 字节\n")
                           : "tickcat: short read of " + sysfs + ": expected " + claimed +
                                 " bytes, actual " + held + " bytes\n")
        << format;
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
  // The record behind a count of -3 is not printed, but said.
  const auto pastCount = [&](const std::string& path) {
    return gbk("tickcat: 文件在计数之外另有记录 ") + path + gbk(": 1 条记录") + lineEnd;
  };
  EXPECT_EQ(run.out, lines("==> ") + first + lines(" <==\n" + summary) + pastCount(first) +
                         lines("\n==> ") + middle +
                         lines(" <==\n文件大小是    : 735\n分笔数据共有0\n共有记录4\n"
                               "第1条2026-12-21 09:30:00,价格是12.500000,成交数量100\n"
                               "第2条2026-12-21 09:30:01,价格是12.510000,成交数量200\n"
                               "tickcat: 文件声称的记录数多于文件所含 ") +
                         middle + gbk(": 应有 4 条记录，实有 2 条记录") + lineEnd +
                         gbk("tickcat: 无法打开文件 ") + options.args[2] +
                         ": No such file or directory" + lineEnd + lines("\n==> ") + last +
                         lines(" <==\n" + summary) + pastCount(last));

  // Damaged but readable: 2.
  const ProgramRun damaged = tickcat({first, middle, last});
  EXPECT_EQ(damaged.exitStatus, 2) << damaged.err;
  const ProgramRun sound = tickcat({first, last});
  EXPECT_EQ(sound.exitStatus, 0) << sound.err;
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

// With no --encoding, the locale's codeset decides: UTF-8 gives UTF-8, any
// other GBK, which is tickdump's bytes. Windows keeps GBK whatever it says.
TEST_F(TickcatTest, EncodingFollowsTheLocaleUnlessGiven) {
  const std::string path = place("day.L2D", shapes()[1].bytes);
  const std::string missing = shown("missing.L2D");
  tickdump_.writeTickFile(shapes()[1].bytes);
  const ProgramRun dumped = tickdump_.run(kChina);
  const std::string native = tickcat_.isWindows() ? "gbk" : "utf-8";
  const struct {
    std::vector<std::string> locale;
    std::vector<std::string> options;
    std::string encoding;
  } cases[] = {
      {{"LC_ALL=C"}, {}, "gbk"},
      {{"LC_ALL=POSIX"}, {}, "gbk"},
      {{}, {}, "gbk"},
      {{"LC_ALL=C.UTF-8"}, {}, native},
      {{"LANG=C.UTF-8"}, {}, native},
      {{"LC_ALL=", "LANG=en_US.utf8"}, {}, native},
      {{"LC_CTYPE=C.UTF-8", "LANG=C"}, {}, native},
      {{"LC_ALL=C", "LANG=C.UTF-8"}, {}, "gbk"},
      {{"LC_ALL=C", "LC_CTYPE=C.UTF-8"}, {}, "gbk"},
      {{"LANG=zh_CN.GB18030"}, {}, "gbk"},
      {{"LANG=zh_CN.GBK"}, {}, "gbk"},
      {{"LC_ALL=C.UTF-8"}, {"--encoding=gbk"}, "gbk"},
      {{"LC_ALL=C"}, {"--encoding=utf-8"}, "utf-8"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.locale = c.locale;
    options.args = c.options;
    options.args.push_back(missing);
    options.args.push_back(path);
    const ProgramRun run = tickcat_.run(kChina, options);
    const std::string name = (c.locale.empty() ? "" : c.locale.back()) + " " + c.encoding;
    EXPECT_EQ(run.exitStatus, 1) << name;
    std::string out = dumped.out;
    std::string err = gbk("tickcat: 无法打开文件 ") + missing + ": " + std::strerror(ENOENT) +
                      tickcat_.lineEnd() + replaced(dumped.err, "tickdump: ", "tickcat: ");
    err = replaced(err, tickdump_.shownPath, path);
    if (c.encoding == "utf-8") {
      for (const char* text :
           {"文件声称的记录数多于文件所含", "无法打开文件", "文件大小是", "分笔数据共有",
            "共有记录", "价格是", "成交数量", "条记录", "应有", "实有", "，", "第", "条"}) {
        out = replaced(out, gbk(text), text);
        err = replaced(err, gbk(text), text);
      }
    }
    // The file that could not be opened printed nothing: no empty line first.
    EXPECT_EQ(run.out, "==> " + path + lines(" <==\n") + out) << name;
    EXPECT_EQ(run.err, err) << name;
  }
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
  const std::string csvPath = native("out.csv");
  placed_.push_back("out.csv");
  // The default zone, given or not, an offset and other zones; the checker
  // reads zones with zoneinfo.
  const struct {
    std::vector<std::string> option;
    std::string checked;  // check_csv.py's option
    std::string suffix;   // of the earliest time, 1901-12-13 20:45:52
  } offsets[] = {{{}, "--timezone=Asia/Shanghai", "+08:00"},
                 {{"--timezone=Asia/Shanghai"}, "--timezone=Asia/Shanghai", "+08:00"},
                 {{"--utc-offset=8"}, "--utc-offset=8", "+08:00"},
                 {{"--utc-offset=-5.5"}, "--utc-offset=-5.5", "-05:30"},
                 {{"--timezone=-05:30"}, "--utc-offset=-5.5", "-05:30"},
                 {{"--timezone=America/New_York"}, "--timezone=America/New_York", "-05:00"}};
  for (auto offset : offsets) {
    const bool named = !offset.option.empty() && offset.option[0].find('/') != std::string::npos;
    if (tickcat_.isWindows() && named) continue;  // offsets only: see CommandLinesThatCannotBeUsed
    if (tickcat_.isWindows() && offset.option.empty()) offset.checked = "--utc-offset=8";
    RunOptions options;
    options.args = offset.option;
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdoutPath = csvPath;
    const ProgramRun run = tickcat_.run("UTC0", options);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find("file counts more records than it holds"), std::string::npos) << run.err;

    std::string command =
        std::string(PYTHON) + " " + CHECK_CSV + " " + offset.checked + " '" + csvPath + "'";
    for (const std::string& piece : pairs) command += " '" + replaced(piece, "'", "'\\''") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string csv = ProgramUnderTest::slurp(csvPath);
    EXPECT_EQ(csv.find('\r'), std::string::npos);  // LF line ends on every platform
    EXPECT_NE(csv.find(",1901-12-13 20:45:52" + offset.suffix + ",3.4028235e+38,"),
              std::string::npos)
        << csv;
  }
}

// Files of three batches each, of prices, volumes and times that keep the
// row writer's caches busy: more distinct prices and volumes than it keeps,
// times that step on, jump back and cross 1970. The second file holds the
// same records backwards and comes through a pipe; every row is read back.
TEST_F(TickcatTest, CsvRowsKeepNoTextFromAnotherRecordBatchOrFile) {
  std::mt19937 random(14);
  TickFileFixture busy;
  std::int32_t time = 1262597400;
  for (int n = 0; n < 2 * 32768 + 5; ++n) {
    const unsigned step = random() % 64;
    if (step == 0) {
      time = -130 + static_cast<std::int32_t>(random() % 260);  // around 1970
    } else if (step == 1) {
      time = static_cast<std::int32_t>(random());  // anywhere
    } else if (step < 6) {
      time -= static_cast<std::int32_t>(random() % 200);  // back
    } else {
      time += static_cast<std::int32_t>(random() % 7);
    }
    const unsigned kind = random() % 32;
    std::uint32_t priceBits =
        testing_support::floatBits(static_cast<float>(1000 + random() % 900) / 100.0f);
    if (kind == 0) priceBits = static_cast<std::uint32_t>(random());  // any bits, NaNs too
    if (kind == 1) priceBits = (random() % 2) << 31;                  // 0 and -0
    const auto volume = static_cast<std::int32_t>(kind == 2 ? random() : 100 * (random() % 400));
    busy.records.push_back({time, priceBits, volume});
  }
  busy.recordCount = static_cast<std::int32_t>(busy.records.size());
  TickFileFixture backwards = busy;
  std::reverse(backwards.records.begin(), backwards.records.end());
  const std::string path = place("busy.L2D", busy.bytes());
  place("backwards.L2D", backwards.bytes());

  RunOptions options;
  options.args = {"--format=csv", path, "-"};
  const Bytes piped = backwards.bytes();
  options.stdinBytes = asText(piped);
  const std::string csvPath = native("busy.csv");
  placed_.push_back("busy.csv");
  options.stdoutPath = csvPath;
  const ProgramRun run = tickcat_.run("UTC0", options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Times of every year since 1901, by the exchanges' zone: Windows knows
  // no zone names, its default the offset alone.
  const std::string command = std::string(PYTHON) + " " + CHECK_CSV +
                              (tickcat_.isWindows() ? " --utc-offset=8" : "") + " '" + csvPath +
                              "' '" + path + "' '" + native("busy.L2D") + "' - '" +
                              native("backwards.L2D") + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A name is any bytes. What promises UTF-8 (CSV, check rows) names it by the
// shared rule, \xNN for bytes that are neither UTF-8 nor GBK, controls kept
// as data; messages and the text's headers show controls escaped, on one
// line, and in UTF-8 the bytes that are not UTF-8 too.
TEST_F(TickcatTest, NamesAreUtf8InCsvAndEscapedInMessages) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "Windows allows no control characters in names";
  const std::string path = place("odd\033[31m\n\xd6\xd0\xe9.L2D", shapes()[0].bytes);
  const std::string missing = shown("no\nsuch\033[31m.L2D");
  const std::string dir = folder().string() + "/";
  const std::string field = "\"" + dir + "odd\033[31m\n\\xd6\\xd0\\xe9.L2D\"";

  const ProgramRun csv = tickcat({"--format=csv", path});
  EXPECT_EQ(csv.exitStatus, 0) << csv.err;
  EXPECT_NE(csv.out.find("\n" + field + ",1,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("\n" + field + ",3,"), std::string::npos) << csv.out;

  const ProgramRun check = tickcat({"--check", path, missing});
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_NE(check.out.find("\n" + field + ",ok,746,"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "tickcat: cannot open " + dir +
                           "no\\nsuch\\033[31m.L2D: " + std::strerror(ENOENT) + "\n");

  const std::string header = "==> " + dir + "odd\\033[31m\\n";
  const ProgramRun inGbk = tickcat({"--encoding=gbk", path, missing});
  EXPECT_EQ(inGbk.out.rfind(header + "\xd6\xd0\xe9.L2D <==\n", 0), 0u) << inGbk.out;
  const ProgramRun inUtf8 = tickcat({"--encoding=utf-8", missing, path});
  EXPECT_EQ(inUtf8.out.rfind(header + "\\326\\320\\351.L2D <==\n", 0), 0u) << inUtf8.out;
  EXPECT_EQ(inUtf8.err, "tickcat: 无法打开文件 " + dir +
                            "no\\nsuch\\033[31m.L2D: " + std::strerror(ENOENT) + "\n");
}

// Names that are UTF-8, GBK (as Chinese Windows writes them), Latin-1, or
// hold a backslash beside a byte of neither: each has a file value of its
// own in the CSV and check rows, and the chart's title names it the same.
TEST_F(TickcatTest, NamesTellFilesApartInEveryUtf8Output) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "Windows names are UTF-16, not bytes";
  const std::pair<std::string, std::string> names[] = {
      {"\xe4\xb8\xad\xe6\x96\x87.L2D", "中文.L2D"},
      {"\xb9\xa4\xc9\xcc\xd2\xf8\xd0\xd0.L2D", "工商银行.L2D"},
      {"\xd5\xd0\xc9\xcc\xd2\xf8\xd0\xd0.L2D", "招商银行.L2D"},
      {"caf\xe9.L2D", "caf\\xe9.L2D"},
      {"caf\xe8.L2D", "caf\\xe8.L2D"},
      {"back\\slash\xff.L2D", "back\\\\slash\\xff.L2D"},
  };
  const std::string dir = folder().string() + "/";
  std::vector<std::string> args;
  std::string expectedCsv = "file,ordinal,time,timestamp,price,volume\n";
  std::string expectedCheck =
      "file,status,size,tick_total,record_count,records_present,first_timestamp,last_timestamp,"
      "time_backwards,non_finite_prices,trailing_bytes,records_past_count\n";
  TickFileFixture one;
  one.recordCount = 1;
  one.records = {rec(1797845400, 12.5f, 100)};
  for (const auto& [bytes, text] : names) {
    args.push_back(place(bytes, one.bytes()));
    expectedCsv += dir + text + ",1,1797845400,2026-12-21 09:30:00+08:00,12.5,100\n";
    expectedCheck +=
        dir + text + ",ok,704,0,1,1,2026-12-21 09:30:00+08:00,2026-12-21 09:30:00+08:00,0,0,0,0\n";
  }
  std::vector<std::string> csvArgs = {"--format=csv"};
  csvArgs.insert(csvArgs.end(), args.begin(), args.end());
  const ProgramRun csv = tickcat(csvArgs);
  EXPECT_EQ(csv.exitStatus, 0) << csv.err;
  EXPECT_EQ(csv.out, expectedCsv);
  std::vector<std::string> checkArgs = {"--check"};
  checkArgs.insert(checkArgs.end(), args.begin(), args.end());
  const ProgramRun check = tickcat(checkArgs);
  EXPECT_EQ(check.exitStatus, 0) << check.err;
  EXPECT_EQ(check.out, expectedCheck);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const ProgramRun chart = tickcat({"--format=svg", args[i]});
    EXPECT_EQ(chart.exitStatus, 0) << chart.err;
    // The title names the stock: the exchange's folder, and the name less
    // its extension.
    const std::string symbol = names[i].second.substr(0, names[i].second.size() - 4);
    EXPECT_NE(
        chart.out.find("<title>" + exchangeOfFolder() + symbol + ", 2026-12-21: 1 record</title>"),
        std::string::npos)
        << chart.out.substr(0, 400);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(names[i].second, names[j].second);
  }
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

  // Equal times are not backwards, nor is a first time before 1970; counts
  // below what the file holds leave the rest trailing, and no first or last
  // time for a count of 0 or below.
  TickFileFixture sameTime;
  sameTime.recordCount = 2;
  sameTime.records = {rec(1797845400, 1.0f, 1), rec(1797845400, 2.0f, 1)};
  TickFileFixture early;
  early.recordCount = 1;
  early.records = {rec(-5, 1.0f, 1)};
  TickFileFixture countOne = sameTime;
  countOne.recordCount = 1;
  TickFileFixture countZero = early;
  countZero.recordCount = 0;
  TickFileFixture countMinusThree = early;
  countMinusThree.recordCount = -3;
  const std::string sameTimePath = place("same-time.L2D", sameTime.bytes());
  const std::string earlyPath = place("early.L2D", early.bytes());
  const std::string countOnePath = place("count-one.L2D", countOne.bytes());
  const std::string countZeroPath = place("count-zero.L2D", countZero.bytes());
  const std::string countMinusThreePath = place("count-minus-three.L2D", countMinusThree.bytes());

  const ProgramRun run = tickcat({"--check", ok, truncated, tooShort, missing, folderPath,
                                  longerPath, nonePath, negativePath, sameTimePath, earlyPath,
                                  countOnePath, countZeroPath, countMinusThreePath});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(
      run.out,
      "file,status,size,tick_total,record_count,records_present,first_timestamp,"
      "last_timestamp,time_backwards,non_finite_prices,trailing_bytes,records_past_count\n" +
          ok + ",ok,764,0,4,4,2026-12-21 09:30:00+08:00,2026-12-21 09:31:39+08:00,2,2,0,0\n" +
          truncated +
          ",truncated,735,0,4,2,2026-12-21 09:30:00+08:00,2026-12-21 09:30:01+08:00,0,0,0,0\n" +
          tooShort + ",too-short,683,,,,,,,,,\n" + missing + ",unreadable,,,,,,,,,,\n" +
          folderPath + ",unreadable,,,,,,,,,,\n" + longerPath +
          ",ok,787,0,2,2,2026-12-21 09:30:00+08:00,2026-12-21 09:30:01+08:00,0,0,63,3\n" +
          nonePath + ",ok,747,0,0,0,,,0,0,63,3\n" + negativePath + ",ok,747,0,-5,0,,,0,0,63,3\n" +
          sameTimePath +
          ",ok,724,0,2,2,2026-12-21 09:30:00+08:00,2026-12-21 09:30:00+08:00,0,0,0,0\n" +
          earlyPath +
          ",ok,704,0,1,1,1969-12-31 23:59:55+08:00,1969-12-31 23:59:55+08:00,0,0,0,0\n" +
          countOnePath +
          ",ok,724,0,1,1,2026-12-21 09:30:00+08:00,2026-12-21 09:30:00+08:00,0,0,20,1\n" +
          countZeroPath + ",ok,704,0,0,0,,,0,0,20,1\n" + countMinusThreePath +
          ",ok,704,0,-3,0,,,0,0,20,1\n");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4) << run.err;
  const std::string lineEnd = tickcat_.lineEnd();
  for (const std::string& message :
       {"tickcat: file counts more records than it holds: " + truncated +
            ": expected 4 records, actual 2 records" + lineEnd,
        "tickcat: file too short to hold its header: " + tooShort +
            ": expected 684 bytes, actual 683 bytes" + lineEnd,
        "tickcat: cannot open " + missing + ": No such file or directory" + lineEnd}) {
    EXPECT_NE(run.err.find(message), std::string::npos) << message << "\n" << run.err;
  }

  EXPECT_EQ(tickcat({"--check", ok, truncated, tooShort}).exitStatus, 2);
  EXPECT_EQ(tickcat({"--check", ok}).exitStatus, 0);

  // Through a pipe the first "-" reads it all: the second is empty.
  RunOptions piped;
  piped.args = {"--check", "-", "-"};
  piped.stdinBytes = asText(disordered.bytes());
  const ProgramRun twice = tickcat_.run(kChina, piped);
  EXPECT_EQ(twice.exitStatus, 2);
  EXPECT_EQ(twice.out.substr(twice.out.find('\n') + 1),
            "-,ok,764,0,4,4,2026-12-21 09:30:00+08:00,2026-12-21 09:31:39+08:00,2,2,0,0\n"
            "-,too-short,0,,,,,,,,,\n");
}

TEST_F(TickcatTest, CommandLinesThatCannotBeUsed) {
  const std::string file = place("day.L2D", shapes()[0].bytes);
  const std::string size = "--size must be WIDTHxHEIGHT, each from 200 to 10000, not ";
  const std::string offset =
      "--utc-offset must be hours east of UTC in whole minutes, above -24 and below 24, not ";
  // The Windows program reads no zone names.
  const std::string zone = tickcat_.isWindows()
                               ? "--timezone must be an offset (+08:00), not "
                               : "--timezone must be a zone of the system's zone database "
                                 "(Asia/Shanghai) or an offset (+08:00), not ";
  const struct {
    std::vector<std::string> args;
    std::string message;  // the first line, after "tickcat: "
  } cases[] = {
      {{}, "no FILE given"},
      {{"--format=csv"}, "no FILE given"},
      {{"--bogus", file}, "unknown option '--bogus'"},
      {{file, "--bogus=1"}, "unknown option '--bogus'"},
      {{file, "-xy"}, "unknown option '-x'"},
      {{"-ab"}, "unknown option '-a'"},
      {{"--check=1", file}, "option '--check' takes no value"},
      {{"--help=me"}, "option '--help' takes no value"},
      {{"--format=xml", file}, "--format must be text, csv or svg, not 'xml'"},
      {{"--format=x\033[31m\n", file}, "--format must be text, csv or svg, not 'x\\033[31m\\n'"},
      {{"--format"}, "option '--format' needs a value"},
      {{file, "--siz"}, "option '--size' needs a value"},
      {{"--encoding=latin-1", file}, "--encoding must be gbk or utf-8, not 'latin-1'"},
      {{"--check", "--format=csv", file}, "--check prints no records: give it no --format"},
      {{"--format=svg", "a/sh/1.L2D", "b/SZ/1.L2D"},
       "--format=svg: a chart draws one stock, not sh 1 ('a/sh/1.L2D') and sz 1 ('b/SZ/1.L2D')"},
      {{"--format=svg", "sh/1.L2D", "-"},
       "--format=svg: a chart draws one stock, not sh 1 ('sh/1.L2D') and standard input ('-')"},
      {{"--format=svg", "--size=199x600", file}, size + "'199x600'"},
      {{"--format=svg", "--size=1200x10001", file}, size + "'1200x10001'"},
      {{"--format=svg", "--size=1200", file}, size + "'1200'"},
      {{"--format=svg", "--size=12OOx600", file}, size + "'12OOx600'"},
      {{"--format=svg", "--size=1200x600x2", file}, size + "'1200x600x2'"},
      {{"--size=1200x600", file}, "--size is for --format=svg"},
      {{"--format=svg", "--gaps=wall", file}, "--gaps must be keep or collapse, not 'wall'"},
      {{"--gaps=keep", file}, "--gaps is for --format=svg"},
      {{"--utc-offset=24", file}, offset + "'24'"},
      {{"--utc-offset=-24", file}, offset + "'-24'"},
      {{"--utc-offset=8.01", file}, offset + "'8.01'"},
      {{"--check", "--utc-offset=5.", file}, offset + "'5.'"},
      {{"--utc-offset=UTC+8", file}, offset + "'UTC+8'"},
      {{"--utc-offset=", file}, offset + "''"},
      {{file, "--utc-offset"}, "option '--utc-offset' needs a value"},
      {{"--timezone=Mars/Olympus_Mons", file}, zone + "'Mars/Olympus_Mons'"},
      {{"--timezone=../../etc/passwd", file}, zone + "'../../etc/passwd'"},
      {{"--timezone=+24:00", file}, zone + "'+24:00'"},
      {{"--timezone=08:00", file}, zone + "'08:00'"},
      {{"--timezone=+00:00", "--utc-offset=8", file}, "give --timezone or --utc-offset, not both"},
      {{file, "--timezone"}, "option '--timezone' needs a value"},
      // Layouts it cannot take, for any format, and names of exchanges.
      {{"--layout={exchange}/{day}/{symbol}.L2D", file},
       "--layout cannot take '{exchange}/{day}/{symbol}.L2D': no field {day}: the fields are "
       "{exchange}, {symbol} and {date}"},
      {{"--check", "--layout", "{symbol}/{symbol}.L2D", file},
       "--layout cannot take '{symbol}/{symbol}.L2D': {symbol} is named twice"},
      {{"--format=csv", "--layout={exchange}/{date}", file},
       "--layout cannot take '{exchange}/{date}': a layout must name the {symbol}"},
      {{"--layout={exchange/{symbol}", file},
       "--layout cannot take '{exchange/{symbol}': a '{' without its '}'"},
      {{"--layout={exchange}//{symbol}", file},
       "--layout cannot take '{exchange}//{symbol}': a layout's folders and name must not be "
       "empty"},
      {{"--layout=", file}, "--layout must not be empty"},
      {{file, "--layout"}, "option '--layout' needs a value"},
      {{"--exchange", "HK", file}, "--exchange must be NAME=CODE, not 'HK'"},
      {{"--exchange=HK=", file}, "--exchange must be NAME=CODE, not 'HK='"},
      {{"--exchange==hk", file}, "--exchange must be NAME=CODE, not '=hk'"},
      {{file, "--exchange"}, "option '--exchange' needs a value"},
      // One symbol of no known exchange from two folders may be two stocks;
      // a layout decides what names the stock.
      {{"--format=svg", "a/20261221/000001.L2D", "b/20261222/000001.L2D"},
       "--format=svg: a chart draws one stock: 000001 of no known exchange comes from a and b; "
       "name the exchange with --layout"},
      {{"--format=svg", "--layout={exchange}/{symbol}.L2D", "x/sh/1.L2D", "SZ/1.L2D"},
       "--format=svg: a chart draws one stock, not sh 1 ('x/sh/1.L2D') and sz 1 ('SZ/1.L2D')"},
      {{"--format=svg", "--layout={symbol}.L2D", "-", "a/1.L2D"},
       "--format=svg: a chart draws one stock, not standard input ('-') and 1 ('a/1.L2D')"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = tickcat(c.args);
    const std::string shownArgs = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.exitStatus, 64) << shownArgs;
    EXPECT_EQ(run.out, "") << shownArgs;
    EXPECT_EQ(run.err.substr(0, run.err.find(tickcat_.lineEnd())), "tickcat: " + c.message)
        << run.err;
    EXPECT_NE(run.err.find("Usage: tickcat"), std::string::npos) << run.err;
  }
  if (tickcat_.isWindows()) {
    const ProgramRun named = tickcat({"--check", "--timezone=Asia/Shanghai", file});
    EXPECT_EQ(named.exitStatus, 64);
    EXPECT_EQ(named.err.substr(0, named.err.find(tickcat_.lineEnd())),
              "tickcat: " + zone + "'Asia/Shanghai'");
  }
  const ProgramRun help = tickcat({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("Usage: tickcat [OPTION]... FILE...", 0), 0u);
  EXPECT_EQ(help.err, "");
  const ProgramRun version = tickcat({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "tickcat " TICKDUMP_VERSION + tickcat_.lineEnd());
}

// The chart's title names the stock by the default rule, or by --layout and
// the names of --exchange.
TEST_F(TickcatTest, TheChartsTitleNamesTheStockByThePathRule) {
  TickFileFixture one;
  one.recordCount = 1;
  one.records = {rec(1797845400, 12.5f, 100)};
  const struct {
    std::vector<std::string> options;
    std::string file;
    std::string stock;
    bool bytesInNames;  // a name of bytes beyond ASCII: not for Windows
  } cases[] = {
      // The exchange around the code in the name, before the folders' sh.
      {{}, "600634.SH.L2D", "sh 600634", false},
      {{}, "SZ000001.L2D", "sz 000001", false},
      {{}, "x/bj/830799_20261221.L2D", "bj 830799", false},
      // A layout reads its components alone: the folders above name nothing.
      {{"--layout={date}/{symbol}.L2D"}, "20261221/600634.L2D", "600634", false},
      {{"--layout", "{exchange}/{symbol}_{date}.L2D", "--exchange", "HK=hk"},
       "HK/00700_20261221.L2D",
       "hk 00700",
       false},
      {{"--layout={exchange}{symbol}", "--exchange=XS=xs", "--exchange=YS=ys"},
       "ys600000.L2D",
       "ys 600000",
       false},
      // The names of --exchange are their bytes, UTF-8 or GBK, and count in
      // the default rule too.
      {{"--exchange=\xe6\xb8\xaf\xe8\x82\xa1=hk"},
       "\xe6\xb8\xaf\xe8\x82\xa1/00700.L2D",
       "hk 00700",
       true},
      {{"--exchange", "\xb8\xdb\xb9\xc9=hk"}, "\xb8\xdb\xb9\xc9/00700.L2D", "hk 00700", true},
  };
  for (const auto& c : cases) {
    if (c.bytesInNames && tickcat_.isWindows()) continue;
    std::vector<std::string> args = {"--format=svg"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(place(c.file, one.bytes()));
    const ProgramRun run = tickcat(args);
    EXPECT_EQ(run.exitStatus, 0) << c.file << " " << run.err;
    EXPECT_NE(run.out.find("<title>" + c.stock + ", 2026-12-21: 1 record</title>"),
              std::string::npos)
        << c.file << "\n"
        << run.out.substr(0, 400);
  }
}

// Files of one symbol whose paths name no exchange, from two folders, may be
// Shanghai's and Shenzhen's: no chart, until the layout names the exchange.
TEST_F(TickcatTest, OneSymbolFromTwoFoldersNeedsItsExchange) {
  TickFileFixture monday, tuesday;
  monday.recordCount = tuesday.recordCount = 1;
  monday.records = {rec(1797845400, 12.5f, 100)};
  tuesday.records = {rec(1797931800, 12.75f, 200)};
  const std::vector<std::string> files = {place("a/20261221/000001.L2D", monday.bytes()),
                                          place("b/20261222/000001.L2D", tuesday.bytes())};
  const auto withFiles = [&files](std::vector<std::string> args) {
    args.insert(args.end(), files.begin(), files.end());
    return args;
  };
  // The folders as the message names them: joined by '/', the date's left out.
  const std::string folders = tickcat_.isWindows() ? "C:/velk/data/sh/TEMP" : folder().string();
  const ProgramRun refused = tickcat(withFiles({"--format=svg", "--layout={date}/{symbol}.L2D"}));
  EXPECT_EQ(refused.exitStatus, 64);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.substr(0, refused.err.find(tickcat_.lineEnd())),
            "tickcat: --format=svg: a chart draws one stock: 000001 of no known exchange comes "
            "from " +
                folders + "/a and " + folders + "/b; name the exchange with --layout");

  const std::string week = ", 2026-12-21 \xe2\x80\x93 2026-12-22: 2 files, 2 records</title>";
  const ProgramRun named =
      tickcat(withFiles({"--format=svg", "--layout={exchange}/{date}/{symbol}.L2D",
                         "--exchange=a=sz", "--exchange=b=sz"}));
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_NE(named.out.find("<title>sz 000001" + week), std::string::npos)
      << named.out.substr(0, 400);
  // By default a folder further up names it: the drive's sh.
  const ProgramRun byDefault = tickcat(withFiles({"--format=svg"}));
  EXPECT_EQ(byDefault.exitStatus, 0) << byDefault.err;
  EXPECT_NE(byDefault.out.find("<title>" + exchangeOfFolder() + "000001" + week), std::string::npos)
      << byDefault.out.substr(0, 400);
}

// A file that does not fit the layout is said and skipped, as one that cannot
// be opened is, in every format; standard input has no path to fit.
TEST_F(TickcatTest, AFileThatDoesNotFitTheLayoutIsSkippedAsUnreadable) {
  TickFileFixture day;
  day.recordCount = 2;
  day.records = {rec(1797845400, 12.5f, 100), rec(1797845460, 12.75f, 200)};
  const std::string layout = "--layout={exchange}/{date}/{symbol}.L2D";
  const std::string fit = place("sz/20261221/000001.L2D", day.bytes());
  const std::string misfit = place("misc/000001.L2D", day.bytes());
  const std::string missing = shown("sz/20261222/000001.L2D");
  const std::string said =
      "tickcat: " + misfit + ": does not fit the layout {exchange}/{date}/{symbol}.L2D";
  for (const std::string format : {"--format=text", "--format=csv", "--check", "--format=svg"}) {
    const ProgramRun run = tickcat({layout, format, fit, misfit});
    const ProgramRun asMissing = tickcat({layout, format, fit, missing});
    EXPECT_EQ(run.exitStatus, 1) << format;
    EXPECT_EQ(asMissing.exitStatus, 1) << format;
    EXPECT_GT(run.out.size(), 100u) << format;
    EXPECT_EQ(run.out, replaced(asMissing.out, missing, misfit)) << format;
    EXPECT_EQ(run.err, said + tickcat_.lineEnd()) << format;
  }
  const ProgramRun check = tickcat({layout, "--check", misfit, fit});
  EXPECT_EQ(check.out.substr(check.out.find('\n') + 1, misfit.size() + 22),
            misfit + ",unreadable,,,,,,,,,,\n");
  // The chart's title is the first file's that fits; with none, no chart.
  const ProgramRun chart = tickcat({layout, "--format=svg", misfit, fit});
  EXPECT_EQ(chart.exitStatus, 1);
  EXPECT_NE(chart.out.find("<title>sz 000001, 2026-12-21: 1 file, 2 records</title>"),
            std::string::npos)
      << chart.out.substr(0, 400);
  const ProgramRun none = tickcat({layout, "--format=svg", misfit});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, said + tickcat_.lineEnd());

  RunOptions input;
  input.args = {layout, "--check", "-"};
  input.stdinPath = native("misc/000001.L2D");
  const ProgramRun piped = tickcat_.run(kChina, input);
  EXPECT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_NE(piped.out.find("\n-,ok,724,"), std::string::npos) << piped.out;
  // Without a layout every path fits.
  EXPECT_EQ(tickcat({"--check", misfit}).exitStatus, 0);
}

// The offset is the clock's, written after its digits: it changes no digit
// of the CSV, the check rows or the chart, and nothing of the text, which is
// tickdump's.
TEST_F(TickcatTest, TheOffsetFollowsTheClocksDigitsAndLeavesTheTextAlone) {
  TickFileFixture day;
  day.recordCount = 3;
  day.records = {rec(1797845400, 12.5f, 100), rec(1797847200, 12.25f, 300),
                 rec(1797866100, 12.75f, 200)};
  const std::string path = place("day.L2D", day.bytes());
  const ProgramRun text = tickcat({path});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(tickcat({"--utc-offset=-5", path}).out, text.out);
  for (const std::string format : {"--format=csv", "--check", "--format=svg"}) {
    const ProgramRun byDefault = tickcat({format, path});
    ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.err;
    EXPECT_NE(byDefault.out.find("+08:00"), std::string::npos) << format;
    for (const auto& [hours, suffix] : {std::pair("8", "+08:00"), std::pair("0", "+00:00"),
                                        std::pair("5.75", "+05:45"), std::pair("-3.5", "-03:30")}) {
      const ProgramRun run = tickcat({format, "--utc-offset=" + std::string(hours), path});
      EXPECT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.out, replaced(byDefault.out, "+08:00", suffix)) << format << " " << hours;
    }
  }
  const ProgramRun check = tickcat({"--check", "--utc-offset=0", path});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
  EXPECT_NE(check.out.find(",2026-12-21 09:30:00+00:00,2026-12-21 15:15:00+00:00,"),
            std::string::npos)
      << check.out;
  // The chart says whose clock it draws, in its title and under its time axis.
  const ProgramRun chart = tickcat({"--format=svg", path});
  EXPECT_EQ(chart.exitStatus, 0) << chart.err;
  EXPECT_NE(chart.out.find("<title>" + exchangeOfFolder() + "day, 2026-12-21: 3 records</title>"),
            std::string::npos)
      << chart.out.substr(0, 400);
  EXPECT_NE(chart.out.find(">exchange time +08:00</text>"), std::string::npos);
  EXPECT_EQ(chart.out.find("UTC"), std::string::npos);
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
    if (oneSummary) continue;
    // Through to the last record.
    const std::string out = ProgramUnderTest::slurp(options.stdoutPath);
    const std::size_t last = out.rfind('\n', out.size() - 2) + 1;
    EXPECT_EQ(out.substr(last),
              format == "--format=csv"
                  ? path + ",3000000,0,1970-01-01 00:00:00+08:00,0,0\n"
                  : gbk("第3000000条1970-01-01 -8:00:00,价格是0.000000,成交数量0\n"))
        << format;
  }
}

// One record past a read batch: the ordinals and the bytes go on across it,
// by path and through a pipe larger than the read buffer.
TEST_F(TickcatTest, RecordsGoOnAcrossTheReadBatch) {
  constexpr int kRecords = 32769;
  TickFileFixture fixture;
  fixture.recordCount = kRecords;
  for (int n = 0; n < kRecords; ++n) fixture.records.push_back(rec(1797811200 + n, 1.5f, n));
  const Bytes bytes = fixture.bytes();
  ASSERT_GT(bytes.size(), std::size_t{640} << 10);
  const std::string path = place("batch.L2D", bytes);
  const struct {
    std::string format;
    std::string lastLine;
  } cases[] = {
      {"--format=csv", path + ",32769,1797843968,2026-12-21 09:06:08+08:00,1.5,32768\n"},
      {"--format=text", lines("第32769条2026-12-21 09:06:08,价格是1.500000,成交数量32768\n")},
  };
  for (const auto& c : cases) {
    const ProgramRun byPath = tickcat({c.format, path});
    EXPECT_EQ(byPath.exitStatus, 0) << byPath.err;
    const std::size_t last = byPath.out.rfind('\n', byPath.out.size() - 2) + 1;
    EXPECT_EQ(byPath.out.substr(last), c.lastLine) << c.format;
    RunOptions piped;
    piped.args = {c.format, "-"};
    piped.stdinBytes = asText(bytes);
    const ProgramRun throughPipe = tickcat_.run(kChina, piped);
    EXPECT_EQ(throughPipe.exitStatus, 0) << throughPipe.err;
    EXPECT_EQ(throughPipe.out, replaced(byPath.out, path + ",", "-,")) << c.format;
  }
}

// Standard input through a pipe is held whole for the text: when that runs
// out of memory, the message still comes after the files printed before.
TEST_F(TickcatTest, OutOfMemoryForStandardInputComesAfterEarlierOutput) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "no address-space limit through Wine";
  if (TICKDUMP_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
  const std::string path = place("day.L2D", shapes()[0].bytes);
  RunOptions options;
  options.args = {path, "-"};
  options.stdinBytes = std::string(std::size_t{64} << 20, 'x');
  options.addressSpaceLimit = rlim_t{32} << 20;
  options.mergeErrors = true;
  const ProgramRun run = tickcat_.run(kChina, options);
  EXPECT_EQ(run.exitStatus, 1);
  const std::string message = gbk("tickcat: 无法分配内存 -: ");
  EXPECT_EQ(run.out.rfind("==> " + path + " <==\n", 0), 0u) << run.out;
  const std::size_t at = run.out.find(message);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_GT(at, run.out.find(gbk("第3条"))) << run.out;
  EXPECT_EQ(run.out.find('\n', at), run.out.size() - 1) << run.out;
}

// Short of memory anywhere in a file's run, the message names the file, in
// the encoding asked for; limits from too little to start to enough.
TEST_F(TickcatTest, OutOfMemoryNamesTheFile) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "no address-space limit through Wine";
  if (TICKDUMP_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
  const std::string path = place("day.L2D", shapes()[0].bytes);
  int failures = 0;
  for (rlim_t mebibytes = 6; mebibytes <= 16; ++mebibytes) {
    for (const bool utf8 : {false, true}) {
      RunOptions options;
      options.args = {utf8 ? "--encoding=utf-8" : "--encoding=gbk", "--format=svg",
                      "--size=10000x10000", path};
      options.addressSpaceLimit = mebibytes << 20;
      const ProgramRun run = tickcat_.run(kChina, options);
      if (run.exitStatus == 0 && run.err.empty()) continue;
      ++failures;
      // A chart's messages are English, the name in the encoding asked for.
      const std::string message = "tickcat: cannot allocate memory for " + path;
      EXPECT_EQ(run.exitStatus, 1) << mebibytes << " MiB";
      EXPECT_EQ(run.err.rfind(message, 0), 0u) << mebibytes << " MiB: " << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
  EXPECT_GT(failures, 0) << "no limit ran out of memory";
}

TEST_F(TickcatTest, FailedWriteIsNotSuccess) {
  if (tickcat_.isWindows()) GTEST_SKIP() << "no full device to write to under Wine";
  const std::string path = place("day.L2D", shapes()[0].bytes);
  const std::vector<std::vector<std::string>> cases = {
      {"--format=text", path},
      {"--format=csv", path},
      {"--check", path},
      {"--format=svg", path},
      {"--follow", path},  // ends at the first failed write, not at a signal
      {"--follow", "--format=csv", path},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : cases) {
    for (const bool closed : {false, true}) {  // a full device, or no standard output at all
      RunOptions options;
      options.args = args;
      options.stdoutPath = "/dev/full";
      options.closeStdout = closed;
      const ProgramRun run = tickcat_.run(kChina, options);
      EXPECT_EQ(run.exitStatus, 1) << args[0] << " " << closed;
      const bool dumpText =
          args[0] != "--format=csv" && args[0] != "--check" && args[0] != "--format=svg";
      const std::string message =
          dumpText ? gbk("tickcat: 写入标准输出失败: ") : "tickcat: cannot write standard output: ";
      EXPECT_EQ(run.err.rfind(message, 0), 0u) << args[0] << " " << closed << " " << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
  // Once a write has failed nothing more is read: the output buffer is
  // flushed in the first file, and the missing second goes unmentioned.
  TickFileFixture large;
  large.recordCount = 40000;
  large.records.assign(40000, rec(1797845400, 12.5f, 100));
  const std::string first = place("large.L2D", large.bytes());
  RunOptions options;
  options.args = {"--format=csv", first, shown("missing.L2D")};
  options.stdoutPath = "/dev/full";
  const ProgramRun run = tickcat_.run(kChina, options);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            "tickcat: cannot write standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
}

// --follow beside a writer: records counted before the start, records
// appended and then counted, a count written ahead of a torn record, a file
// renamed over the name and one truncated and written again in place. Every
// record is printed once, in order, each file from its start; SIGINT ends it.
TEST_F(TickcatTest, FollowPrintsEveryRecordOnceAsTheWriterCountsIt) {
  struct Generation {
    std::int32_t firstTime;
    std::vector<std::string> prices;  // the CSV's texts, which the records hold
  };
  const std::vector<Generation> generations = {
      {1797845400, {"12.5", "12.75", "13", "13.25", "13.5", "13.75", "14"}},
      {1797931800, {"9.5", "9.25", "9"}},
      {1797931900, {"8.5", "8"}},
  };
  const auto recordBytes = [&](const Generation& g, std::size_t i) {
    TickFileFixture one;
    one.records = {rec(g.firstTime + static_cast<std::int32_t>(i), std::stof(g.prices[i]),
                       static_cast<std::int32_t>(100 * (i + 1)))};
    const std::vector<unsigned char> bytes = one.bytes();
    return std::string(bytes.begin() + 684, bytes.end());
  };
  const auto fileOf = [&](const Generation& g, std::size_t records) {
    TickFileFixture file;
    file.recordCount = static_cast<std::int32_t>(records);
    const std::vector<unsigned char> header = file.bytes();
    std::string bytes(header.begin(), header.end());
    for (std::size_t i = 0; i < records; ++i) bytes += recordBytes(g, i);
    return bytes;
  };
  const std::string path = place("follow.L2D", {});
  const std::string native = this->native("follow.L2D");
  {
    const std::string start = fileOf(generations[0], 2);
    std::ofstream(native, std::ios::binary).write(start.data(), std::streamsize(start.size()));
  }
  const auto writeAt = [&](off_t at, const std::string& bytes) {
    const int fd = ::open(native.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    ::close(fd);
  };
  const auto count = [](std::uint32_t n) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
    return bytes;
  };
  const auto linesIn = [](const std::string& file, std::size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = ProgramUnderTest::slurp(file);
      if (std::size_t(std::count(out.begin(), out.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  RunOptions options;
  options.args = {"--follow", "--format=csv", path};
  options.timeoutSeconds = 120;
  options.whileRunning = [&](pid_t pid, const std::string& out) {
    const Generation& first = generations[0];
    EXPECT_TRUE(linesIn(out, 1 + 2));
    // Records first, then the count.
    writeAt(684 + 40, recordBytes(first, 2) + recordBytes(first, 3) + recordBytes(first, 4));
    writeAt(680, count(5));
    // A count ahead of a torn record: nothing of it until its bytes are in.
    const std::string sixth = recordBytes(first, 5);
    writeAt(684 + 100, sixth.substr(0, 10));
    writeAt(680, count(6));
    pause();
    writeAt(684 + 110, sixth.substr(10));
    writeAt(684 + 120, recordBytes(first, 6));
    writeAt(680, count(7));
    EXPECT_TRUE(linesIn(out, 1 + 7));
    // A new file renamed over the name.
    const std::string next = fileOf(generations[1], 3);
    std::ofstream(native + ".new", std::ios::binary)
        .write(next.data(), std::streamsize(next.size()));
    std::filesystem::rename(native + ".new", native);
    EXPECT_TRUE(linesIn(out, 1 + 10));
    // Truncated, then written again in place.
    std::ofstream(native, std::ios::binary | std::ios::trunc).close();
    pause();
    const std::string last = fileOf(generations[2], 2);
    writeAt(0, last);
    EXPECT_TRUE(linesIn(out, 1 + 12));
    ::kill(pid, SIGINT);
  };
  const ProgramRun run = tickcat_.run(kChina, options);
  std::string expected = "file,ordinal,time,timestamp,price,volume\n";
  for (const Generation& g : generations) {
    for (std::size_t i = 0; i < g.prices.size(); ++i) {
      const std::time_t time = g.firstTime + static_cast<std::int32_t>(i);
      std::tm fields{};
      ::gmtime_r(&time, &fields);
      char clock[32];
      std::strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &fields);
      expected += path + "," + std::to_string(i + 1) + "," + std::to_string(time) + "," + clock +
                  "+08:00," + g.prices[i] + "," + std::to_string(100 * (i + 1)) + "\n";
    }
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_FALSE(run.timedOut);
  if (!tickcat_.isWindows()) {
    EXPECT_EQ(run.exitStatus, 128 + SIGINT);
    EXPECT_NE(run.err.find(gbk("tickcat: 文件已被替换，从头读新文件 ") + path), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(gbk("tickcat: 文件被截短，从头读起 ") + path), std::string::npos)
        << run.err;
  }
}

// --follow's text: the dump's size line and counts as the first look found
// them, then each record's line as it is counted.
TEST_F(TickcatTest, FollowAsTextPrintsTheDumpsLinesOfEachRecordCounted) {
  TickFileFixture start;
  start.recordCount = 1;
  start.records = {rec(1797845400, 12.5f, 100)};
  const std::string path = place("text.L2D", start.bytes());
  const std::string native = this->native("text.L2D");
  TickFileFixture grown = start;
  grown.recordCount = 2;
  grown.records.push_back(rec(1797845401, 12.75f, 200));
  RunOptions options;
  options.args = {"--follow", path};
  options.whileRunning = [&](pid_t pid, const std::string& out) {
    const auto lines = [&](std::size_t n) {
      for (int i = 0; i < 6000; ++i) {
        const std::string now = ProgramUnderTest::slurp(out);
        if (std::size_t(std::count(now.begin(), now.end(), '\n')) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    EXPECT_TRUE(lines(4));
    // The whole file written again: the same first record, one more, the new count.
    const std::vector<unsigned char> bytes = grown.bytes();
    const int fd = ::open(native.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data() + 704, 20, 704), 20);
    ASSERT_EQ(::pwrite(fd, bytes.data() + 680, 4, 680), 4);
    ::close(fd);
    EXPECT_TRUE(lines(5));
    ::kill(pid, SIGINT);
  };
  const ProgramRun run = tickcat_.run(kChina, options);
  EXPECT_EQ(run.out, lines("文件大小是    : 704\n分笔数据共有0\n共有记录1\n"
                           "第1条2026-12-21 09:30:00,价格是12.500000,成交数量100\n"
                           "第2条2026-12-21 09:30:01,价格是12.750000,成交数量200\n"));
  if (!tickcat_.isWindows()) {
    EXPECT_EQ(run.exitStatus, 128 + SIGINT);
  }
  EXPECT_EQ(run.err, "");
}

// --follow takes one named FILE, printed as text or CSV.
TEST_F(TickcatTest, FollowIsForOneNamedFileAsTextOrCsv) {
  const std::string file = place("one.L2D", TickFileFixture{}.bytes());
  const std::vector<std::vector<std::string>> cases = {
      {"--follow", "--format=svg", file},
      {"--follow", "--check", file},
      {"--follow", file, file},
      {"--follow", "-"},
  };
  for (const auto& args : cases) {
    const ProgramRun run = tickcat(args);
    EXPECT_EQ(run.exitStatus, 64) << args[1];
    EXPECT_EQ(run.out, "") << args[1];
    EXPECT_EQ(run.err.rfind("tickcat: --follow", 0), 0u) << run.err;
  }
}

}  // namespace
