#include "tickio/file_follow.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace tickio {
namespace {

#ifdef _WIN32
using PathStatus = struct _stat64;
int statusOfPath(const char* path, PathStatus* status) { return _stat64(path, status); }
#else
using PathStatus = struct stat;
int statusOfPath(const char* path, PathStatus* status) { return ::stat(path, status); }
#endif

}  // namespace

void FollowedFile::restart() {
  taken_ = 0;
  headerSeen_ = false;
  header_.reset();
  size_ = 0;
}

bool FollowedFile::openPath(Look& look) {
  file_.close();
  if (const int error = file_.open(path_.c_str()); error != 0) {
    if (error != ENOENT && error != ENOTDIR) look.error = error;
    look.waiting = true;
    return false;
  }
  FileStatus status;
  if (const int error = file_.examine(status); error != 0) {
    look.error = error;
    file_.close();
    return false;
  }
  if (!status.regular) {
    look.notRegular = true;
    file_.close();
    return false;
  }
  identity_ = {};
  PathStatus named{};
  if (statusOfPath(path_.c_str(), &named) == 0 && named.st_ino != 0) {
    identity_ = {static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino),
                 true};
  }
  return true;
}

void FollowedFile::readNew(RecordVisitor& visitor, std::span<unsigned char> buffer, Look& look) {
  unsigned char head[tickfile::kHeaderSize];
  const std::size_t got = file_.readAt(0, head, sizeof head);
  if (file_.error() != 0) {
    look.error = file_.error();
    return;
  }
  if (got < sizeof head) {
    // Shorter than a header: a file being made, or one cut back to nothing.
    if (headerSeen_) {
      restart();
      look.change = Change::kTruncated;
    }
    look.waiting = true;
    return;
  }
  const tickfile::TickFileHeader header = *tickfile::readHeader({head, sizeof head});
  // The size after the count: every record it counts was written before it.
  FileStatus status;
  if (const int error = file_.examine(status); error != 0) {
    look.error = error;
    return;
  }
  // examine() counts from where the file stands: after the header just read.
  const std::uint64_t size = status.size + sizeof head;
  const std::uint64_t counted =
      header.recordCount > 0 ? static_cast<std::uint64_t>(header.recordCount) : 0;
  const std::uint64_t ready = std::min(counted, tickfile::recordsPresent(size));
  bool rewritten = ready < taken_;
  if (!rewritten && taken_ > 0) {
    // The same last record, or the file was written again from its start.
    unsigned char last[tickfile::kRecordSize];
    const std::size_t read = file_.readAt(tickfile::recordOffset(taken_ - 1), last, sizeof last);
    rewritten = read < sizeof last || std::memcmp(last, lastRecord_, sizeof last) != 0;
  }
  if (rewritten) {
    restart();
    look.change = Change::kTruncated;
  }
  header_ = header;
  size_ = size;
  if (!headerSeen_) {
    headerSeen_ = true;
    visitor.header(header);
  }
  const std::size_t batch = std::max<std::size_t>(buffer.size() / tickfile::kRecordSize, 1);
  unsigned char one[tickfile::kRecordSize];
  const std::span<unsigned char> into =
      buffer.size() >= tickfile::kRecordSize ? buffer : std::span<unsigned char>(one);
  while (taken_ < ready && !visitor.stopped()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ready - taken_, batch));
    const std::size_t bytes =
        file_.readAt(tickfile::recordOffset(taken_), into.data(), want * tickfile::kRecordSize);
    const std::size_t whole = bytes / tickfile::kRecordSize;
    if (whole == 0) {
      if (file_.error() != 0) look.error = file_.error();
      return;  // cut back meanwhile: the next look sees it
    }
    visitor.records(tickfile::Bytes(into.data(), whole * tickfile::kRecordSize), taken_);
    std::memcpy(lastRecord_, into.data() + (whole - 1) * tickfile::kRecordSize,
                tickfile::kRecordSize);
    taken_ += whole;
    look.records += whole;
    if (whole < want) return;
  }
}

FollowedFile::Look FollowedFile::look(RecordVisitor& visitor, std::span<unsigned char> buffer,
                                      bool reopen) {
  Look look;
  if (file_.isOpen()) {
    PathStatus named{};
    const bool there = statusOfPath(path_.c_str(), &named) == 0;
    const bool other = there && identity_.known &&
                       (static_cast<std::uint64_t>(named.st_dev) != identity_.device ||
                        static_cast<std::uint64_t>(named.st_ino) != identity_.inode);
    if (there && !other && identity_.known) {
      readNew(visitor, buffer, look);
      return look;
    }
    // The name has moved on (or, with no identity to tell, may have): what
    // the open file counted before it went is handed over first.
    if (identity_.known) {
      readNew(visitor, buffer, look);
      if (visitor.stopped()) return look;
      const Change change = there ? Change::kReplaced : Change::kGone;
      if (!reopen) {
        look.change = change;
        file_.close();
        return look;
      }
      restart();
      if (!there) {
        file_.close();
        gone_ = true;
        look.change = change;
        look.waiting = true;
        return look;
      }
      if (!openPath(look)) return look;
      readNew(visitor, buffer, look);  // counts on from the old file's records
      look.change = change;
      return look;
    }
  }
  // Not open yet, or no identity to tell a replaced file by: the name is
  // opened at every look, and a file written anew shows as truncated.
  const bool wasOpen = file_.isOpen();
  if (!openPath(look)) {
    if (wasOpen && look.waiting) {
      restart();
      gone_ = true;
      look.change = Change::kGone;
    }
    return look;
  }
  readNew(visitor, buffer, look);
  if (gone_ && look.change == Change::kNone) look.change = Change::kReplaced;
  gone_ = false;
  return look;
}

#if defined(__linux__)

ChangeWait::ChangeWait(const std::string& path, int intervalMs) : intervalMs_(intervalMs) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  descriptor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor_ < 0) return;
  // The folder, not the file: a file made, renamed over or removed under the
  // name is heard of as well as one written.
  constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(descriptor_, folder.c_str(), kEvents) < 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

ChangeWait::~ChangeWait() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool ChangeWait::wait(int timeoutMs, const volatile std::sig_atomic_t* stop, int output) {
  const int wait = timeoutMs < 0 ? intervalMs_ : std::min(timeoutMs, intervalMs_);
  if (stop != nullptr && *stop) return true;
  // poll() ends early on a signal, as nanosleep would; an output that is
  // not a pipe never reports an error, so it only waits with the rest.
  pollfd watched[2] = {{descriptor_, POLLIN, 0}, {output, 0, 0}};
  const int ready = poll(watched, 2, wait);
  if (ready > 0 && (watched[1].revents & (POLLERR | POLLHUP)) != 0) return false;
  if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
    // The events themselves say nothing the next look does not: drained.
    alignas(inotify_event) char events[4096];
    while (::read(descriptor_, events, sizeof events) > 0) {
    }
  }
  return true;
}

#else

ChangeWait::ChangeWait(const std::string&, int intervalMs) : intervalMs_(intervalMs) {}
ChangeWait::~ChangeWait() = default;

bool ChangeWait::wait(int timeoutMs, const volatile std::sig_atomic_t* stop, int) {
  // In short steps, so that a stop (a console's Ctrl-C) is seen soon.
  int left = timeoutMs < 0 ? intervalMs_ : std::min(timeoutMs, intervalMs_);
  while (left > 0 && (stop == nullptr || !*stop)) {
    const int step = std::min(left, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    left -= step;
  }
  return true;
}

#endif

}  // namespace tickio
