// The floor read_many is measured against: what a plain C program does to
// read many tick files into the same five fresh columns (file int32, time
// int32, timestamp int64 microseconds, price float32, volume int64), checking
// nothing. It lists a folder (names ending in .L2D, any case, sorted) or takes
// a list of paths, stats every file for its size, allocates the columns once,
// then on N threads preads each file's records and splits them in one pass.
//
// Usage: read_floor THREADS REPEAT (--folder DIR | --list FILE)
// Prints the best time of REPEAT runs in seconds until the columns are
// read, the rows read, and the best time until they are freed too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "columns/tick_columns.h"
#include "tickfile/tick_file.h"

namespace {

constexpr std::int64_t kUtcOffsetSeconds = 8 * 3600;
constexpr std::size_t kChunkRecords = 32768;

bool isTickName(const char* name) {
  const std::size_t n = std::strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".l2d") == 0;
}

// Every tick file under `folder`, each folder's files sorted before its
// subfolders (sorted).
void listFolder(const std::string& folder, std::vector<std::string>& out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> files, folders;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = folder + "/" + entry->d_name;
    if (entry->d_type == DT_DIR) {
      folders.push_back(path);
    } else if (isTickName(entry->d_name)) {
      files.push_back(path);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  out.insert(out.end(), files.begin(), files.end());
  for (const std::string& child : folders) listFolder(child, out);
}

template <typename Job>
void onThreads(unsigned threads, std::size_t jobs, Job job) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < jobs; i = next++) job(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
}

// The columns' memory as the reader's own (huge pages where there are), so
// that the two differ in their reading alone.
struct Columns {
  explicit Columns(std::uint64_t rows)
      : file(columns::Buffer::allocate(rows * 4)),
        time(columns::Buffer::allocate(rows * 4)),
        timestamp(columns::Buffer::allocate(rows * 8)),
        price(columns::Buffer::allocate(rows * 4)),
        volume(columns::Buffer::allocate(rows * 8)) {}
  std::shared_ptr<columns::Buffer> file, time, timestamp, price, volume;
};

std::unique_ptr<Columns> readAll(const std::vector<std::string>& paths, unsigned threads,
                                 std::uint64_t& read) {
  std::vector<std::uint64_t> rows(paths.size());
  onThreads(threads, paths.size(), [&](std::size_t i) {
    struct stat status;
    if (::stat(paths[i].c_str(), &status) == 0) rows[i] = tickfile::recordsPresent(status.st_size);
  });
  std::vector<std::uint64_t> first(paths.size() + 1);
  for (std::size_t i = 0; i < paths.size(); ++i) first[i + 1] = first[i] + rows[i];
  const std::uint64_t total = first.back();
  auto columns = std::make_unique<Columns>(total);
  std::int32_t* const file = columns->file->as<std::int32_t>();
  std::int32_t* const times = columns->time->as<std::int32_t>();
  std::int64_t* const timestamp = columns->timestamp->as<std::int64_t>();
  float* const price = columns->price->as<float>();
  std::int64_t* const volume = columns->volume->as<std::int64_t>();
  std::atomic<std::uint64_t> readRows{0};
  onThreads(threads, paths.size(), [&](std::size_t i) {
    thread_local std::vector<unsigned char> buffer(kChunkRecords * tickfile::kRecordSize);
    const int fd = ::open(paths[i].c_str(), O_RDONLY);
    if (fd < 0) return;
    std::uint64_t done = 0;
    while (done < rows[i]) {
      const std::uint64_t want = std::min<std::uint64_t>(kChunkRecords, rows[i] - done);
      const ssize_t got = ::pread(fd, buffer.data(), want * tickfile::kRecordSize,
                                  static_cast<off_t>(tickfile::recordOffset(done)));
      if (got <= 0) break;
      const std::size_t records = static_cast<std::size_t>(got) / tickfile::kRecordSize;
      const std::uint64_t at = first[i] + done;
      for (std::size_t r = 0; r < records; ++r) {
        const unsigned char* p = buffer.data() + r * tickfile::kRecordSize;
        const std::int32_t time = tickfile::decodeInt32(p + tickfile::kRecordTimeOffset);
        file[at + r] = static_cast<std::int32_t>(i);
        times[at + r] = time;
        timestamp[at + r] = (std::int64_t{time} - kUtcOffsetSeconds) * 1000000;
        price[at + r] = tickfile::decodeFloat32(p + tickfile::kRecordPriceOffset);
        volume[at + r] = tickfile::decodeInt32(p + tickfile::kRecordVolumeOffset);
      }
      done += records;
      if (records < want) break;
    }
    ::close(fd);
    readRows += done;
  });
  read = readRows;
  return columns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[3], "--folder") != 0 && std::strcmp(argv[3], "--list") != 0)) {
    std::fprintf(stderr, "usage: read_floor THREADS REPEAT (--folder DIR | --list FILE)\n");
    return 64;
  }
  const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[1])));
  const int repeat = std::max(1, std::atoi(argv[2]));
  const bool folder = std::strcmp(argv[3], "--folder") == 0;
  std::vector<std::string> listed;
  if (!folder) {
    std::ifstream list(argv[4]);
    for (std::string line; std::getline(list, line);) listed.push_back(line);
  }
  double best = 1e30, bestFreed = 1e30;
  std::uint64_t rows = 0;
  for (int run = 0; run < repeat; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    if (folder) listFolder(argv[4], paths);
    std::unique_ptr<Columns> columns = readAll(folder ? paths : listed, threads, rows);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    columns.reset();
    paths = {};
    const std::chrono::duration<double> freed = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    bestFreed = std::min(bestFreed, freed.count());
  }
  std::printf("%.6f %llu %.6f\n", best, static_cast<unsigned long long>(rows), bestFreed);
  return 0;
}
