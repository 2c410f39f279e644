// A tick file followed while a writer appends to it: each look hands over
// the records counted since the one before, once and in order, and notices a
// file truncated, rewritten or replaced under the same name, as `tail -F`
// does. A writer appends records first and counts them after, so a count is
// taken at its word only as far as the bytes behind it go: a torn last record
// waits for its bytes.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tickfile/tick_file.h"
#include "tickio/input_file.h"
#include "tickio/tick_walk.h"

namespace tickio {

class FollowedFile {
 public:
  explicit FollowedFile(std::string path) : path_(std::move(path)) {}

  enum class Change {
    kNone,
    kTruncated,  // the same file holds fewer records, or others: read again from its start
    kReplaced,   // another file under the name: read from its start
    kGone,       // the name names no file now; its last records were handed over (a
                 // file under it later is kReplaced)
  };

  struct Look {
    Change change = Change::kNone;
    std::uint64_t records = 0;  // handed over at this look
    bool waiting = false;       // no file yet, or one shorter than its header
    bool notRegular = false;    // a directory, FIFO or device: never followed
    int error = 0;              // errno of a failed open or read, other than no file
  };

  // One look. Records go to `visitor` in batches that fit `buffer` (whole
  // records); visitor.header() is told each file's header when it is first
  // read, and again after it was truncated. With `reopen` false a replaced
  // or vanished file is not followed further: the look says so and hands
  // over nothing of a new one.
  Look look(RecordVisitor& visitor, std::span<unsigned char> buffer, bool reopen = true);

  // Records handed over of the file now followed.
  std::uint64_t taken() const { return taken_; }
  // Its header and size at the last look that read them.
  const std::optional<tickfile::TickFileHeader>& header() const { return header_; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  struct Identity {
    std::uint64_t device = 0, inode = 0;
    bool known = false;  // the system gives files an identity (not Windows)
  };
  // The records of the open file counted since the last look.
  void readNew(RecordVisitor& visitor, std::span<unsigned char> buffer, Look& look);
  // Opens the name; false where there is no file, or it cannot be followed.
  bool openPath(Look& look);
  void restart();

  std::string path_;
  InputFile file_;
  Identity identity_;
  std::uint64_t taken_ = 0;
  bool headerSeen_ = false;
  bool gone_ = false;  // the name named no file at a look: the next one there is another
  std::optional<tickfile::TickFileHeader> header_;
  std::uint64_t size_ = 0;
  unsigned char lastRecord_[tickfile::kRecordSize] = {};  // the last handed over
};

// Waits for a change to a file: on Linux for inotify's word on its folder
// (and at least every `interval` milliseconds, for file systems that give
// none), elsewhere for `interval` milliseconds.
class ChangeWait {
 public:
  ChangeWait(const std::string& path, int intervalMs);
  ~ChangeWait();
  ChangeWait(const ChangeWait&) = delete;
  ChangeWait& operator=(const ChangeWait&) = delete;

  // Returns at a change, at `timeoutMs` (never, if negative) or the
  // interval, whichever comes first, or early on a signal or when `*stop`
  // is set. With `output`, a descriptor written to (on Linux): returns false
  // at once when its reader has gone (a pipe closed), else true.
  bool wait(int timeoutMs, const volatile std::sig_atomic_t* stop = nullptr, int output = -1);
  bool notified() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
  int intervalMs_;
};

}  // namespace tickio
