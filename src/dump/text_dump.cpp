#include "text_dump.h"

#include <algorithm>
#include <cstring>

#include "number_text.h"
#include "tick_record_line.h"

namespace dump {
namespace {

void printCountLine(OutputBuffer& out, std::string_view text, std::int64_t value) {
  char* p = out.reserve(text.size() + kMaxIntegerText + 1);
  p = std::copy(text.begin(), text.end(), p);
  p = writeInteger(p, value);
  *p++ = '\n';
  out.commit(p);
}

// The counts, then one line per record.
template <const ProgramTexts& kTexts>
class TextRecords final : public tickio::RecordVisitor {
 public:
  explicit TextRecords(OutputBuffer& out) : out_(out) {}

  void header(const tickfile::TickFileHeader& header) override {
    printCountLine(out_, kTexts.tickTotal, header.tickTotal);
    printCountLine(out_, kTexts.recordCount, header.recordCount);
  }

  // Everything a record's line calls is inlined here, whatever the compiler
  // would choose for a function with two callers (one per encoding).
#if defined(__GNUC__)
  [[gnu::flatten]]
#endif
  void
  records(tickfile::Bytes records, std::uint64_t first) override {
    // A labeller and a formatter of the batch's own: held where nothing else
    // can reach them, their state stays in registers through the loop. The
    // text never depends on an earlier batch.
    OrdinalLabels labels(static_cast<int>(first + 1));
    TickLineFormatter formatter;
    OutputBuffer& out = out_;
    const std::uint64_t count = records.size() / tickfile::kRecordSize;
    for (std::uint64_t i = 0; i < count && !out.failed(); ++i) {
      const auto record = tickfile::readRecordInRun(records, i);
      if (!record) break;  // cannot happen: i < count
      out.commit(labels.writeNext<kTexts>(out.reserve(kMaxOrdinalLabel)));
      printTickRecord<kTexts>(*record, formatter, out);
    }
  }

  bool stopped() const override { return out_.failed(); }

 private:
  OutputBuffer& out_;
};

template <const ProgramTexts& kTexts>
DumpOutcome dumpTextIn(tickio::TickInput& input, std::uint64_t size, const char* path,
                       const Messages& messages, OutputBuffer& out) {
  TextRecords<kTexts> visitor(out);
  const tickio::WalkResult walk = tickio::walkTickFile(input, size, visitor);
  return {exitStatusOf(walk), messages.walkFailure(path, walk)};
}

}  // namespace

std::string Messages::line(std::string_view what, const char* path, std::string_view detail) const {
  std::string text(program_);
  text.append(": ").append(what).append(" ").append(path);
  if (!detail.empty()) text.append(": ").append(detail);
  return text;
}

std::string Messages::bytes(std::uint64_t n) const {
  return std::to_string(n) + " " + std::string(texts_.bytes);
}

std::string Messages::records(std::uint64_t n) const {
  return std::to_string(n) + " " + std::string(texts_.records);
}

std::string Messages::expectedAndActual(const std::string& expected,
                                        const std::string& actual) const {
  return std::string(texts_.expected) + " " + expected + std::string(texts_.comma) +
         std::string(texts_.actual) + " " + actual;
}

std::string Messages::cannotOpen(const char* path, int error) const {
  return line(texts_.cannotOpen, path, std::strerror(error));
}

std::string Messages::cannotStat(const char* path, int error) const {
  return line(texts_.cannotStat, path, std::strerror(error));
}

std::string Messages::notRegularFile(const char* path) const {
  return line(texts_.notRegularFile, path, "");
}

void Messages::printCannotAllocate(std::FILE* errors, const char* path, std::uint64_t size) const {
  const auto printable = [](std::string_view text) { return static_cast<int>(text.size()); };
  std::fprintf(errors, "%.*s: %.*s %s: %llu %.*s\n", printable(program_), program_.data(),
               printable(texts_.cannotAllocate), texts_.cannotAllocate.data(), path,
               static_cast<unsigned long long>(size), printable(texts_.bytes), texts_.bytes.data());
}

std::string Messages::shortRead(const char* path, std::uint64_t expected, std::uint64_t actual,
                                int error) const {
  std::string detail = expectedAndActual(bytes(expected), bytes(actual));
  if (error != 0) detail.append(": ").append(std::strerror(error));
  return line(texts_.shortRead, path, detail);
}

std::string Messages::writeFailed(int error) const {
  std::string text(program_);
  text.append(": ").append(texts_.writeFailed);
  if (error != 0) text.append(": ").append(std::strerror(error));
  return text;
}

std::string Messages::walkFailure(const char* path, const tickio::WalkResult& walk) const {
  using Shape = tickio::WalkResult::Shape;
  switch (walk.shape) {
    case Shape::kWellFormed:
      return "";
    case Shape::kTooShortForHeader:
      return line(texts_.tooShortForHeader, path,
                  expectedAndActual(bytes(tickfile::kHeaderSize), bytes(walk.size)));
    case Shape::kFewerRecordsThanCounted:
      return line(texts_.fewerRecordsThanCounted, path,
                  expectedAndActual(records(walk.counted), records(walk.present)));
    case Shape::kReadFailed:
      return shortRead(path, walk.size, walk.bytesRead, walk.readError);
  }
  return "";
}

int exitStatusOf(const tickio::WalkResult& walk) {
  using Shape = tickio::WalkResult::Shape;
  switch (walk.shape) {
    case Shape::kWellFormed:
      return kExitSuccess;
    case Shape::kTooShortForHeader:
    case Shape::kFewerRecordsThanCounted:
      return kExitMalformedFile;
    case Shape::kReadFailed:
      return kExitSystemError;
  }
  return kExitSystemError;
}

void printSizeLine(OutputBuffer& out, std::int64_t size, const ProgramTexts& texts) {
  std::string text(texts.fileSize);
  text.append("    : ");
  printCountLine(out, text, size);
}

DumpOutcome dumpText(tickio::TickInput& input, std::uint64_t size, const char* path,
                     const Messages& messages, OutputBuffer& out) {
  return messages.texts().encoding == Encoding::kUtf8
             ? dumpTextIn<kUtf8Texts>(input, size, path, messages, out)
             : dumpTextIn<kGbkTexts>(input, size, path, messages, out);
}

}  // namespace dump
