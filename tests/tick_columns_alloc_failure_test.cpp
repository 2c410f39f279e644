// Read buffers that cannot be had: a thread without one leaves its files to
// the threads that have one, or to the one that tries again once the others
// are gone, and only when none has one do files fail, each for want of
// memory. A table that memory cannot be had for leaves out its largest
// files, each failing for want of memory, and holds the others. Its own
// executable, because it replaces the global operator new and mmap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "columns/tick_columns.h"
#include "test_support.h"
#include "tickio/tick_walk.h"

namespace {

// kFirstTries: the next `triesRefused` allocations, whichever threads ask.
enum class Refuse { kNone, kOtherThreads, kEveryThread, kFirstTries };

// Which threads are refused an allocation the size of a read buffer.
std::atomic<Refuse> refuse{Refuse::kNone};
std::atomic<int> triesRefused{0};
const std::thread::id mainThread = std::this_thread::get_id();

bool refused(std::size_t size) {
  const Refuse now = refuse.load();
  if (size != tickio::kReadBufferSize || now == Refuse::kNone) return false;
  if (now == Refuse::kFirstTries) return triesRefused.fetch_sub(1) > 0;
  return now == Refuse::kEveryThread || std::this_thread::get_id() != mainThread;
}

}  // namespace

void* operator new(std::size_t size) {
  if (refused(size)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return refused(size) ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}

// GCC takes the replacement's own free for a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Columns of 256 KiB and more are mappings of their own (in huge pages from
// 4 MiB). Of the mappings of `refuseFrom` bytes or more, the first
// `givenFirst` are given, then the next `refusals` refused.
std::atomic<std::size_t> refuseFrom{SIZE_MAX};
std::atomic<int> givenFirst{0};
std::atomic<int> refusals{0};

}  // namespace

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) noexcept {
  if (length >= refuseFrom.load() && givenFirst.fetch_sub(1) <= 0 && refusals.fetch_sub(1) > 0) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(
      ::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

namespace {

using testing_support::rec;
using testing_support::TickFileFixture;

class ReadBufferFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tick_columns_alloc_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    for (int i = 0; i < 200; ++i) {
      TickFileFixture fixture;
      for (int r = 0; r < i % 7; ++r) fixture.records.push_back(rec(i, 1.0f, r));
      fixture.recordCount = static_cast<std::int32_t>(fixture.records.size());
      const auto bytes = fixture.bytes();
      paths_.push_back((folder_ / (std::to_string(i) + ".L2D")).string());
      std::ofstream(paths_.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      rows_ += fixture.records.size();
    }
  }
  void TearDown() override {
    refuse = Refuse::kNone;
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
  std::vector<std::string> paths_;
  std::uint64_t rows_ = 0;
};

TEST_F(ReadBufferFailure, ThreadsWithoutABufferLeaveTheirFilesToTheOthers) {
  // 8 threads for 200 files, each asking once for a buffer in a pass: with
  // the first 8 tries of every pass refused, none has one until the others
  // are gone and the calling thread asks again.
  const auto rearm = [] { triesRefused = 8; };
  for (const auto& [how, what] : {std::pair(Refuse::kOtherThreads, "other threads refused"),
                                  std::pair(Refuse::kFirstTries, "first tries refused")}) {
    SCOPED_TRACE(what);
    refuse = how;
    rearm();
    const columns::ManyColumns many =
        columns::readFiles(paths_, 8, columns::Damaged::kSkip, columns::kExchangeUtcOffset, rearm);
    rearm();
    const auto checks = columns::checkFiles(paths_, 8);
    refuse = Refuse::kNone;
    EXPECT_EQ(many.columns.rows, rows_);
    EXPECT_EQ(many.kept.size(), paths_.size());
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      EXPECT_EQ(many.outcomes[i].failure, columns::Failure::kNone) << paths_[i];
      EXPECT_EQ(checks[i].failure, columns::Failure::kNone) << paths_[i];
      EXPECT_EQ(checks[i].check.status, tickio::CheckStatus::kOk) << paths_[i];
    }
  }
}

TEST_F(ReadBufferFailure, WithNoBufferAnywhereEveryFileFailsForWantOfMemory) {
  refuse = Refuse::kEveryThread;
  const columns::ManyColumns many = columns::readFiles(paths_, 8, columns::Damaged::kKeep);
  const auto checks = columns::checkFiles(paths_, 8);
  const columns::FileColumns one = columns::readFile(paths_[3]);
  refuse = Refuse::kNone;
  EXPECT_EQ(many.columns.rows, 0u);
  EXPECT_TRUE(many.kept.empty());
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    for (const columns::FileOutcome* outcome : {&many.outcomes[i], &checks[i]}) {
      EXPECT_EQ(outcome->failure, columns::Failure::kAllocate) << paths_[i];
      EXPECT_EQ(outcome->error, ENOMEM) << paths_[i];
      EXPECT_EQ(outcome->check.status, tickio::CheckStatus::kUnreadable) << paths_[i];
      EXPECT_NE(outcome->message.find(paths_[i]), std::string::npos) << outcome->message;
    }
  }
  EXPECT_EQ(one.outcome.failure, columns::Failure::kAllocate);
  EXPECT_FALSE(one.columns.time);
}

TEST_F(ReadBufferFailure, FilesInMemoryNeedNoBufferAndStillRead) {
  // Every other file's bytes in memory (fetched whole), a fetch that failed,
  // and files named by path: only these want a buffer.
  std::vector<std::vector<unsigned char>> contents;
  for (std::size_t i = 0; i < paths_.size(); i += 2) {
    std::ifstream in(paths_[i], std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<columns::Source> sources;
  std::uint64_t inMemoryRows = 0;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (i % 2 == 0) {
      sources.push_back({paths_[i], tickfile::Bytes(contents[i / 2]), 0});
      inMemoryRows += (i % 7);
    } else {
      sources.push_back({paths_[i], std::nullopt, i == 1 ? ENOENT : 0});
    }
  }
  refuse = Refuse::kEveryThread;
  const columns::ManyColumns many = columns::readFiles(sources, 8, columns::Damaged::kSkip);
  const auto checks = columns::checkFiles(sources, 8);
  const columns::FileColumns one = columns::readFile(sources[4]);
  refuse = Refuse::kNone;
  EXPECT_EQ(many.columns.rows, inMemoryRows);
  EXPECT_EQ(many.kept.size(), contents.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const columns::Failure expected = i % 2 == 0 ? columns::Failure::kNone
                                      : i == 1   ? columns::Failure::kOpen
                                                 : columns::Failure::kAllocate;
    EXPECT_EQ(many.outcomes[i].failure, expected) << paths_[i];
    EXPECT_EQ(checks[i].failure, expected) << paths_[i];
  }
  EXPECT_EQ(one.outcome.failure, columns::Failure::kNone);
  EXPECT_EQ(one.columns.rows, 4u);
}

// Files of a table, written once: small ones of hand-written records, and
// sparse ones counting millions of records of zeros.
class TickColumnsTableFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() /
              ("tick_columns_table_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    write("a.L2D", {rec(34200, 10.5f, 300), rec(34203, 10.25f, -7)}, 2);
    write("b.L2D", {rec(54000, 9.75f, 12)}, 1);
    for (const auto& [name, records] :
         {std::pair("h3.L2D", 3'000'000), std::pair("h1.L2D", 1'000'000),
          std::pair("g1.L2D", 1'000'000)}) {
      write(name, {}, records);
      std::filesystem::resize_file(folder_ / name, 684 + std::uintmax_t{20} * records);
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
  void TearDown() override { refuseFrom = SIZE_MAX; }

  static std::string path(const char* name) { return (folder_ / name).string(); }

 private:
  static void write(const char* name, std::vector<testing_support::FixtureRecord> records,
                    std::int32_t count) {
    TickFileFixture fixture;
    fixture.records = std::move(records);
    fixture.recordCount = count;
    const auto bytes = fixture.bytes();
    std::ofstream(folder_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  static inline std::filesystem::path folder_;
};

struct Row {
  std::int32_t time;
  std::int64_t timestamp;
  float price;
  std::int64_t volume;
  std::int32_t file;
  bool operator==(const Row&) const = default;
};

struct TableCase {
  const char* what;
  std::vector<const char*> names;
  std::size_t refuseFrom;  // bytes
  int givenFirst;
  int refusals;
  std::vector<const char*> withoutMemory;  // names; the others are read
};

TEST_F(TickColumnsTableFailure, TheLargestFilesGoWithoutAndTheOthersAreRead) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // The table's largest columns hold 8 bytes a row; only columns mapped on
  // their own (256 KiB and more) are ever refused, so small tables always have
  // room.
  const std::vector<TableCase> cases = {
      {"a huge file among small ones",
       {"a.L2D", "h3.L2D", "b.L2D"},
       16 * MiB,
       0,
       INT_MAX,
       {"h3.L2D"}},
      {"the larger of two huge files",
       {"a.L2D", "h3.L2D", "h1.L2D", "b.L2D"},
       16 * MiB,
       0,
       INT_MAX,
       {"h3.L2D"}},
      {"the later of two equal files",
       {"h1.L2D", "a.L2D", "g1.L2D"},
       12 * MiB,
       0,
       INT_MAX,
       {"g1.L2D"}},
      {"every huge file", {"h1.L2D", "a.L2D", "h3.L2D"}, 1, 0, INT_MAX, {"h1.L2D", "h3.L2D"}},
      {"every file", {"h1.L2D", "h3.L2D"}, 1, 0, INT_MAX, {"h1.L2D", "h3.L2D"}},
      // Time, timestamp, price, volume and file, each refused in turn once.
      {"the time column", {"a.L2D", "h3.L2D", "b.L2D"}, 4 * MiB, 0, 1, {"h3.L2D"}},
      {"the timestamp column", {"a.L2D", "h3.L2D", "b.L2D"}, 4 * MiB, 1, 1, {"h3.L2D"}},
      {"the price column", {"a.L2D", "h3.L2D", "b.L2D"}, 4 * MiB, 2, 1, {"h3.L2D"}},
      {"the volume column", {"a.L2D", "h3.L2D", "b.L2D"}, 4 * MiB, 3, 1, {"h3.L2D"}},
      {"the file column", {"a.L2D", "h3.L2D", "b.L2D"}, 4 * MiB, 4, 1, {"h3.L2D"}},
  };
  // Exchange time less eight hours, in microseconds.
  const std::vector<Row> a = {{34200, 5400'000'000, 10.5f, 300, 0},
                              {34203, 5403'000'000, 10.25f, -7, 0}};
  const std::vector<Row> b = {{54000, 25200'000'000, 9.75f, 12, 0}};
  const Row zero = {0, -28800'000'000, 0.0f, 0, 0};
  struct Content {
    std::vector<Row> rows;
    std::size_t zeros;  // rows of zeros, for the sparse files
    std::uint64_t size;
  };
  const std::map<std::string, Content> files = {
      {"a.L2D", {a, 0, 684 + 2 * 20}},
      {"b.L2D", {b, 0, 684 + 1 * 20}},
      {"h1.L2D", {{}, 1'000'000, 684 + 20 * 1'000'000}},
      {"g1.L2D", {{}, 1'000'000, 684 + 20 * 1'000'000}},
      {"h3.L2D", {{}, 3'000'000, 684 + 20 * 3'000'000}},
  };

  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    for (const char* name : c.names) paths.push_back(path(name));
    columns::Buffer::releaseKept();  // the cases before kept some: each column here is mapped
    givenFirst = c.givenFirst;
    refusals = c.refusals;
    refuseFrom = c.refuseFrom;
    const columns::ManyColumns many = columns::readFiles(paths, 4, columns::Damaged::kSkip);
    refuseFrom = SIZE_MAX;

    std::vector<Row> expected;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const std::string name = c.names[i];
      const columns::FileOutcome& outcome = many.outcomes[i];
      const Content& content = files.at(name);
      EXPECT_EQ(outcome.check.size, content.size) << name;
      if (std::find(c.withoutMemory.begin(), c.withoutMemory.end(), name) !=
          c.withoutMemory.end()) {
        EXPECT_EQ(outcome.failure, columns::Failure::kAllocate) << name;
        EXPECT_EQ(outcome.error, ENOMEM) << name;
        EXPECT_EQ(outcome.check.status, tickio::CheckStatus::kUnreadable) << name;
        EXPECT_EQ(outcome.message, "cannot read " + paths[i] + ": Cannot allocate memory");
        continue;
      }
      EXPECT_EQ(outcome.failure, columns::Failure::kNone) << name;
      EXPECT_EQ(outcome.check.status, tickio::CheckStatus::kOk) << name;
      const auto file = static_cast<std::int32_t>(kept.size());
      for (Row row : content.rows) {
        row.file = file;
        expected.push_back(row);
      }
      Row blank = zero;
      blank.file = file;
      expected.insert(expected.end(), content.zeros, blank);
      kept.push_back(i);
    }
    EXPECT_EQ(many.kept, kept);
    ASSERT_EQ(many.columns.rows, expected.size());
    std::size_t same = 0;
    for (; same < expected.size(); ++same) {
      const Row row = {many.columns.time->as<std::int32_t>()[same],
                       many.columns.timestamp->as<std::int64_t>()[same],
                       many.columns.price->as<float>()[same],
                       many.columns.volume->as<std::int64_t>()[same],
                       many.columns.file->as<std::int32_t>()[same]};
      if (!(row == expected[same])) break;
    }
    EXPECT_EQ(same, expected.size()) << "the first row that differs";
  }
}

}  // namespace
