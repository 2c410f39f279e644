// tickcat --follow: one file printed as a writer appends to it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "dump/text_dump.h"
#include "texts/messages.h"
#include "tickcat/csv_rows.h"
#include "tickcat/tickcat_run.h"
#include "tickio/file_follow.h"
#include "tickio/tick_walk.h"

namespace tickcat {
namespace {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void stopFollowing(int signal) { stopSignal = signal; }

// SIGINT and SIGTERM end the run between looks; a closed output is a failed
// write, said in one line, not a SIGPIPE.
void catchSignals() {
#ifdef _WIN32
  std::signal(SIGINT, stopFollowing);
  std::signal(SIGTERM, stopFollowing);
#else
  struct sigaction action {};
  action.sa_handler = stopFollowing;
  sigemptyset(&action.sa_mask);
  // Writes go on where the signal came; poll and nanosleep, never restarted,
  // end the wait at once.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// The text format of each file followed: its size line where its header is
// first read, then what the dump prints of the header and the records.
class FollowedText final : public tickio::RecordVisitor {
 public:
  FollowedText(const tickio::FollowedFile& followed, dump::OutputBuffer& out,
               const dump::Messages& messages)
      : followed_(followed),
        out_(out),
        messages_(messages),
        lines_(dump::textRecords(out, messages)) {}
  void header(const tickfile::TickFileHeader& header) override {
    dump::printSizeLine(out_, static_cast<std::int64_t>(followed_.size()), messages_.texts());
    lines_->header(header);
  }
  void records(tickfile::Bytes records, std::uint64_t first) override {
    lines_->records(records, first);
  }
  bool stopped() const override { return out_.failed(); }

 private:
  const tickio::FollowedFile& followed_;
  dump::OutputBuffer& out_;
  const dump::Messages& messages_;
  std::unique_ptr<tickio::RecordVisitor> lines_;
};

// Milliseconds between looks where no change is heard of, or none can be.
constexpr int kLookInterval = 100;

}  // namespace

int followTickFile(const Options& options, dump::OutputBuffer& out, std::FILE* errors) {
  const dump::Messages messages(
      "tickcat", options.encoding == dump::Encoding::kUtf8 ? dump::kUtf8Texts : dump::kGbkTexts);
  const std::string& path = options.files.front();
  if (std::string misfit = layoutMismatch(path, options.pathRule, options.encoding);
      !misfit.empty()) {
    std::fprintf(errors, "%s\n", misfit.c_str());
    return dump::kExitSystemError;
  }
  std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
      static_cast<unsigned char*>(std::malloc(tickio::kReadBufferSize)), &std::free);
  if (!out.ready() || !buffer) {
    messages.printCannotAllocate(errors, path.c_str(), out.capacity() + tickio::kReadBufferSize);
    return dump::kExitSystemError;
  }
  catchSignals();
  tickio::FollowedFile followed(path);
  tickio::ChangeWait changes(path, kLookInterval);
  std::unique_ptr<tickio::RecordVisitor> visitor;
  if (options.format == Format::kCsv) {
    out.write(kRecordHeader);
    visitor = std::make_unique<CsvRows>(path, out, *options.zone);
  } else {
    visitor = std::make_unique<FollowedText>(followed, out, messages);
  }
  const std::span<unsigned char> readBuffer(buffer.get(), tickio::kReadBufferSize);
  const auto say = [&](const std::string& message) {
    out.flush();
    std::fprintf(errors, "%s\n", message.c_str());
    std::fflush(errors);
  };
  bool toldMissing = false;
  for (;;) {
    const tickio::FollowedFile::Look look = followed.look(*visitor, readBuffer);
    using Change = tickio::FollowedFile::Change;
    if (look.change == Change::kTruncated) {
      say(messages.line(messages.texts().fileTruncated, path.c_str(), ""));
    } else if (look.change == Change::kReplaced) {
      say(messages.line(messages.texts().fileReplaced, path.c_str(), ""));
    }
    if (look.notRegular) {
      say(messages.notRegularFile(path.c_str()));
      out.close();
      return dump::kExitSystemError;
    }
    if (look.error != 0) {
      say(messages.cannotRead(path.c_str(), look.error));
      out.close();
      return dump::kExitSystemError;
    }
    // Said once: a name not there yet is waited for, as tail -F does.
    if (look.waiting && look.change == Change::kNone && !toldMissing && !followed.header()) {
      say(messages.cannotOpen(path.c_str(), ENOENT));
      toldMissing = true;
    }
    if (!out.flush() || out.failed()) break;
    if (stopSignal != 0) {
      out.close();
      return 128 + stopSignal;
    }
    // A reader of the output that has gone is a failed write, said now
    // rather than at the next record, which may be long in coming.
    if (!changes.wait(-1, &stopSignal, 1)) {
      std::fprintf(errors, "%s\n", messages.writeFailed(EPIPE).c_str());
      return dump::kExitSystemError;
    }
    if (stopSignal != 0) {
      out.close();
      return 128 + stopSignal;
    }
  }
  out.close();
  std::fprintf(errors, "%s\n", messages.writeFailed(out.failureErrno()).c_str());
  return dump::kExitSystemError;
}

}  // namespace tickcat
