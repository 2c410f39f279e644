// Tick files read into columns: one array per field, as column stores and
// data frames hold them. Each file is walked once through a bounded buffer
// and checked by the same counters as tickcat's --check; many files are read
// on several threads into one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "texts/clock_zone.h"
#include "tickfile/tick_file.h"
#include "tickio/file_check.h"
#include "tickio/tick_walk.h"

namespace columns {

// Memory of `bytes` from the C library, or, from a size on, pages mapped of
// their own: huge pages for a large one, and a mapping freed is kept for the
// next of its length. Null where none can be had. Freed by freePages with the
// same `bytes`.
void* allocatePages(std::size_t bytes);
void freePages(void* data, std::size_t bytes) noexcept;

// One column's memory (allocatePages'); freed when its last holder lets go
// (a numpy array or an Arrow array may be the last).
class Buffer {
 public:
  // Nothing when memory has run out.
  static std::shared_ptr<Buffer> allocate(std::size_t bytes);
  // The mappings of large columns freed and kept for the columns to come,
  // given back to the system: every large column allocated next is mapped.
  static void releaseKept();
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  Buffer(void* data, std::size_t bytes) : data_(data), bytes_(bytes) {}
  void* data_;
  std::size_t bytes_;
};

// A vector's memory from allocatePages: a table of many files keeps state
// for each (its outcome), which from the C library costs a fault for every
// 4 KiB page at every read; as pages of their own, a few huge ones, kept for
// the next read.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* data = allocatePages(count * sizeof(T));
    if (data == nullptr) throw std::bad_alloc();
    return static_cast<T*>(data);
  }
  void deallocate(T* data, std::size_t count) noexcept { freePages(data, count * sizeof(T)); }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

// The records' fields, row by row.
struct TickColumns {
  std::uint64_t rows = 0;
  std::shared_ptr<Buffer> time;       // int32, as stored
  std::shared_ptr<Buffer> timestamp;  // int64 microseconds since the epoch: the instant
  std::shared_ptr<Buffer> price;      // float32, bit for bit
  std::shared_ptr<Buffer> volume;     // int64, the stored int32 widened
  std::shared_ptr<Buffer> file;       // int32: the file of each row, for tables of several files
};

// How a file's reading ended, beyond its check.
enum class Failure {
  kNone,            // read to its end: ok, truncated or too short (see check.status)
  kOpen,            // could not be opened (error holds the errno)
  kStat,            // could not be examined (error)
  kNotRegularFile,  // a directory, FIFO, device or socket
  kAllocate,        // no memory for its columns
  kRead,            // a read failed or the file ended early (error, if any)
};

struct FileOutcome {
  std::string path;
  Failure failure = Failure::kNone;
  int error = 0;
  tickio::FileCheck check;
  std::string message;  // why the file is damaged or unreadable; empty when ok
  bool damaged() const { return failure == Failure::kNone && !message.empty(); }
  bool unreadable() const { return failure != Failure::kNone; }
};

// One outcome for each file of a read or a check, in the order given.
using FileOutcomes = std::vector<FileOutcome, PageAllocator<FileOutcome>>;

struct FileColumns {
  TickColumns columns;  // the whole records present, as far as they were read
  FileOutcome outcome;
};

// A file's times count the seconds of the exchanges' wall clock (UTC+8) as
// if they were UTC's. The timestamp column is the instant: the stored time
// less the clock's offset east of UTC, in seconds, by the clock's zone (an
// offset alone is a zone of one offset).
inline constexpr std::int32_t kExchangeUtcOffset = 8 * 3600;

// A file to read: its name (a path, opened and read through one bounded
// buffer), or, with bytes, its contents already in memory under that name,
// walked in place (a remote file fetched whole, a caller's buffer). The bytes
// must outlive the call.
struct Source {
  std::string name;
  std::optional<tickfile::Bytes> bytes;
  // Where fetching the bytes already failed: the errno, reported as an open
  // failure of the name.
  int fetchError = 0;
  // The file's size as its listing found it, where that was had: the rows
  // it may give are planned from it, with no first look at the file.
  std::optional<std::uint64_t> listedSize = std::nullopt;
  // At most this many of the file's first records are read (a head): the
  // walk stops there. Its check's status is still the file's, as its size
  // and header tell; its counts are those of the records read.
  std::optional<std::uint64_t> rowLimit = std::nullopt;
  // The walk starts at this record (from 0), the records before it passed
  // over unread: with rowLimit, a slice of the file.
  std::uint64_t firstRecord = 0;
  // The digest of its bytes is made (FileCheck::digest), for a caller that
  // keeps it to tell a changed file from one only touched; else it is 0.
  bool digest = false;
};

// One file; from its record `firstRecord` (from 0) on, where given, up to
// the count: the records before it are passed over unread.
FileColumns readFile(const std::string& path, std::int32_t utcOffset = kExchangeUtcOffset);
FileColumns readFile(const Source& source, std::int32_t utcOffset = kExchangeUtcOffset,
                     std::uint64_t firstRecord = 0);
FileColumns readFile(const Source& source, const dump::ClockZone& zone,
                     std::uint64_t firstRecord = 0);

// Records handed over a batch at a time, as a followed file's are, decoded
// into columns: one run of columns for each stretch of consecutive records
// (a file read again from its start begins another).
class RecordColumns final : public tickio::RecordVisitor {
 public:
  explicit RecordColumns(std::int32_t utcOffset = kExchangeUtcOffset);
  explicit RecordColumns(const dump::ClockZone& zone);
  ~RecordColumns() override;
  RecordColumns(const RecordColumns&) = delete;
  RecordColumns& operator=(const RecordColumns&) = delete;

  void records(tickfile::Bytes records, std::uint64_t first) override;
  bool stopped() const override;

  struct Run {
    std::uint64_t first = 0;  // the record (from 0) of its first row
    TickColumns columns;
  };
  // The runs since the last take; false where memory ran out meanwhile (the
  // runs are then lost).
  bool take(std::vector<Run>& runs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class Damaged {
  kSkip,  // leave damaged and unreadable files out of the table
  kKeep,  // keep the whole records of damaged files; unreadable ones have none
};

struct ManyColumns {
  TickColumns columns;            // with `file`: the index into `kept`
  std::vector<std::size_t> kept;  // the paths (by index) whose records are in the table
  FileOutcomes outcomes;          // one per path given, in order
};

// Many files on up to `threads` threads (0: every core it may use); the table
// holds them in the order given. Each file is looked at twice: first for the
// rows it will give, then read into its place; a file with a listed size is
// read once, into room for the records that size holds (where it has grown
// past that since, the files are all read again with two looks).
// `betweenLooks`, if any, runs in between (for tests, which change files
// there); a file that has grown since it was planned is read as it was then,
// by the header and size of that look (a writer appending to it changes
// nothing already counted); one that has shrunk is read as it now is, never
// past its planned rows.
// Where memory for every file's rows cannot be had, the largest files fail
// for want of it (kAllocate) and the others are read; std::bad_alloc only
// when not even a table of no rows can be had.
// The threads allocate and free nothing for a file planned from its listing
// that reads whole and well (the read buffers, the table and the outcomes'
// names are had on the calling thread), so that the C library gives them no
// arenas of their own; the same holds for checkFiles.
// `alongside`, if any, runs once on the calling thread while the threads
// read the files planned: the caller's own work, done in the time of the
// reads (one thread reads while it runs where `threads` is 1).
ManyColumns readFiles(const std::vector<std::string>& paths, unsigned threads, Damaged damaged,
                      std::int32_t utcOffset = kExchangeUtcOffset,
                      const std::function<void()>& betweenLooks = {});
ManyColumns readFiles(const std::vector<Source>& sources, unsigned threads, Damaged damaged,
                      std::int32_t utcOffset = kExchangeUtcOffset,
                      const std::function<void()>& betweenLooks = {});
ManyColumns readFiles(const std::vector<Source>& sources, unsigned threads, Damaged damaged,
                      const dump::ClockZone& zone, const std::function<void()>& betweenLooks = {},
                      const std::function<void()>& alongside = {});

// Records [first, first + count) of one file: a slice of a file too large to
// be held whole, read in its turn with the others.
struct RecordSlice {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  // The count the file's header gave where an earlier slice read it: a slice
  // that finds another reports the file changed.
  std::optional<std::int32_t> recordCount = std::nullopt;
};

// The slices, in order, that cover the whole records a file of `size` bytes
// holds, each of about `bytes` of records and never fewer than
// kSliceRecordsAtLeast records (the last may be shorter); one slice where
// the file holds no more than that (or nothing at all).
inline constexpr std::uint64_t kSliceRecordsAtLeast = tickio::kBatchRecords;
std::vector<RecordSlice> recordSlices(std::uint64_t size, std::uint64_t bytes);

// A slice of one file read in consecutive pieces on up to `threads` threads
// (independent byte ranges) into a table of that one file (its rowLimit
// unused: the slice's count is the limit), checked as a whole read of it
// is: its status and sizes from its header and size, its counts over the
// slice's records. A piece that finds another size than `listedSize` (or
// than the first piece, where none is listed), or another header than the
// others or another count than the slice's, makes it unreadable ("file
// changed while it was read"): never a mixed view of the file.
ManyColumns readSlice(const Source& source, const RecordSlice& slice, unsigned threads,
                      Damaged damaged, const dump::ClockZone& zone);

// The checks alone, on up to `threads` threads, in the order given.
FileOutcomes checkFiles(const std::vector<std::string>& paths, unsigned threads);
FileOutcomes checkFiles(const std::vector<Source>& sources, unsigned threads);

// The threads a call with `threads` uses for `jobs` jobs (0: the cores the
// process may run on, as availableCores() counts them).
unsigned threadsFor(unsigned threads, std::size_t jobs);

// What a listing needs of a file: its size, and its identity, so that a file
// met under two names is taken once. `error` is the errno of a path whose
// status cannot be had (EINVAL for a name holding a NUL; the rest then 0);
// `inode` 0 where the system has none.
struct FileStatus {
  std::int64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  int error = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch (whole seconds where that is all)
};

// The statuses of many paths (links followed), on up to `threads` threads, in
// the order given: a status query is a system call that waits on the file
// system's metadata, which threads overlap.
// `alongside`, if any, runs on the calling thread while the threads query.
std::vector<FileStatus> statusesOf(const std::vector<std::string>& paths, unsigned threads,
                                   const std::function<void()>& alongside = {});

// What a listing makes of a path named: whether anything is there (a link to
// nothing counts), whether it is a folder (links followed), and the status
// of what it names, links followed.
struct PathKind {
  bool exists = false;
  bool folder = false;
  FileStatus status;
};

// The kinds of many paths, on up to `threads` threads, in the order given;
// `alongside`, if any, runs on the calling thread while the threads query.
std::vector<PathKind> kindsOf(const std::vector<std::string>& paths, unsigned threads,
                              const std::function<void()>& alongside = {});

}  // namespace columns
