#include "dump_driver.h"

#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "gbk_text.h"
#include "number_text.h"
#include "tick_record_line.h"

namespace dump {
namespace {

constexpr std::string_view kProgramName = "tickdump: ";

#ifdef _WIN32
using FileStatus = struct _stat64;
int statusOf(const char* path, FileStatus* status) { return _stat64(path, status); }
#else
using FileStatus = struct stat;
int statusOf(const char* path, FileStatus* status) { return stat(path, status); }
#endif

void printCountLine(OutputBuffer& out, std::string_view text, std::int64_t value) {
  char* p = out.reserve(text.size() + kMaxIntegerText + 1);
  p = std::copy(text.begin(), text.end(), p);
  p = writeInteger(p, value);
  *p++ = '\n';
  out.commit(p);
}

std::string message(std::string_view what, const std::string& path, std::string_view detail) {
  std::string text(kProgramName);
  text.append(what).append(" ").append(path);
  if (!detail.empty()) text.append(": ").append(detail);
  return text;
}

// "<n> 字节", "<n> 条记录"
std::string bytes(std::uint64_t n) { return std::to_string(n) + " " + std::string(gbk::kBytes); }
std::string records(std::uint64_t n) {
  return std::to_string(n) + " " + std::string(gbk::kRecords);
}

// "应有 <expected>，实有 <actual>"
std::string expectedAndActual(const std::string& expected, const std::string& actual) {
  return std::string(gbk::kExpected) + " " + expected + std::string(gbk::kComma) +
         std::string(gbk::kActual) + " " + actual;
}

class FileCloser {
 public:
  explicit FileCloser(std::FILE* file) : file_(file) {}
  ~FileCloser() { close(); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  std::FILE* file_;
};

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// The file's bytes, aligned to large pages so that a big file can be read in
// with few page faults where the system offers that.
unsigned char* allocateFileBuffer(std::size_t size) {
  void* memory = ::operator new (size + 1, std::align_val_t{kLargePage}, std::nothrow);
#ifdef __linux__
  if (memory != nullptr && size >= kLargePage) {
    ::madvise(memory, size - size % kLargePage, MADV_HUGEPAGE);  // advice only
  }
#endif
  return static_cast<unsigned char*>(memory);
}

struct FreeFileBuffer {
  void operator()(unsigned char* memory) const {
    ::operator delete (memory, std::align_val_t{kLargePage});
  }
};

// Flushes output ahead of the message so the two streams keep their order.
int finish(OutputBuffer& out, std::FILE* errors, int status, const std::string& text) {
  const bool written = out.flush();
  if (!text.empty()) std::fprintf(errors, "%s\n", text.c_str());
  if (!written) {
    std::string failure(kProgramName);
    failure.append(gbk::kWriteFailed);
    if (out.failureErrno() != 0) failure.append(": ").append(std::strerror(out.failureErrno()));
    std::fprintf(errors, "%s\n", failure.c_str());
    return kExitSystemError;
  }
  return status;
}

}  // namespace

void printSizeLine(OutputBuffer& out, std::int64_t size) {
  std::string text(gbk::kFileSize);
  text.append("    : ");
  printCountLine(out, text, size);
}

DumpOutcome dumpLoadedFile(tickfile::Bytes file, const std::string& path, OutputBuffer& out) {
  const auto header = tickfile::readHeader(file);
  if (!header) {
    return {kExitMalformedFile,
            message(gbk::kTooShortForHeader, path,
                    expectedAndActual(bytes(tickfile::kHeaderSize), bytes(file.size())))};
  }
  printCountLine(out, gbk::kTickTotal, header->tickTotal);
  printCountLine(out, gbk::kRecordCount, header->recordCount);

  const std::uint64_t counted =
      header->recordCount > 0 ? static_cast<std::uint64_t>(header->recordCount) : 0;
  const std::uint64_t present = tickfile::recordsPresent(file.size());
  const std::uint64_t printable = std::min(counted, present);
  OrdinalLabels labels;
  TickLineFormatter formatter;
  for (std::uint64_t n = 0; n < printable && !out.failed(); ++n) {
    const auto record = tickfile::readRecord(file, n);
    if (!record) break;  // cannot happen: n < present
    out.commit(labels.writeNext(out.reserve(kMaxOrdinalLabel)));
    printTickRecord(*record, formatter, out);
  }
  if (counted > present) {
    return {kExitMalformedFile, message(gbk::kFewerRecordsThanCounted, path,
                                        expectedAndActual(records(counted), records(present)))};
  }
  return {};
}

int runDump(const std::string& path, OutputBuffer& out, std::FILE* errors) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int error = errno;
    return finish(out, errors, kExitSystemError,
                  message(gbk::kCannotOpen, path, std::strerror(error)));
  }
  FileCloser closer(file);

  FileStatus status{};
  if (statusOf(path.c_str(), &status) != 0) {
    const int error = errno;
    return finish(out, errors, kExitSystemError,
                  message(gbk::kCannotStat, path, std::strerror(error)));
  }
  if ((status.st_mode & S_IFMT) != S_IFREG) {
    return finish(out, errors, kExitSystemError, message(gbk::kNotRegularFile, path, ""));
  }
  const std::int64_t size = status.st_size;
  printSizeLine(out, size);

  const std::string sizeText = bytes(static_cast<std::uint64_t>(size));
  std::unique_ptr<unsigned char[], FreeFileBuffer> buffer;
  if (static_cast<std::uint64_t>(size) < std::numeric_limits<std::size_t>::max()) {
    buffer.reset(allocateFileBuffer(static_cast<std::size_t>(size)));
  }
  if (!buffer) {
    return finish(out, errors, kExitSystemError, message(gbk::kCannotAllocate, path, sizeText));
  }

  const auto wanted = static_cast<std::size_t>(size);
  const std::size_t got = wanted == 0 ? 0 : std::fread(buffer.get(), 1, wanted, file);
  const int readError = std::ferror(file) ? errno : 0;
  closer.close();
  if (got != wanted) {
    std::string detail = expectedAndActual(sizeText, bytes(got));
    if (readError != 0) detail.append(": ").append(std::strerror(readError));
    return finish(out, errors, kExitSystemError, message(gbk::kShortRead, path, detail));
  }

  const DumpOutcome outcome = dumpLoadedFile(tickfile::Bytes(buffer.get(), wanted), path, out);
  buffer.reset();
  return finish(out, errors, outcome.exitStatus, outcome.message);
}

}  // namespace dump
