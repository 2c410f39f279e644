// Tick files into columns: values, damaged and unreadable files, files of no
// known size, many files on several threads in the order given.
#include "columns/tick_columns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tickio/tick_walk.h"

namespace {

using testing_support::FixtureRecord;
using testing_support::rec;
using testing_support::TickFileFixture;

class TickColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tick_columns_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string place(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path folder_;
};

std::vector<std::int32_t> ints(const std::shared_ptr<columns::Buffer>& buffer, std::uint64_t n) {
  return {buffer->as<std::int32_t>(), buffer->as<std::int32_t>() + n};
}

// A file's bytes as a child's environment, read at /proc/PID/environ: a
// regular file that reports a size of 0, as every file there does, so that
// it is read to its end. The child (cat) waits on a pipe until this goes.
// The bytes end in a NUL; each run between NULs becomes one string. The
// environment is there only once cat runs: a byte it echoes says so.
class UnsizedFile {
 public:
  explicit UnsizedFile(const std::vector<unsigned char>& bytes) {
    if (bytes.empty() || bytes.back() != 0) {
      ADD_FAILURE() << "an environment ends in a NUL";
      return;
    }
    for (auto at = bytes.begin(); at != bytes.end();) {
      const auto nul = std::find(at, bytes.end(), 0);
      strings_.emplace_back(at, nul);
      at = nul + 1;
    }
    std::vector<char*> environment;
    for (std::string& text : strings_) environment.push_back(text.data());
    environment.push_back(nullptr);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    writer_ = input[1];
    reader_ = output[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char name[] = "cat";
    char* argv[] = {name, nullptr};
    const int error =
        ::posix_spawn(&child_, "/bin/cat", &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(error);
      child_ = -1;
      return;
    }
    char echo = 'x';
    if (::write(writer_, &echo, 1) != 1 || ::read(reader_, &echo, 1) != 1) {
      ADD_FAILURE() << "cat did not echo";
      return;
    }
    path_ = "/proc/" + std::to_string(child_) + "/environ";
  }
  ~UnsizedFile() {
    if (writer_ >= 0) ::close(writer_);  // cat's input ends, and so does cat
    if (reader_ >= 0) ::close(reader_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  UnsizedFile(const UnsizedFile&) = delete;
  UnsizedFile& operator=(const UnsizedFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::vector<std::string> strings_;
  pid_t child_ = -1;
  int writer_ = -1;
  int reader_ = -1;
  std::string path_;
};

// Record r of a file for UnsizedFile: no NUL in its time, price or volume,
// and a NUL filler only every 4096th record and the last, so that the
// environment is a few strings of under 128 KiB, as the system allows.
FixtureRecord unsizedRecord(int r, int count) {
  const auto low = static_cast<std::uint32_t>((1 + r / 40000 % 200) << 16 |
                                              (1 + r / 200 % 200) << 8 | (1 + r % 200));
  const bool nul = r % 4096 == 4095 || r == count - 1;
  return {static_cast<std::int32_t>(0x01000000 | low), 0x41000000 | low,
          static_cast<std::int32_t>(0x02000000 | low), static_cast<unsigned char>(nul ? 0 : 'f')};
}

TEST_F(TickColumnsTest, ColumnsHoldTheRecordsBitForBit) {
  TickFileFixture fixture;
  fixture.recordCount = 3;
  fixture.records = {rec(-1, 12.5f, 100), {1797845400, 0x7fc01234u, -7}, rec(2147483647, -0.0f, 0)};
  const columns::FileColumns read = columns::readFile(place("a.L2D", fixture.bytes()));
  ASSERT_EQ(read.outcome.failure, columns::Failure::kNone);
  EXPECT_EQ(read.outcome.check.status, tickio::CheckStatus::kOk);
  EXPECT_EQ(read.outcome.message, "");
  ASSERT_EQ(read.columns.rows, 3u);
  EXPECT_EQ(ints(read.columns.time, 3), (std::vector<std::int32_t>{-1, 1797845400, 2147483647}));
  const auto* volume = read.columns.volume->as<std::int64_t>();
  EXPECT_EQ((std::vector<std::int64_t>(volume, volume + 3)),
            (std::vector<std::int64_t>{100, -7, 0}));
  const auto* bits = read.columns.price->as<std::uint32_t>();
  EXPECT_EQ(bits[0], 0x41480000u);  // 12.5f
  EXPECT_EQ(bits[1], 0x7fc01234u);  // a NaN's payload kept
  EXPECT_EQ(bits[2], 0x80000000u);  // -0.0f
  EXPECT_EQ(read.outcome.check.counts.nonFinitePrices, 1u);
}

// A read counts its records as tickcat's check does, across the reads of a
// large file too: a time earlier than the one before inside a read and at the
// first record of the next, prices that are not finite at either end.
TEST_F(TickColumnsTest, CountsAreTheChecksAcrossTheReadsOfAFile) {
  const auto batch = static_cast<std::int32_t>(tickio::kBatchRecords);
  TickFileFixture fixture;
  for (std::int32_t r = 0; r < batch + 5; ++r) fixture.records.push_back(rec(1000 + r, 1.5f, r));
  fixture.recordCount = batch + 5;
  fixture.records[10].time = 3;                    // back, inside the first read
  fixture.records[batch].time = 5;                 // back, at the first record of the second
  fixture.records[0].priceBits = 0x7fc00000u;      // NaN
  fixture.records[batch].priceBits = 0x7f800000u;  // +inf
  fixture.records.back().priceBits = 0xff800000u;  // -inf
  const std::vector<unsigned char> bytes = fixture.bytes();
  const columns::Source inMemory{"memory.L2D", tickfile::Bytes(bytes.data(), bytes.size()), 0};
  columns::Source listed{place("a.L2D", bytes), std::nullopt, 0};
  listed.listedSize = bytes.size();
  tickio::CheckCounts walked;  // as tickcat --check counts
  tickio::MemoryInput input(tickfile::Bytes(bytes.data(), bytes.size()));
  tickio::walkTickFile(input, bytes.size(), walked);
  for (const auto& [name, counts] :
       {std::pair{"path", columns::readFile(listed.name).outcome.check.counts},
        std::pair{"memory", columns::readFile(inMemory).outcome.check.counts},
        std::pair{"many", columns::readFiles({listed, inMemory}, 2, columns::Damaged::kKeep)
                              .outcomes.front()
                              .check.counts},
        std::pair{"tickcat", walked}}) {
    EXPECT_EQ(counts.walked, static_cast<std::uint64_t>(batch + 5)) << name;
    EXPECT_EQ(counts.firstTime, 1000) << name;
    EXPECT_EQ(counts.lastTime, 1000 + batch + 4) << name;
    EXPECT_EQ(counts.timeBackwards, 2u) << name;
    EXPECT_EQ(counts.nonFinitePrices, 3u) << name;
  }
}

// Large columns are mappings of their own, those freed taken again by the
// columns read next: tables read while others are freed, of the same sizes
// and of nearly the same (one size class) and huge, each hold their own rows,
// those read before as they were.
TEST_F(TickColumnsTest, TablesReadWhileOthersAreFreedHoldTheirOwnRows) {
  const std::vector<int> counts = {100'000, 99'000, 1'100'000};  // columns of 400 KB to 8.8 MB
  std::vector<std::string> paths;
  for (std::size_t file = 0; file < counts.size(); ++file) {
    TickFileFixture fixture;
    fixture.recordCount = counts[file];
    for (int r = 0; r < counts[file]; ++r) {
      fixture.records.push_back(rec(static_cast<std::int32_t>(file) << 24 | r, 1.0f, -r));
    }
    paths.push_back(place(std::to_string(file) + ".L2D", fixture.bytes()));
  }
  const auto holdsItsRows = [&](const columns::FileColumns& read, std::size_t file) {
    if (read.columns.rows != static_cast<std::uint64_t>(counts[file])) return false;
    const auto* time = read.columns.time->as<std::int32_t>();
    const auto* volume = read.columns.volume->as<std::int64_t>();
    for (int r = 0; r < counts[file]; ++r) {
      if (time[r] != (static_cast<std::int32_t>(file) << 24 | r) || volume[r] != -r) return false;
    }
    return true;
  };
  std::vector<std::pair<std::size_t, columns::FileColumns>> held;
  const std::vector<std::size_t> sequence = {0, 1, 0, 2, 1, 2, 0, 1, 1, 2};
  for (std::size_t step = 0; step < sequence.size(); ++step) {
    SCOPED_TRACE(step);
    held.emplace_back(sequence[step], columns::readFile(paths[sequence[step]]));
    for (const auto& [file, read] : held) EXPECT_TRUE(holdsItsRows(read, file)) << file;
    if (step % 2 == 1) held.erase(held.begin());  // freed, its columns' mappings kept
  }
}

// A read's digest, where asked for, tells a file whose bytes changed from one
// only touched: the same bytes give it however they are read (a path or
// memory, in pieces of any size); a byte changed in the header or a record,
// or a record more, changes it.
TEST_F(TickColumnsTest, TheDigestFollowsTheBytesRead) {
  TickFileFixture fixture;
  fixture.recordCount = 3;
  fixture.records = {rec(1797845403, 12.5f, 100), rec(1797845404, 12.6f, 200),
                     rec(1797845405, 12.7f, 300)};
  const std::vector<unsigned char> bytes = fixture.bytes();
  const auto digestOf = [&](const std::vector<unsigned char>& data) {
    columns::Source source{place("d.L2D", data), std::nullopt, 0};
    source.digest = true;
    return columns::readFile(source).outcome.check.digest;
  };
  const std::uint64_t digest = digestOf(bytes);
  columns::Source inMemory{"memory.L2D", tickfile::Bytes(bytes.data(), bytes.size()), 0};
  inMemory.digest = true;
  EXPECT_EQ(columns::readFile(inMemory).outcome.check.digest, digest);
  EXPECT_EQ(columns::checkFiles({inMemory}, 1).front().check.digest, digest);
  // Made only where asked: a read that keeps none makes none.
  EXPECT_EQ(columns::readFile(place("d.L2D", bytes)).outcome.check.digest, 0u);
  inMemory.digest = false;
  EXPECT_EQ(
      columns::readFiles({inMemory}, 1, columns::Damaged::kKeep).outcomes.front().check.digest, 0u);
  tickio::ByteDigest pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    pieces.add(tickfile::Bytes(bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at)));
  }
  EXPECT_EQ(pieces.value(), digest);
  for (const std::size_t changed : {std::size_t{100}, std::size_t{684 + 20 + 8}}) {
    std::vector<unsigned char> other = bytes;
    other[changed] ^= 1;
    EXPECT_NE(digestOf(other), digest) << "byte " << changed;
  }
  fixture.recordCount = 4;
  fixture.records.push_back(rec(1797845406, 12.8f, 400));
  EXPECT_NE(digestOf(fixture.bytes()), digest);
}

// The stored time is a wall clock's count; the timestamp is the instant, the
// count less the clock's offset east of UTC (the exchanges' +8 by default).
TEST_F(TickColumnsTest, TimestampsAreTheStoredClockLessItsOffset) {
  TickFileFixture fixture;
  fixture.recordCount = 3;
  fixture.records = {rec(-1, 1.0f, 1), rec(1797845403, 1.0f, 1), rec(2147483647, 1.0f, 1)};
  const std::string path = place("a.L2D", fixture.bytes());
  struct Case {
    std::int32_t offset;
    std::vector<std::int64_t> micros;
  };
  const std::vector<Case> cases = {
      // 1797845403 is 2026-12-21 09:30:03 on the exchanges' clock: 01:30:03 UTC.
      {columns::kExchangeUtcOffset, {-28801000000, 1797816603000000, 2147454847000000}},
      {0, {-1000000, 1797845403000000, 2147483647000000}},
      {-5 * 3600, {17999000000, 1797863403000000, 2147501647000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const columns::FileColumns read = columns::readFile(path, c.offset);
    ASSERT_EQ(read.columns.rows, 3u);
    const auto* timestamp = read.columns.timestamp->as<std::int64_t>();
    EXPECT_EQ((std::vector<std::int64_t>(timestamp, timestamp + 3)), c.micros);
    const columns::ManyColumns many =
        columns::readFiles({path, path}, 2, columns::Damaged::kSkip, c.offset);
    ASSERT_EQ(many.columns.rows, 6u);
    const auto* both = many.columns.timestamp->as<std::int64_t>();
    EXPECT_EQ((std::vector<std::int64_t>(both + 3, both + 6)), c.micros);
  }
}

TEST_F(TickColumnsTest, DamagedFilesKeepTheirWholeRecordsAndSayWhy) {
  TickFileFixture truncated;
  truncated.recordCount = 4;
  truncated.records = {rec(1, 1.0f, 1), rec(2, 1.0f, 2)};
  truncated.trailer = {1, 2, 3};  // a torn third record
  const columns::FileColumns read = columns::readFile(place("t.L2D", truncated.bytes()));
  EXPECT_EQ(read.outcome.failure, columns::Failure::kNone);
  EXPECT_EQ(read.outcome.check.status, tickio::CheckStatus::kTruncated);
  EXPECT_TRUE(read.outcome.damaged());
  EXPECT_NE(read.outcome.message.find("t.L2D"), std::string::npos);
  EXPECT_EQ(read.columns.rows, 2u);

  const columns::FileColumns tooShort = columns::readFile(place("s.L2D", {1, 2, 3}));
  EXPECT_EQ(tooShort.outcome.check.status, tickio::CheckStatus::kTooShort);
  EXPECT_EQ(tooShort.columns.rows, 0u);
  ASSERT_TRUE(tooShort.columns.time);  // columns of no rows, not none
}

TEST_F(TickColumnsTest, UnreadableFilesSayWhichStepFailed) {
  struct Case {
    std::string path;
    columns::Failure failure;
    int error;
  };
  ::mkfifo((folder_ / "fifo").c_str(), 0600);
  const std::vector<Case> cases = {
      {(folder_ / "missing.L2D").string(), columns::Failure::kOpen, ENOENT},
      {folder_.string(), columns::Failure::kNotRegularFile, 0},
      {(folder_ / "fifo").string(), columns::Failure::kNotRegularFile, 0},
  };
  for (const Case& c : cases) {
    const columns::FileColumns read = columns::readFile(c.path);
    EXPECT_EQ(read.outcome.failure, c.failure) << c.path;
    EXPECT_EQ(read.outcome.error, c.error) << c.path;
    EXPECT_EQ(read.outcome.check.status, tickio::CheckStatus::kUnreadable) << c.path;
    EXPECT_NE(read.outcome.message.find(c.path), std::string::npos) << read.outcome.message;
    EXPECT_FALSE(read.columns.time);
  }
}

TEST_F(TickColumnsTest, ManyFilesKeepTheOrderGivenOnAnyNumberOfThreads) {
  std::vector<std::string> paths;
  std::vector<std::int32_t> expectedTimes;
  std::vector<std::int32_t> expectedKeptTimes;  // for kKeep: the truncated files' records too
  for (int i = 0; i < 40; ++i) {
    TickFileFixture fixture;
    const int n = (i * 7) % 11;  // some of no records
    for (int r = 0; r < n; ++r) fixture.records.push_back(rec(i * 1000 + r, 1.0f, r));
    fixture.recordCount = n + (i % 10 == 3 ? 1 : 0);  // every tenth truncated
    paths.push_back(place(std::to_string(i) + ".L2D", fixture.bytes()));
    for (int r = 0; r < n; ++r) expectedKeptTimes.push_back(i * 1000 + r);
    if (i % 10 == 3) continue;
    for (int r = 0; r < n; ++r) expectedTimes.push_back(i * 1000 + r);
  }
  paths.insert(paths.begin() + 5, (folder_ / "missing.L2D").string());

  for (const unsigned threads : {1u, 3u, 8u, 0u}) {
    const columns::ManyColumns many = columns::readFiles(paths, threads, columns::Damaged::kSkip);
    ASSERT_EQ(many.outcomes.size(), paths.size());
    EXPECT_EQ(many.outcomes[5].failure, columns::Failure::kOpen);
    EXPECT_EQ(ints(many.columns.time, many.columns.rows), expectedTimes) << threads;
    EXPECT_EQ(many.kept.size(), 36u);  // 41 less 4 truncated and 1 missing
    // Each row's file is the index, in `kept`, of the path it came from.
    const auto files = ints(many.columns.file, many.columns.rows);
    for (std::size_t row = 0; row < files.size(); ++row) {
      const std::string& path = paths[many.kept.at(files[row])];
      EXPECT_EQ(path, paths[0].substr(0, path.rfind('/') + 1) +
                          std::to_string(expectedTimes[row] / 1000) + ".L2D");
    }
    const columns::ManyColumns kept = columns::readFiles(paths, threads, columns::Damaged::kKeep);
    EXPECT_EQ(kept.kept.size(), 40u);
    EXPECT_EQ(ints(kept.columns.time, kept.columns.rows), expectedKeptTimes) << threads;
  }
  const auto checks = columns::checkFiles(paths, 4);
  ASSERT_EQ(checks.size(), paths.size());
  EXPECT_EQ(checks[5].check.status, tickio::CheckStatus::kUnreadable);
  EXPECT_EQ(checks[3].check.status, tickio::CheckStatus::kTruncated);
  EXPECT_EQ(checks[0].check.status, tickio::CheckStatus::kOk);
}

// Files changed after their rows were planned and before they were read into
// the table: one that has grown is read as the first look saw it (its header
// and size then), one that has shrunk as it now is, never past its rows.
TEST_F(TickColumnsTest, FilesChangedBetweenTheLooksAreNeverReadPastTheirRows) {
  const auto file = [](int first, int present, int count, int appended = 0) {
    TickFileFixture fixture;
    for (int r = 0; r < present; ++r) fixture.records.push_back(rec(first + r, 1.0f, r));
    fixture.recordCount = count;
    fixture.trailer.assign(static_cast<std::size_t>(appended) * 20, 0);
    return fixture.bytes();
  };
  struct Case {
    std::string name;
    std::vector<unsigned char> before, after;  // after empty: replaced by a folder
    columns::Failure failure;
    tickio::CheckStatus status;
    std::vector<std::int32_t> times;  // the rows it gives
  };
  const std::vector<Case> cases = {
      {"same",
       file(100, 3, 3),
       file(100, 3, 3),
       columns::Failure::kNone,
       tickio::CheckStatus::kOk,
       {100, 101, 102}},
      {"grown",
       file(200, 3, 3),
       file(200, 5, 5),
       columns::Failure::kNone,
       tickio::CheckStatus::kOk,
       {200, 201, 202}},
      {"cut",
       file(300, 4, 4),
       file(300, 2, 4),
       columns::Failure::kNone,
       tickio::CheckStatus::kTruncated,
       {300, 301}},
      {"recounted",
       file(400, 4, 4),
       file(400, 2, 2),
       columns::Failure::kNone,
       tickio::CheckStatus::kOk,
       {400, 401}},
      {"appended",
       file(500, 3, 3),
       file(500, 3, 3, 2),
       columns::Failure::kNone,
       tickio::CheckStatus::kOk,
       {500, 501, 502}},
      {"folder",
       file(600, 2, 2),
       {},
       columns::Failure::kNotRegularFile,
       tickio::CheckStatus::kUnreadable,
       {}},
      {"last",
       file(700, 2, 2),
       file(700, 2, 2),
       columns::Failure::kNone,
       tickio::CheckStatus::kOk,
       {700, 701}},
  };
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> paths;
    for (const Case& c : cases) paths.push_back(place(c.name + ".L2D", c.before));
    const columns::ManyColumns many = columns::readFiles(
        paths, threads, columns::Damaged::kKeep, columns::kExchangeUtcOffset, [&] {
          for (std::size_t i = 0; i < cases.size(); ++i) {
            std::filesystem::remove(paths[i]);
            if (cases[i].after.empty()) {
              std::filesystem::create_directory(paths[i]);
            } else {
              place(cases[i].name + ".L2D", cases[i].after);
            }
          }
        });
    std::vector<std::int32_t> times;
    ASSERT_EQ(many.outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const columns::FileOutcome& outcome = many.outcomes[i];
      EXPECT_EQ(outcome.failure, cases[i].failure) << cases[i].name;
      EXPECT_EQ(outcome.check.status, cases[i].status) << cases[i].name;
      EXPECT_EQ(outcome.message.empty(), cases[i].status == tickio::CheckStatus::kOk)
          << cases[i].name;
      times.insert(times.end(), cases[i].times.begin(), cases[i].times.end());
    }
    // The grown file's check is that of the first look: 3 records, counted 3.
    EXPECT_EQ(many.outcomes[1].check.header->recordCount, 3);
    EXPECT_EQ(many.outcomes[1].check.recordsPresent, 3u);
    EXPECT_EQ(many.outcomes[1].check.size, std::optional<std::uint64_t>(684 + 3 * 20));
    EXPECT_EQ(ints(many.columns.time, many.columns.rows), times);
    EXPECT_EQ(many.kept, (std::vector<std::size_t>{0, 1, 2, 3, 4, 6}));
    const auto files = ints(many.columns.file, many.columns.rows);
    EXPECT_EQ(files, (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5}));
    for (const std::string& path : paths) std::filesystem::remove_all(path);
  }
}

// A file that reports no size is read to its end, into columns that grow as
// it is read (past one read buffer's records, the rows read so far move to
// the grown ones); among other files, those columns are its place's rows.
TEST_F(TickColumnsTest, FilesThatReportNoSizeKeepEveryRow) {
  TickFileFixture before;
  before.recordCount = 2;
  before.records = {rec(11, 1.0f, 1), rec(12, 1.0f, 2)};
  TickFileFixture after;
  after.recordCount = 1;
  after.records = {rec(13, 1.0f, 3)};
  const std::string beforePath = place("before.L2D", before.bytes());
  const std::string afterPath = place("after.L2D", after.bytes());
  for (const int count : {0, 5, 32768 + 5}) {
    SCOPED_TRACE(count);
    TickFileFixture fixture;
    fixture.headerFiller = 'h';
    fixture.recordCount = count;
    std::vector<std::int32_t> times;
    std::vector<std::uint32_t> prices;
    std::vector<std::int64_t> volumes;
    for (int r = 0; r < count; ++r) {
      fixture.records.push_back(unsizedRecord(r, count));
      times.push_back(fixture.records.back().time);
      prices.push_back(fixture.records.back().priceBits);
      volumes.push_back(fixture.records.back().volume);
    }
    const UnsizedFile unsized(fixture.bytes());
    ASSERT_FALSE(unsized.path().empty());

    const columns::FileColumns read = columns::readFile(unsized.path());
    EXPECT_EQ(read.outcome.failure, columns::Failure::kNone);
    EXPECT_EQ(read.outcome.check.status, tickio::CheckStatus::kOk);
    EXPECT_EQ(read.outcome.message, "");
    ASSERT_EQ(read.columns.rows, static_cast<std::uint64_t>(count));
    EXPECT_EQ(ints(read.columns.time, read.columns.rows), times);
    const auto* price = read.columns.price->as<std::uint32_t>();
    EXPECT_EQ(std::vector<std::uint32_t>(price, price + count), prices);
    const auto* volume = read.columns.volume->as<std::int64_t>();
    EXPECT_EQ(std::vector<std::int64_t>(volume, volume + count), volumes);

    std::vector<std::int32_t> all{11, 12};
    all.insert(all.end(), times.begin(), times.end());
    all.push_back(13);
    for (const unsigned threads : {1u, 3u}) {
      const columns::ManyColumns many = columns::readFiles({beforePath, unsized.path(), afterPath},
                                                           threads, columns::Damaged::kSkip);
      EXPECT_EQ(many.kept, (std::vector<std::size_t>{0, 1, 2})) << threads;
      EXPECT_EQ(ints(many.columns.time, many.columns.rows), all) << threads;
    }
  }
}

// A read that fails, and a file that ends before the size it reports, are
// read failures in the walk's own words, by every call that reads them.
TEST_F(TickColumnsTest, ReadFailuresAreReportedAsReadFailures) {
  // A sysfs file reports a page's size and holds a few bytes: a short read,
  // with no errno. /proc/self/mem reports no size, and is read from address
  // 0, which is never mapped: EIO.
  const std::string cpus = "/sys/devices/system/cpu/online";
  if (!std::filesystem::exists(cpus)) GTEST_SKIP() << "no " << cpus;
  std::ifstream in(cpus, std::ios::binary);
  const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(held.size(), 1u);
  ASSERT_LT(held.size(), 684u);
  struct Case {
    std::string path;
    int error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {cpus, 0,
       "short read of " + cpus + ": expected " + std::to_string(std::filesystem::file_size(cpus)) +
           " bytes, actual " + std::to_string(held.size()) + " bytes"},
      {"/proc/self/mem", EIO, "cannot read /proc/self/mem: " + std::string(std::strerror(EIO))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const columns::FileColumns read = columns::readFile(c.path);
    const columns::ManyColumns many = columns::readFiles({c.path}, 2, columns::Damaged::kKeep);
    const columns::FileOutcomes checks = columns::checkFiles({c.path}, 2);
    EXPECT_FALSE(read.columns.time);
    EXPECT_EQ(many.columns.rows, 0u);
    EXPECT_TRUE(many.kept.empty());
    for (const columns::FileOutcome* outcome :
         {&read.outcome, &many.outcomes.at(0), &checks.at(0)}) {
      EXPECT_EQ(outcome->failure, columns::Failure::kRead);
      EXPECT_EQ(outcome->error, c.error);
      EXPECT_EQ(outcome->check.status, tickio::CheckStatus::kUnreadable);
      EXPECT_EQ(outcome->message, c.message);
    }
  }
}

// A slice read in pieces on several threads is one read of its records: its
// rows in order, all of one file, counted as one walk counts them (a time
// that goes back where one piece meets the next counted too); a file not of
// the size listed, or not of the count an earlier slice read, is reported
// changed, never read as it now is.
TEST_F(TickColumnsTest, ASliceReadInPiecesIsOneReadOfItsRecords) {
  constexpr std::uint64_t kPiece = tickio::kBatchRecords / 4;  // the fewest a piece takes
  constexpr std::uint64_t kFirst = 100, kCount = 4 * kPiece;
  TickFileFixture fixture;
  for (std::uint64_t i = 0; i < 5 * kPiece; ++i) {
    fixture.records.push_back(
        rec(static_cast<std::int32_t>(1000 + i), 1.5f, static_cast<std::int32_t>(i)));
  }
  fixture.records[kFirst + kPiece].time = 10;  // the second piece's first record
  fixture.recordCount = static_cast<std::int32_t>(fixture.records.size());
  const std::vector<unsigned char> bytes = fixture.bytes();
  columns::Source source{place("slice.L2D", bytes), std::nullopt, 0};
  source.listedSize = bytes.size();
  const auto zone = dump::ClockZone::fixed(columns::kExchangeUtcOffset);

  const columns::ManyColumns read =
      columns::readSlice(source, {kFirst, kCount}, 4, columns::Damaged::kSkip, zone);
  ASSERT_EQ(read.outcomes.size(), 1u);
  const columns::FileOutcome& outcome = read.outcomes[0];
  EXPECT_EQ(outcome.failure, columns::Failure::kNone) << outcome.message;
  EXPECT_EQ(outcome.check.status, tickio::CheckStatus::kOk);
  EXPECT_EQ(outcome.check.counts.walked, kCount);
  EXPECT_EQ(outcome.check.counts.timeBackwards, 1u);
  EXPECT_EQ(outcome.check.counts.firstTime, 1000 + static_cast<std::int32_t>(kFirst));
  EXPECT_EQ(outcome.check.counts.lastTime, 1000 + static_cast<std::int32_t>(kFirst + kCount - 1));
  EXPECT_EQ(read.kept, std::vector<std::size_t>{0});
  ASSERT_EQ(read.columns.rows, kCount);
  std::vector<std::int32_t> volumes(kCount), files(kCount, 0);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    volumes[i] = static_cast<std::int32_t>(read.columns.volume->as<std::int64_t>()[i]);
  }
  std::vector<std::int32_t> expected(kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) expected[i] = static_cast<std::int32_t>(kFirst + i);
  EXPECT_EQ(volumes, expected);
  EXPECT_EQ(ints(read.columns.file, kCount), files);

  struct Change {
    const char* what;
    std::optional<std::uint64_t> listedSize;
    std::optional<std::int32_t> recordCount;
  };
  for (const Change& change : {
           Change{"another size", bytes.size() - 20, std::nullopt},
           Change{"another count", bytes.size(), fixture.recordCount - 1},
       }) {
    columns::Source listed = source;
    listed.listedSize = change.listedSize;
    const columns::ManyColumns changed = columns::readSlice(
        listed, {kFirst, kCount, change.recordCount}, 4, columns::Damaged::kKeep, zone);
    EXPECT_EQ(changed.outcomes[0].failure, columns::Failure::kRead) << change.what;
    EXPECT_NE(changed.outcomes[0].message.find("changed"), std::string::npos) << change.what;
    EXPECT_TRUE(changed.kept.empty()) << change.what;
    EXPECT_EQ(changed.columns.rows, 0u) << change.what;
  }
}

TEST_F(TickColumnsTest, StatusesGiveSizesIdentitiesAndErrorsInTheOrderGiven) {
  const std::string small = place("small.L2D", std::vector<unsigned char>(700));
  const std::string large = place("large.L2D", std::vector<unsigned char>(684 + 20 * 9));
  const std::string linked = (folder_ / "linked.L2D").string();
  ASSERT_EQ(::link(large.c_str(), linked.c_str()), 0);
  const std::string missing = (folder_ / "missing.L2D").string();
  const std::vector<std::string> paths = {small,  missing, large,
                                          linked, small,   small + std::string(1, '\0') + "x"};
  for (const unsigned threads : {1u, 4u}) {
    const std::vector<columns::FileStatus> found = columns::statusesOf(paths, threads);
    ASSERT_EQ(found.size(), paths.size());
    EXPECT_EQ(found[0].size, 700);
    EXPECT_EQ(found[0].error, 0);
    EXPECT_EQ(found[1].error, ENOENT);
    EXPECT_EQ(found[1].size, 0);
    EXPECT_EQ(found[2].size, 684 + 20 * 9);
    // A hard link is the same file: the listing takes it once by this.
    EXPECT_EQ(found[3].device, found[2].device);
    EXPECT_EQ(found[3].inode, found[2].inode);
    EXPECT_NE(found[0].inode, found[2].inode);
    EXPECT_EQ(found[4].inode, found[0].inode);
    EXPECT_EQ(found[5].error, EINVAL);  // not the file its prefix names
  }
}

// A process forked while another thread allocates and frees large columns:
// the child has a column of its own at once, whatever the other thread held.
TEST(ColumnMappings, AChildForkedWhileAnotherThreadFreesColumnsHasOne) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      const auto column = columns::Buffer::allocate(std::size_t{1} << 20);
    }
  });
  for (int fork = 0; fork < 200; ++fork) {
    const pid_t child = ::fork();
    if (child == 0) _exit(columns::Buffer::allocate(std::size_t{1} << 20) ? 0 : 1);
    ASSERT_GT(child, 0) << std::strerror(errno);
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 500 && !ended; ++waited) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) ::usleep(10'000);
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child waited 5 s for a column, at fork " << fork;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  churn.join();
}

// The outcomes of a read, of a few files (the C library's) and of many (pages
// of their own): the pages of a table of many freed are those the next table
// of as many takes, with no fault a page again; grown one at a time, as a
// listing grows them, each holds what was put in it.
TEST(ColumnMappings, OutcomesOfManyFilesGiveBackTheirPagesForTheNext) {
  const auto pathOf = [](std::size_t i) {
    return "/archive/sh/20261221/" + std::to_string(600000 + i) + ".L2D";
  };
  for (const std::size_t count : {std::size_t{3}, std::size_t{2000}, std::size_t{100'000}}) {
    columns::Buffer::releaseKept();
    const void* freed = nullptr;
    for (int round = 0; round < 2; ++round) {
      const columns::FileOutcomes outcomes(count);
      if (round == 1 && count * sizeof(columns::FileOutcome) >= (std::size_t{256} << 10)) {
        EXPECT_EQ(outcomes.data(), freed) << count << " outcomes";
      }
      freed = outcomes.data();
    }
    columns::FileOutcomes grown;
    for (std::size_t i = 0; i < count; ++i) {
      grown.emplace_back().path = pathOf(i);
      grown.back().check.recordsPresent = i;
    }
    grown.shrink_to_fit();
    for (std::size_t i = 0; i < count; i += count / 3 + 1) {
      EXPECT_EQ(grown[i].path, pathOf(i));
      EXPECT_EQ(grown[i].check.recordsPresent, i);
    }
  }
}

TEST(ThreadsFor, NeverMoreThanTheJobsNorFewerThanOne) {
  EXPECT_EQ(columns::threadsFor(8, 3), 3u);
  EXPECT_EQ(columns::threadsFor(2, 100), 2u);
  EXPECT_EQ(columns::threadsFor(4, 0), 1u);
  // The default is the cores this process may run on (a pinned process, as
  // under taskset, has fewer than the machine), never more, never none.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const auto cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  const unsigned chosen = columns::threadsFor(0, 1000);
  EXPECT_GE(chosen, 1u);
  EXPECT_LE(chosen, cores);
  EXPECT_EQ(columns::threadsFor(0, 1), 1u);
}

}  // namespace
