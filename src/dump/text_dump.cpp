#include "dump/text_dump.h"

#include <algorithm>

#include "dump/tick_record_line.h"
#include "texts/number_text.h"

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
  return {exitStatusOf(walk), messages.walkFailure(path, walk),
          messages.recordsPastCount(path, walk)};
}

}  // namespace

void printSizeLine(OutputBuffer& out, std::int64_t size, const ProgramTexts& texts) {
  std::string text(texts.fileSize);
  text.append("    : ");
  printCountLine(out, text, size);
}

std::unique_ptr<tickio::RecordVisitor> textRecords(OutputBuffer& out, const Messages& messages) {
  if (messages.texts().encoding == Encoding::kUtf8) {
    return std::make_unique<TextRecords<kUtf8Texts>>(out);
  }
  return std::make_unique<TextRecords<kGbkTexts>>(out);
}

DumpOutcome dumpText(tickio::TickInput& input, std::uint64_t size, const char* path,
                     const Messages& messages, OutputBuffer& out) {
  return messages.texts().encoding == Encoding::kUtf8
             ? dumpTextIn<kUtf8Texts>(input, size, path, messages, out)
             : dumpTextIn<kGbkTexts>(input, size, path, messages, out);
}

}  // namespace dump
