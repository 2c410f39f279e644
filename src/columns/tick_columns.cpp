#include "columns/tick_columns.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "columns/machine_cores.h"
#include "texts/messages.h"
#include "tickio/input_file.h"
#include "tickio/tick_walk.h"

namespace columns {

namespace {

// Large columns come in huge pages where the system has them, as numpy's own
// arrays do: a column is written once, front to back, and faulting it in 4 KiB
// at a time costs as much as decoding it.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;

#if defined(__linux__)
// Columns from this size on are mappings of their own. From the C library's
// heap (its threshold for mapping rises to the largest size freed), columns
// freed out of order, by the partitions and encoders holding them, left holes
// later columns did not fit, and the heap grew with every group a long run
// read.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
// Mappings freed are kept for the columns to come (a fresh one costs a page
// fault a page), up to kKeptBytes, and no more than the columns mapped still
// hold or kKeptIdle: a run's columns freed at its end keep as much as the C
// library's heap kept at its top, enough for a table read one after another.
// Less than a quarter of the rows a Parquet run holds took a fault a page
// again for most of its columns.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
constexpr std::size_t kKeptIdle = std::size_t{32} << 20;

// A mapping's length for `bytes`: whole huge pages for a huge one, else
// rounded up to an eighth of the power of two below, so that columns of
// nearly the same size take each other's mappings.
std::size_t mappingLength(std::size_t bytes) {
  if (bytes >= kHugeFrom) return (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t step = std::bit_floor(bytes) / 8;
  return (bytes + step - 1) / step * step;
}

// Pages of `length`, at a huge page's boundary where `huge` (the mapping made
// larger, and its ends cut off); null where none can be had.
void* mapPages(std::size_t length, bool huge) {
  const std::size_t wide = huge ? length + kHugePage : length;
  void* data = mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  if (!huge) return data;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(data, aligned - start);
  if (start + kHugePage > aligned) {
    munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
  }
  data = reinterpret_cast<void*>(aligned);
  madvise(data, length, MADV_HUGEPAGE);  // advice only
  return data;
}

// The columns' mappings: those in use counted, those freed kept. Never
// destroyed: a column may be freed while the process ends, after the statics.
class Mappings {
 public:
  static Mappings& instance() {
    static Mappings* const mappings = made();
    return *mappings;
  }

  // A kept mapping of this length, else a fresh one; null where none can be had.
  void* take(std::size_t length, bool huge) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = std::find_if(kept_.begin(), kept_.end(),
                                      [&](const auto& kept) { return kept.first == length; });
      if (found != kept_.end()) {
        void* data = found->second;
        *found = kept_.back();
        kept_.pop_back();
        keptBytes_ -= length;
        usedBytes_ += length;
        return data;
      }
    }
    void* data = mapPages(length, huge);
    if (data != nullptr) {
      const std::lock_guard<std::mutex> lock(mutex_);
      usedBytes_ += length;
    }
    return data;
  }

  // Kept, else unmapped; and those kept past what may be kept now, unmapped.
  void give(void* data, std::size_t length) {
    const std::lock_guard<std::mutex> lock(mutex_);
    usedBytes_ -= length;
    if (keptBytes_ + length <= keepable()) {
      try {
        kept_.emplace_back(length, data);
        keptBytes_ += length;
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    munmap(data, length);
    while (keptBytes_ > keepable()) {
      munmap(kept_.back().second, kept_.back().first);
      keptBytes_ -= kept_.back().first;
      kept_.pop_back();
    }
  }

  void releaseKept() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [length, data] : kept_) munmap(data, length);
    kept_.clear();
    keptBytes_ = 0;
  }

 private:
  // Made once. A process forked while another thread holds the lock: the
  // child's first large column would wait for ever (the C library's heap
  // is kept from that too).
  static Mappings* made() {
    made_ = new Mappings;
    pthread_atfork([] { made_->mutex_.lock(); }, [] { made_->mutex_.unlock(); },
                   [] { made_->mutex_.unlock(); });
    return made_;
  }
  static inline Mappings* made_ = nullptr;

  std::size_t keepable() const { return std::min(kKeptBytes, std::max(usedBytes_, kKeptIdle)); }

  std::mutex mutex_;
  std::vector<std::pair<std::size_t, void*>> kept_;  // length, start
  std::size_t keptBytes_ = 0;
  std::size_t usedBytes_ = 0;
};

// Made as the library is loaded, before any thread may want a column: made
// by a thread's first column instead, a process forked meanwhile would make
// a child whose first column waits for ever for a making that is not its.
[[maybe_unused]] const Mappings& kMappingsMade = Mappings::instance();
#endif

}  // namespace

void* allocatePages(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedFrom)
    return Mappings::instance().take(mappingLength(bytes), bytes >= kHugeFrom);
#endif
  return std::malloc(bytes > 0 ? bytes : 1);
}

void freePages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__)
  if (bytes >= kMappedFrom) {
    Mappings::instance().give(data, mappingLength(bytes));
    return;
  }
#endif
  std::free(data);
}

std::shared_ptr<Buffer> Buffer::allocate(std::size_t bytes) {
  void* data = allocatePages(bytes);
  if (data == nullptr) return nullptr;
  try {
    return std::shared_ptr<Buffer>(new Buffer(data, bytes));
  } catch (const std::bad_alloc&) {
    freePages(data, bytes);
    return nullptr;
  }
}

void Buffer::releaseKept() {
#if defined(__linux__)
  Mappings::instance().releaseKept();
#endif
}

Buffer::~Buffer() { freePages(data_, bytes_); }

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

const dump::Messages& messages() {
  // English, with no program's name before them: they become exceptions'.
  static const dump::Messages kMessages("", dump::kEnglishMessages);
  return kMessages;
}

bool allocateColumns(TickColumns& columns, std::uint64_t rows) {
  if (rows > SIZE_MAX / sizeof(std::int64_t)) return false;
  const auto n = static_cast<std::size_t>(rows);
  columns.time = Buffer::allocate(n * sizeof(std::int32_t));
  columns.timestamp = Buffer::allocate(n * sizeof(std::int64_t));
  columns.price = Buffer::allocate(n * sizeof(float));
  columns.volume = Buffer::allocate(n * sizeof(std::int64_t));
  return columns.time && columns.timestamp && columns.price && columns.volume;
}

// Rows [at, at + n) of a table's four record columns.
struct RowSlice {
  std::int32_t* time;
  std::int64_t* timestamp;
  float* price;
  std::int64_t* volume;

  static RowSlice of(const TickColumns& columns, std::uint64_t at) {
    return RowSlice{columns.time->as<std::int32_t>(), columns.timestamp->as<std::int64_t>(),
                    columns.price->as<float>(), columns.volume->as<std::int64_t>()}
        .from(at);
  }
  RowSlice from(std::uint64_t at) const {
    const auto i = static_cast<std::size_t>(at);
    return {time + i, timestamp + i, price + i, volume + i};
  }
};

// Moves n rows, which may overlap, from one slice to another.
void moveRows(const RowSlice& to, const RowSlice& from, std::uint64_t rows) {
  const auto n = static_cast<std::size_t>(rows);
  if (n == 0) return;
  std::memmove(to.time, from.time, n * sizeof(std::int32_t));
  std::memmove(to.timestamp, from.timestamp, n * sizeof(std::int64_t));
  std::memmove(to.price, from.price, n * sizeof(float));
  std::memmove(to.volume, from.volume, n * sizeof(std::int64_t));
}

// Decodes whole records into the slice, counting them for the check. A
// record's time counts the seconds of the zone's wall clock as if they were
// UTC's: the instant is that count less the offset the zone reads it at.
void decodeInto(const RowSlice& to, tickfile::Bytes records, const dump::ClockZone& zone,
                tickio::CheckCounts& counts) {
  const std::size_t count = records.size() / tickfile::kRecordSize;
  dump::WallOffsets offsets(zone);
  // The columns in locals: a store to a column could alias the caller's,
  // which would keep them in memory, a load and a store each record.
  std::int32_t* const time = to.time;
  std::int64_t* const timestamp = to.timestamp;
  float* const price = to.price;
  std::int64_t* const volume = to.volume;
  for (std::size_t i = 0; i < count; ++i) {
    // Within the run: i < count, its whole records.
    const tickfile::TickRecord record = tickfile::decodeRecord(
        records.subspan(i * tickfile::kRecordSize).first<tickfile::kRecordSize>());
    time[i] = record.time;
    timestamp[i] = (std::int64_t{record.time} - offsets.of(record.time)) * kMicrosPerSecond;
    std::memcpy(price + i, &record.price, sizeof(float));  // NaN payloads kept
    volume[i] = record.volume;
  }
  // Counted from the columns, still in the cache, in passes of their own:
  // counted in the decoding's loop, they left it fewer registers, and the
  // decoding took a sixth longer.
  counts.addColumns(time, price, count);
}

// Decodes the walk's records into columns of its own, counting them for the
// check as it goes.
class ColumnFill final : public tickio::RecordVisitor {
 public:
  ColumnFill(const dump::ClockZone& zone, tickio::CheckCounts& counts)
      : zone_(zone), counts_(counts) {}

  void recordsAhead(std::uint64_t count) override { reserve(count); }

  void records(tickfile::Bytes records, std::uint64_t) override {
    const std::size_t count = records.size() / tickfile::kRecordSize;
    if (!reserve(columns_.rows + count)) return;
    decodeInto(RowSlice::of(columns_, columns_.rows), records, zone_, counts_);
    columns_.rows += count;
  }

  bool stopped() const override { return outOfMemory_; }
  bool outOfMemory() const { return outOfMemory_; }
  TickColumns take() { return std::move(columns_); }

 private:
  // Room for `rows`, growing by doubling where the count was not known ahead.
  bool reserve(std::uint64_t rows) {
    if (outOfMemory_) return false;
    if (columns_.time && rows <= capacity_) return true;
    const std::uint64_t capacity = std::max<std::uint64_t>(rows, capacity_ * 2);
    TickColumns grown;
    if (!allocateColumns(grown, capacity)) {
      outOfMemory_ = true;
      columns_ = {};
      return false;
    }
    if (columns_.time) moveRows(RowSlice::of(grown, 0), RowSlice::of(columns_, 0), columns_.rows);
    grown.rows = columns_.rows;
    columns_ = std::move(grown);
    capacity_ = capacity;
    return true;
  }

  const dump::ClockZone& zone_;
  tickio::CheckCounts& counts_;
  TickColumns columns_;
  std::uint64_t capacity_ = 0;
  bool outOfMemory_ = false;
};

// The first look at a file of many: how many records its walk will hand
// over, where its size tells ahead (then the walk stops there); otherwise
// the file is read whole into columns of its own.
class RowPlan final : public tickio::RecordVisitor {
 public:
  RowPlan(const dump::ClockZone& zone, tickio::CheckCounts& counts) : fill_(zone, counts) {}

  void recordsAhead(std::uint64_t count) override { planned_ = count; }
  void records(tickfile::Bytes records, std::uint64_t first) override {
    fill_.records(records, first);
  }
  bool stopped() const override { return planned_.has_value() || fill_.stopped(); }

  const std::optional<std::uint64_t>& planned() const { return planned_; }
  ColumnFill& fill() { return fill_; }

 private:
  ColumnFill fill_;
  std::optional<std::uint64_t> planned_;
};

// Decodes the walk's records into a slice of a larger table, never past its
// end: a file that holds more than planned has changed since it was planned.
class SliceFill final : public tickio::RecordVisitor {
 public:
  // `limited`: the capacity is a head's, and the walk stops once it is full
  // instead of taking more records as a change of the file.
  // `origin`: the file's record that goes to the slice's first row.
  SliceFill(RowSlice slice, std::uint64_t capacity, const dump::ClockZone& zone,
            tickio::CheckCounts& counts, bool limited = false, std::uint64_t origin = 0)
      : slice_(slice),
        capacity_(capacity),
        zone_(zone),
        counts_(counts),
        limited_(limited),
        origin_(origin) {}

  void records(tickfile::Bytes records, std::uint64_t record) override {
    const std::uint64_t first = record - origin_;
    const std::size_t count = records.size() / tickfile::kRecordSize;
    if (first + count > capacity_) {
      if (!limited_) {
        overflow_ = true;
        return;
      }
      const auto room = static_cast<std::size_t>(capacity_ - std::min(first, capacity_));
      decodeInto(slice_.from(first), records.first(room * tickfile::kRecordSize), zone_, counts_);
      rows_ = first + room;
      full_ = true;
      return;
    }
    decodeInto(slice_.from(first), records, zone_, counts_);
    rows_ = first + count;
  }
  bool stopped() const override { return overflow_ || full_; }

  std::uint64_t rows() const { return rows_; }
  bool overflow() const { return overflow_; }

 private:
  RowSlice slice_;
  std::uint64_t capacity_;
  const dump::ClockZone& zone_;
  tickio::CheckCounts& counts_;
  bool limited_;
  std::uint64_t origin_;
  std::uint64_t rows_ = 0;
  bool overflow_ = false;
  bool full_ = false;
};

// Opens, examines and walks one file with `visitor` (or walks its bytes,
// where they are in memory already), which counts into `counts` as it goes;
// the outcome says how it ended. With `earlier`, the check of a first look,
// the file is read as that look saw it: its header and its size, whatever it
// has grown to since (one that has shrunk is read as it now is).
FileOutcome walkSource(const Source& source, tickio::RecordVisitor& visitor,
                       const tickio::CheckCounts& counts, std::span<unsigned char> buffer,
                       const std::function<bool()>& outOfMemory,
                       const tickio::WalkStart& start = {},
                       const tickio::FileCheck* earlier = nullptr) {
  const char* path = source.name.c_str();
  // Named by the caller, on its own thread (see runJobs).
  FileOutcome outcome;
  const auto failed = [&](Failure failure, int error, std::string message,
                          std::optional<std::uint64_t> size) {
    outcome.failure = failure;
    outcome.error = error;
    outcome.message = std::move(message);
    outcome.check = tickio::unreadableCheck(size);
    return outcome;
  };
  if (source.fetchError != 0) {
    return failed(Failure::kOpen, source.fetchError, messages().cannotOpen(path, source.fetchError),
                  std::nullopt);
  }
  std::optional<std::uint64_t> knownSize;
  tickio::WalkResult walk;
  tickio::WalkStart from = start;
  from.digest = source.digest;
  if (source.bytes) {
    tickio::MemoryInput input(*source.bytes);
    knownSize = source.bytes->size();
    walk = tickio::walkTickFile(input, knownSize, visitor, from);
  } else {
    tickio::InputFile file;
    if (const int error = file.open(path); error != 0) {
      return failed(Failure::kOpen, error, messages().cannotOpen(path, error), std::nullopt);
    }
    tickio::FileStatus status;
    if (const int error = file.examine(status); error != 0) {
      return failed(Failure::kStat, error, messages().cannotStat(path, error), std::nullopt);
    }
    if (!status.regular) {
      return failed(Failure::kNotRegularFile, 0, messages().notRegularFile(path), std::nullopt);
    }
    knownSize = status.knownSize();
    // A file that has shrunk since cannot be read as it was: it is read as it is.
    if (earlier && earlier->header && earlier->size && knownSize && *knownSize >= *earlier->size) {
      knownSize = earlier->size;
      from.header = earlier->header;
    }
    tickio::FileInput input(file, buffer);
    if (knownSize && from.firstRecord == 0) {
      // A small file in one read; a head's no further than its rows.
      std::uint64_t wanted = *knownSize;
      if (source.rowLimit && *source.rowLimit < tickfile::recordsPresent(wanted)) {
        wanted = tickfile::recordOffset(*source.rowLimit);
      }
      input.readAhead(wanted);
    }
    walk = tickio::walkTickFile(input, knownSize, visitor, from);
  }
  if (outOfMemory()) {
    return failed(Failure::kAllocate, ENOMEM, messages().cannotRead(path, ENOMEM), knownSize);
  }
  if (walk.shape == tickio::WalkResult::Shape::kReadFailed) {
    return failed(Failure::kRead, walk.readError, messages().walkFailure(path, walk), knownSize);
  }
  if (visitor.stopped() && knownSize && walk.header &&
      walk.shape == tickio::WalkResult::Shape::kWellFormed) {
    // A walk stopped before the end (a head) has not shaped the file; its
    // size and count do all the same.
    walk.present = tickfile::recordsPresent(*knownSize);
    if (walk.counted > walk.present)
      walk.shape = tickio::WalkResult::Shape::kFewerRecordsThanCounted;
  }
  outcome.check = tickio::checkOf(walk, counts, knownSize);
  outcome.message = messages().walkFailure(path, walk);
  return outcome;
}

std::vector<Source> sourcesOf(const std::vector<std::string>& paths) {
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) sources.push_back({path, std::nullopt, 0});
  return sources;
}

using ReadBuffer = std::unique_ptr<unsigned char[]>;

ReadBuffer newReadBuffer() {
  return ReadBuffer(new (std::nothrow) unsigned char[tickio::kReadBufferSize]);
}

std::string changedWhileRead(const std::string& path) {
  return messages().line("file changed while it was read:", path.c_str(), "");
}

// A file that memory could not be found for, of the size known, if any.
FileOutcome noMemory(const std::string& path, std::optional<std::uint64_t> size = std::nullopt) {
  FileOutcome outcome;
  outcome.path = path;
  outcome.failure = Failure::kAllocate;
  outcome.error = ENOMEM;
  outcome.message = messages().cannotRead(path.c_str(), ENOMEM);
  outcome.check = tickio::unreadableCheck(size);
  return outcome;
}

FileColumns readWith(const Source& source, const dump::ClockZone& zone,
                     std::span<unsigned char> buffer, std::uint64_t firstRecord = 0) {
  const std::string& path = source.name;
  tickio::CheckCounts counts;
  ColumnFill fill(zone, counts);
  FileColumns result;
  tickio::WalkStart start;
  start.firstRecord = firstRecord;
  result.outcome = walkSource(
      source, fill, counts, buffer, [&] { return fill.outOfMemory(); }, start);
  result.outcome.path = path;
  if (result.outcome.failure == Failure::kNone) result.columns = fill.take();
  if (!result.columns.time && result.outcome.failure == Failure::kNone) {
    // A file with no records still gives columns, of no rows.
    if (!allocateColumns(result.columns, 0)) {
      result.outcome = noMemory(path, result.outcome.check.size);
    }
  }
  return result;
}

// Threads running tasks of the caller's, at most one each, as many as can
// be started (fewer threads, the same work). Not std::thread, which frees
// its state on the new thread: a thread that frees or allocates anything is
// given an arena of the C library's own.
class Workers {
 public:
  explicit Workers(std::vector<std::function<void()>>& tasks) : tasks_(tasks) {
#if defined(_WIN32)
    for (std::function<void()>& task : tasks_) {
      try {
        threads_.emplace_back(task);
      } catch (const std::system_error&) {
        break;
      }
    }
#else
    // Stacks of their own size: the default (the stack limit, 8 MiB most
    // often) a thread is address space that a process under a limit of it
    // wants for its tables. The tasks need little.
    pthread_attr_t attributes;
    const bool sized = pthread_attr_init(&attributes) == 0;
    if (sized) pthread_attr_setstacksize(&attributes, kWorkerStack);
    threads_.reserve(tasks_.size());
    for (std::function<void()>& task : tasks_) {
      pthread_t thread;
      if (pthread_create(&thread, sized ? &attributes : nullptr, &Workers::run, &task) != 0) {
        break;
      }
      threads_.push_back(thread);
    }
    if (sized) pthread_attr_destroy(&attributes);
#endif
  }
  ~Workers() { join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void join() {
#if defined(_WIN32)
    for (std::thread& thread : threads_) thread.join();
#else
    for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
#endif
    threads_.clear();
  }

 private:
#if defined(_WIN32)
  std::vector<std::thread> threads_;
#else
  static constexpr std::size_t kWorkerStack = std::size_t{1} << 20;
  static void* run(void* task) {
    (*static_cast<std::function<void()>*>(task))();
    return nullptr;
  }
  std::vector<pthread_t> threads_;
#endif
  std::vector<std::function<void()>>& tasks_;
};

// Runs job(i, buffer) for every i below `jobs` on `threads` threads, each
// with a read buffer of its own where one is wanted. The buffers are had
// here, on the calling thread, as the jobs' memory is (their tables, their
// outcomes' names): a thread that allocates is given an arena of the C
// library's own, address space reserved for as long as the process lives,
// one a thread. A thread for which no buffer can be had is not started, its
// jobs left to those that have one; the buffer is empty only when no thread
// has one. `alongside`, if any, runs on the calling thread while the others
// take the jobs; never more than `threads` take them at once.
template <typename Job>
void runJobs(std::size_t jobs, unsigned threads, bool reading, Job job,
             const std::function<void()>& alongside = {}) {
  std::atomic<std::size_t> next{0};
  const auto work = [&](const ReadBuffer& buffer) {
    for (std::size_t i = next++; i < jobs; i = next++) {
      job(i, buffer ? std::span<unsigned char>(buffer.get(), tickio::kReadBufferSize)
                    : std::span<unsigned char>());
    }
  };
  const unsigned count = threadsFor(threads, jobs);
  std::vector<ReadBuffer> buffers(count);
  if (reading) {
    for (ReadBuffer& buffer : buffers) buffer = newReadBuffer();
    // Those had first: the threads are as many as there are buffers.
    std::stable_partition(buffers.begin(), buffers.end(),
                          [](const ReadBuffer& buffer) { return buffer != nullptr; });
  }
  // A caller with work of its own does it while the others take the jobs,
  // and then takes jobs too; where there is to be one thread, that one
  // takes them all, the caller none.
  const bool callerTakesJobs = !alongside || count > 1 || jobs == 0;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(count);
  for (unsigned t = callerTakesJobs ? 1 : 0; t < count && (!reading || buffers[t]); ++t) {
    tasks.emplace_back([&, t] { work(buffers[t]); });
  }
  Workers pool(tasks);
  if (alongside) alongside();
  if (callerTakesJobs && (!reading || buffers[0])) work(buffers[0]);
  pool.join();
  // What no thread took: with the memory of the threads gone there may be
  // room for a buffer now; else the jobs fail for want of one.
  if (reading && !buffers[0]) buffers[0] = newReadBuffer();
  work(buffers[0]);
}

}  // namespace

unsigned threadsFor(unsigned threads, std::size_t jobs) {
  unsigned count = threads != 0 ? threads : availableCores();
  if (jobs < count) count = static_cast<unsigned>(std::max<std::size_t>(jobs, 1));
  return count;
}

namespace {

std::int64_t modifiedOf(const struct stat& status) {
#if defined(_WIN32)
  return static_cast<std::int64_t>(status.st_mtime) * 1000000000;
#else
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
#endif
}

}  // namespace

std::vector<FileStatus> statusesOf(const std::vector<std::string>& paths, unsigned threads,
                                   const std::function<void()>& alongside) {
  std::vector<FileStatus> statuses(paths.size());
  runJobs(
      paths.size(), threads, false,
      [&](std::size_t i, std::span<unsigned char>) {
        struct stat status;
        // A name with a NUL in it names no file: it must not stand for its prefix.
        if (paths[i].find('\0') != std::string::npos) {
          statuses[i].error = EINVAL;
          return;
        }
        if (::stat(paths[i].c_str(), &status) != 0) {
          statuses[i].error = errno;
          return;
        }
        statuses[i] = {static_cast<std::int64_t>(status.st_size),
                       static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino), 0, modifiedOf(status)};
      },
      alongside);
  return statuses;
}

std::vector<PathKind> kindsOf(const std::vector<std::string>& paths, unsigned threads,
                              const std::function<void()>& alongside) {
  std::vector<PathKind> kinds(paths.size());
  runJobs(
      paths.size(), threads, false,
      [&](std::size_t i, std::span<unsigned char>) {
        PathKind& kind = kinds[i];
        if (paths[i].find('\0') != std::string::npos) {
          kind.status.error = EINVAL;
          return;
        }
        struct stat status;
    // The link's own status first; only a link needs a second query.
#if defined(_WIN32)
        const int listed = ::stat(paths[i].c_str(), &status);
#else
        const int listed = ::lstat(paths[i].c_str(), &status);
#endif
        if (listed != 0) {
          kind.status.error = errno;
          return;
        }
        kind.exists = true;
#if !defined(_WIN32)
        if (S_ISLNK(status.st_mode) && ::stat(paths[i].c_str(), &status) != 0) {
          kind.status.error = errno;
          return;
        }
#endif
        kind.folder = S_ISDIR(status.st_mode);
        kind.status = {static_cast<std::int64_t>(status.st_size),
                       static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino), 0, modifiedOf(status)};
      },
      alongside);
  return kinds;
}

FileColumns readFile(const Source& source, const dump::ClockZone& zone, std::uint64_t firstRecord) {
  // Bytes in memory, or a fetch that failed, need no read buffer.
  if (source.bytes || source.fetchError != 0) return readWith(source, zone, {}, firstRecord);
  ReadBuffer buffer = newReadBuffer();
  if (!buffer) return {{}, noMemory(source.name)};
  return readWith(source, zone, {buffer.get(), tickio::kReadBufferSize}, firstRecord);
}

FileColumns readFile(const Source& source, std::int32_t utcOffset, std::uint64_t firstRecord) {
  return readFile(source, dump::ClockZone::fixed(utcOffset), firstRecord);
}

struct RecordColumns::State {
  explicit State(const dump::ClockZone& clock) : zone(clock) {}
  dump::ClockZone zone;        // a copy: the columns are decoded after the caller's call
  tickio::CheckCounts counts;  // not reported: a followed file has no check
  std::optional<ColumnFill> fill;
  std::uint64_t first = 0, next = 0;
  std::vector<Run> runs;
  bool outOfMemory = false;

  void close() {
    if (!fill) return;
    if (fill->outOfMemory()) {
      outOfMemory = true;
    } else {
      runs.push_back({first, fill->take()});
    }
    fill.reset();
  }
};

RecordColumns::RecordColumns(const dump::ClockZone& zone) : state_(std::make_unique<State>(zone)) {}
RecordColumns::RecordColumns(std::int32_t utcOffset)
    : RecordColumns(dump::ClockZone::fixed(utcOffset)) {}
RecordColumns::~RecordColumns() = default;

void RecordColumns::records(tickfile::Bytes records, std::uint64_t first) {
  State& state = *state_;
  if (state.fill && first != state.next) state.close();
  if (!state.fill) {
    state.fill.emplace(state.zone, state.counts);
    state.first = first;
  }
  state.fill->records(records, first);
  state.next = first + records.size() / tickfile::kRecordSize;
}

bool RecordColumns::stopped() const { return state_->fill && state_->fill->outOfMemory(); }

bool RecordColumns::take(std::vector<Run>& runs) {
  State& state = *state_;
  state.close();
  runs = std::move(state.runs);
  state.runs.clear();
  const bool complete = !state.outOfMemory;
  state.outOfMemory = false;
  if (!complete) runs.clear();
  return complete;
}

FileColumns readFile(const std::string& path, std::int32_t utcOffset) {
  return readFile(Source{path, std::nullopt, 0}, utcOffset);
}

FileOutcomes checkFiles(const std::vector<Source>& sources, unsigned threads) {
  FileOutcomes outcomes(sources.size());
  runJobs(sources.size(), threads, true, [&](std::size_t i, std::span<unsigned char> buffer) {
    if (buffer.empty() && !sources[i].bytes && sources[i].fetchError == 0) {
      outcomes[i] = noMemory(sources[i].name);
      return;
    }
    tickio::CheckCounts counts;
    outcomes[i] = walkSource(sources[i], counts, counts, buffer, [] { return false; });
  });
  for (std::size_t i = 0; i < sources.size(); ++i) outcomes[i].path = sources[i].name;
  return outcomes;
}

FileOutcomes checkFiles(const std::vector<std::string>& paths, unsigned threads) {
  return checkFiles(sourcesOf(paths), threads);
}

ManyColumns readFiles(const std::vector<std::string>& paths, unsigned threads, Damaged damaged,
                      std::int32_t utcOffset, const std::function<void()>& betweenLooks) {
  return readFiles(sourcesOf(paths), threads, damaged, utcOffset, betweenLooks);
}

namespace {

// readFiles of the same files, each looked at first, whatever size was listed.
ManyColumns readLooked(const std::vector<Source>& sources, unsigned threads, Damaged damaged,
                       const dump::ClockZone& zone, const std::function<void()>& betweenLooks,
                       const std::function<void()>& alongside) {
  std::vector<Source> looked(sources);
  for (Source& source : looked) source.listedSize.reset();
  return readFiles(looked, threads, damaged, zone, betweenLooks, alongside);
}

}  // namespace

ManyColumns readFiles(const std::vector<Source>& sources, unsigned threads, Damaged damaged,
                      std::int32_t utcOffset, const std::function<void()>& betweenLooks) {
  return readFiles(sources, threads, damaged, dump::ClockZone::fixed(utcOffset), betweenLooks);
}

ManyColumns readFiles(const std::vector<Source>& sources, unsigned threads, Damaged damaged,
                      const dump::ClockZone& zone, const std::function<void()>& betweenLooks,
                      const std::function<void()>& alongside) {
  // First the rows each file will give, so that the second pass reads every
  // file straight into its place in the table, with no copy. What is kept of
  // a file is its outcome and a few numbers: a table of many small files
  // should not pay for more than it returns.
  struct Plan {
    std::optional<std::uint64_t> planned;  // else the outcome is final
    std::uint64_t at = 0;                  // its first row in the table
    std::uint64_t rows = 0;
  };
  ManyColumns many;
  FileOutcomes& outcomes = many.outcomes;
  outcomes.resize(sources.size());
  std::vector<Plan> plans(sources.size());
  const auto listed = [](const Source& source) {
    return source.listedSize && !source.bytes && source.fetchError == 0;
  };
  const bool allListed = std::all_of(sources.begin(), sources.end(), listed);
  // Files read whole in the first pass, where any file is looked at.
  std::vector<TickColumns> own(allListed ? 0 : sources.size());
  const auto planFile = [&](std::size_t i, std::span<unsigned char> buffer) {
    if (listed(sources[i])) {
      const std::uint64_t present = tickfile::recordsPresent(*sources[i].listedSize);
      plans[i].planned = std::min(present - std::min(present, sources[i].firstRecord),
                                  sources[i].rowLimit.value_or(UINT64_MAX));
      // The size a file left without room for its rows is reported with.
      outcomes[i].check.size = *sources[i].listedSize;
      return;
    }
    if (buffer.empty() && !sources[i].bytes && sources[i].fetchError == 0) {
      outcomes[i] = noMemory(sources[i].name);
      return;
    }
    tickio::CheckCounts counts;
    RowPlan plan(zone, counts);
    tickio::WalkStart start;
    start.firstRecord = sources[i].firstRecord;
    outcomes[i] = walkSource(
        sources[i], plan, counts, buffer, [&] { return plan.fill().outOfMemory(); }, start);
    plans[i].planned = plan.planned();
    if (!plan.planned() && !outcomes[i].unreadable()) own[i] = plan.fill().take();
    if (const auto& limit = sources[i].rowLimit) {
      if (plans[i].planned) plans[i].planned = std::min(*plans[i].planned, *limit);
      own[i].rows = std::min(own[i].rows, *limit);
    }
  };
  if (allListed) {
    // Every file planned from its listing: no file to look at, no threads.
    for (std::size_t i = 0; i < sources.size(); ++i) planFile(i, {});
  } else {
    runJobs(sources.size(), threads, true, planFile);
  }

  if (betweenLooks) betweenLooks();
  const auto rowsOf = [&](std::size_t i) {
    return plans[i].planned ? *plans[i].planned : (own.empty() ? 0 : own[i].rows);
  };
  std::uint64_t capacity = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) capacity += rowsOf(i);
  // Where the table for every file's rows cannot be had, the largest files
  // (of equal ones, the later) go without, one at a time, so that the others
  // are still read.
  std::vector<std::size_t> largest;
  for (std::size_t dropped = 0;; ++dropped) {
    if (allocateColumns(many.columns, capacity) &&
        (many.columns.file =
             Buffer::allocate(static_cast<std::size_t>(capacity) * sizeof(std::int32_t)))) {
      break;
    }
    many.columns = {};
    // Rows planned from listed sizes are only bounds (a sparse file may count
    // none): the files are looked at for what they hold before any is failed.
    if (std::any_of(sources.begin(), sources.end(), listed)) {
      return readLooked(sources, threads, damaged, zone, betweenLooks, alongside);
    }
    if (dropped == 0) {
      largest.resize(sources.size());
      for (std::size_t i = 0; i < sources.size(); ++i) largest[i] = i;
      std::sort(largest.begin(), largest.end(), [&](std::size_t a, std::size_t b) {
        const std::uint64_t rowsA = rowsOf(a), rowsB = rowsOf(b);
        return rowsA != rowsB ? rowsA > rowsB : a > b;
      });
    }
    // No table even for files of no rows: nothing can be read.
    if (dropped == largest.size() || rowsOf(largest[dropped]) == 0) throw std::bad_alloc();
    const std::size_t i = largest[dropped];
    capacity -= rowsOf(i);
    // Its size as examined, or as listed where it was planned from the listing.
    const Source& source = sources[i];
    outcomes[i] =
        noMemory(source.name, outcomes[i].check.size ? outcomes[i].check.size : source.listedSize);
    plans[i].planned.reset();
    if (!own.empty()) own[i] = {};
  }
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    plans[i].at = at;
    at += rowsOf(i);
  }

  std::atomic<bool> grownSinceListed{false};
  std::int32_t* const fileColumn = many.columns.file->as<std::int32_t>();
  // The outcomes' paths, copied by the calling thread while the others read
  // (they allocate nothing), after the caller's own work.
  std::vector<std::string> paths;
  const auto callersWork = [&] {
    if (alongside) alongside();
    paths.reserve(sources.size());
    for (const Source& source : sources) paths.push_back(source.name);
  };
  runJobs(
      sources.size(), threads, true,
      [&](std::size_t i, std::span<unsigned char> buffer) {
        Plan& plan = plans[i];
        FileOutcome& outcome = outcomes[i];
        // Each row's file, as it stands where every file is kept (else made
        // again below), written while the rows are in the cache.
        const auto fileOfRows = [&] {
          std::fill_n(fileColumn + plan.at, plan.rows, static_cast<std::int32_t>(i));
        };
        const RowSlice slice = RowSlice::of(many.columns, plan.at);
        if (!plan.planned) {
          if (own.empty()) return;  // failed for want of memory
          if (own[i].rows > 0) moveRows(slice, RowSlice::of(own[i], 0), own[i].rows);
          plan.rows = own[i].rows;
          own[i] = {};
          fileOfRows();
          return;
        }
        if (buffer.empty() && !sources[i].bytes && sources[i].fetchError == 0) {
          outcome = noMemory(sources[i].name, outcome.check.size);
          return;
        }
        tickio::CheckCounts counts;
        SliceFill fill(slice, *plan.planned, zone, counts,
                       sources[i].rowLimit && *plan.planned == *sources[i].rowLimit,
                       sources[i].firstRecord);
        // As the first look saw it: a file that has grown since is not changed.
        const tickio::FileCheck earlier = outcome.check;
        tickio::WalkStart start;
        start.firstRecord = sources[i].firstRecord;
        outcome = walkSource(
            sources[i], fill, counts, buffer, [] { return false; }, start, &earlier);
        if (fill.overflow()) {
          outcome.failure = Failure::kRead;
          outcome.check = tickio::unreadableCheck(outcome.check.size);
          outcome.message = changedWhileRead(sources[i].name);
        }
        plan.rows = fill.rows();
        fileOfRows();
        if (fill.overflow() && sources[i].listedSize) grownSinceListed = true;
      },
      callersWork);
  if (grownSinceListed) {
    many = {};
    // The caller's work alongside was done: once is enough.
    return readLooked(sources, threads, damaged, zone, betweenLooks, {});
  }

  // The files left out, and the rows a file planned and did not give, close
  // up behind them; nothing moves when there are none.
  std::uint64_t rows = 0;
  bool moved = false;
  many.kept.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Plan& plan = plans[i];
    const FileOutcome& outcome = outcomes[i];
    if (outcome.unreadable() || (outcome.damaged() && damaged == Damaged::kSkip)) continue;
    if (plan.at != rows) {
      moveRows(RowSlice::of(many.columns, rows), RowSlice::of(many.columns, plan.at), plan.rows);
      moved = true;
    }
    plan.at = rows;
    rows += plan.rows;
    many.kept.push_back(i);
  }
  many.columns.rows = rows;
  if (moved || many.kept.size() != sources.size()) {
    // Rows moved or files left out: the kept files are numbered anew, where
    // they now stand.
    runJobs(many.kept.size(), threads, false, [&](std::size_t k, std::span<unsigned char>) {
      const Plan& plan = plans[many.kept[k]];
      std::fill_n(fileColumn + plan.at, plan.rows, static_cast<std::int32_t>(k));
    });
  }
  for (std::size_t i = 0; i < sources.size(); ++i) outcomes[i].path = std::move(paths[i]);
  return many;
}

std::vector<RecordSlice> recordSlices(std::uint64_t size, std::uint64_t bytes) {
  const std::uint64_t present = tickfile::recordsPresent(size);
  const std::uint64_t each = std::max(bytes / tickfile::kRecordSize, kSliceRecordsAtLeast);
  std::vector<RecordSlice> slices;
  std::uint64_t first = 0;
  do {
    slices.push_back({first, std::min(each, present - first)});
    first += slices.back().count;
  } while (first < present);
  return slices;
}

namespace {

// Records a piece of a slice holds at least: fewer would cost more in opening
// the file and reading its header than they save.
constexpr std::uint64_t kPieceRecordsAtLeast = tickio::kBatchRecords / 4;

// The counts of consecutive pieces of a file as the counts of one walk over
// them all.
void addCounts(tickio::CheckCounts& to, const tickio::CheckCounts& piece) {
  if (piece.walked == 0) return;
  if (to.walked == 0) {
    to.firstTime = piece.firstTime;
  } else if (piece.firstTime < to.lastTime) {
    ++to.timeBackwards;
  }
  to.lastTime = piece.lastTime;
  to.walked += piece.walked;
  to.timeBackwards += piece.timeBackwards;
  to.nonFinitePrices += piece.nonFinitePrices;
}

bool sameHeader(const std::optional<tickfile::TickFileHeader>& a,
                const std::optional<tickfile::TickFileHeader>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->tickTotal == b->tickTotal && a->recordCount == b->recordCount;
}

}  // namespace

ManyColumns readSlice(const Source& source, const RecordSlice& slice, unsigned threads,
                      Damaged damaged, const dump::ClockZone& zone) {
  const std::uint64_t pieceCount = std::max<std::uint64_t>(
      1,
      std::min<std::uint64_t>(threadsFor(threads, SIZE_MAX), slice.count / kPieceRecordsAtLeast));
  std::vector<Source> pieces(static_cast<std::size_t>(pieceCount), source);
  std::uint64_t first = slice.first;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The records shared out evenly, the first pieces a record more.
    const std::uint64_t count = slice.count / pieceCount + (i < slice.count % pieceCount ? 1 : 0);
    pieces[i].firstRecord = first;
    pieces[i].rowLimit = count;
    pieces[i].digest = false;  // a whole read's only: none for a slice of the file
    first += count;
  }
  ManyColumns many = readFiles(pieces, threads, Damaged::kKeep, zone);

  // The first piece that failed tells; else all must have found the file as
  // listed, with one header.
  const auto failed = std::find_if(many.outcomes.begin(), many.outcomes.end(),
                                   [](const FileOutcome& piece) { return piece.unreadable(); });
  FileOutcome outcome = failed != many.outcomes.end() ? *failed : many.outcomes.front();
  if (!outcome.unreadable()) {
    const tickio::FileCheck& seen = many.outcomes.front().check;
    const std::optional<std::uint64_t> size = source.listedSize ? source.listedSize : seen.size;
    tickio::CheckCounts counts;
    bool changed =
        slice.recordCount && seen.header && seen.header->recordCount != *slice.recordCount;
    for (const FileOutcome& piece : many.outcomes) {
      changed = changed || piece.check.size != size || !sameHeader(piece.check.header, seen.header);
      addCounts(counts, piece.check.counts);
    }
    if (changed) {
      outcome.failure = Failure::kRead;
      outcome.error = 0;
      outcome.check = tickio::unreadableCheck(seen.size);
      outcome.message = changedWhileRead(source.name);
    } else {
      outcome.check.counts = counts;
    }
  }
  ManyColumns read;
  read.columns = std::move(many.columns);
  if (outcome.unreadable() || (outcome.damaged() && damaged == Damaged::kSkip)) {
    read.columns.rows = 0;
  } else {
    read.kept.push_back(0);
    // The pieces' rows follow each other: all of them the one file's.
    std::fill_n(read.columns.file->as<std::int32_t>(), read.columns.rows, 0);
  }
  read.outcomes.push_back(std::move(outcome));
  return read;
}

}  // namespace columns
