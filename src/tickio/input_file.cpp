/*
 * Reads raw bytes through a descriptor, with small wrappers giving the Windows and POSIX calls one
 * shape. open() and useStandardInput() first let go of what was held, and the other methods then
 * share that descriptor and its single offset. So readAt() changes where the next read() begins
 * and what size examine() reports. A socket is held as a flag without a descriptor, and the
 * reading methods check it first.
 */
#include "tickio/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tickio {
namespace {

#ifdef _WIN32
using StatusBuffer = struct _stat64;
int statusOf(int descriptor, StatusBuffer* status) { return _fstat64(descriptor, status); }
int readSome(int descriptor, char* into, std::size_t size) {
  // _read takes an unsigned count and returns an int, so one request is capped at INT_MAX; the
  // loop in read() asks for the rest.
  return _read(descriptor, into, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}
int closeDescriptor(int descriptor) { return _close(descriptor); }
std::int64_t offsetOf(int descriptor) { return _lseeki64(descriptor, 0, SEEK_CUR); }
void seekEnd(int descriptor) { _lseeki64(descriptor, 0, SEEK_END); }
bool seekTo(int descriptor, std::int64_t offset, int whence) {
  return _lseeki64(descriptor, offset, whence) >= 0;
}
#else
using StatusBuffer = struct stat;
int statusOf(int descriptor, StatusBuffer* status) { return fstat(descriptor, status); }
ssize_t readSome(int descriptor, char* into, std::size_t size) {
  return ::read(descriptor, into, std::min<std::size_t>(size, SSIZE_MAX));
}
int closeDescriptor(int descriptor) { return ::close(descriptor); }
std::int64_t offsetOf(int descriptor) { return ::lseek(descriptor, 0, SEEK_CUR); }
void seekEnd(int descriptor) { ::lseek(descriptor, 0, SEEK_END); }
bool seekTo(int descriptor, std::int64_t offset, int whence) {
  return ::lseek(descriptor, static_cast<off_t>(offset), whence) >= 0;
}
#endif

}  // namespace

int InputFile::open(const char* path) {
  close();
#ifdef _WIN32
  const int descriptor = _open(path, _O_RDONLY | _O_BINARY);
#else
  // Non-blocking, so that opening a FIFO does not wait for a writer; regular
  // files read the same either way.
  const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0 && errno == ENXIO) {
    // A socket cannot be opened at all; it is still only something that is
    // not a regular file, as a FIFO or a device is.
    struct stat named {};
    if (::stat(path, &named) == 0 && S_ISSOCK(named.st_mode)) {
      // descriptor_ stays -1, so isOpen() is false even though open() returns 0.
      socket_ = true;
      return 0;
    }
    // The stat() call may have overwritten errno, which is returned below.
    errno = ENXIO;
  }
#endif
  if (descriptor < 0) return errno;
  descriptor_ = descriptor;
  owned_ = true;
  atStart_ = true;
  error_ = 0;
  return 0;
}

void InputFile::useStandardInput() {
  close();
#ifdef _WIN32
  _setmode(0, _O_BINARY);
#endif
  descriptor_ = 0;
  // close() has left atStart_ false, so examine() asks for the real offset.
  owned_ = false;
  error_ = 0;
}

int InputFile::examine(FileStatus& status) const {
  if (socket_) {
    status = FileStatus{};
    return 0;
  }
  StatusBuffer buffer{};
  if (statusOf(descriptor_, &buffer) != 0) return errno;
  status.regular = (buffer.st_mode & S_IFMT) == S_IFREG;
  status.size = buffer.st_size > 0 ? static_cast<std::uint64_t>(buffer.st_size) : 0;
  if (status.regular) {
    const std::int64_t offset = atStart_ ? 0 : offsetOf(descriptor_);
    if (offset < 0) return errno;
    const auto at = static_cast<std::uint64_t>(offset);
    // A 100-byte file standing at offset 16 reports 84. An offset at or past the end gives 0
    // instead of wrapping.
    status.size = at < status.size ? status.size - at : 0;
  }
  return 0;
}

std::size_t InputFile::read(void* into, std::size_t size) {
  if (socket_) return 0;
  atStart_ = false;
  auto* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  // One system call may deliver less than asked, as a pipe does, so reading goes on until the
  // buffer is full or the input ends. An interrupted call is retried, and bytes read before a
  // failure are still counted.
  while (done < size) {
    const auto got = readSome(descriptor_, bytes + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error_ = errno;
      break;
    }
  }
  return done;
}

void InputFile::skipToEnd() {
  StatusBuffer buffer{};
  // Anything but a regular file is left untouched.
  if (descriptor_ >= 0 && statusOf(descriptor_, &buffer) == 0 &&
      (buffer.st_mode & S_IFMT) == S_IFREG) {
    seekEnd(descriptor_);
    atStart_ = false;
  }
}

bool InputFile::seekForward(std::uint64_t size) {
  StatusBuffer buffer{};
  // The limit keeps the cast below from turning negative and moving backwards. A seek past the end
  // succeeds, so true does not prove that the skipped bytes exist.
  if (socket_ || descriptor_ < 0 || size > static_cast<std::uint64_t>(INT64_MAX) ||
      statusOf(descriptor_, &buffer) != 0 || (buffer.st_mode & S_IFMT) != S_IFREG) {
    return false;
  }
  atStart_ = false;
  return seekTo(descriptor_, static_cast<std::int64_t>(size), SEEK_CUR);
}

std::size_t InputFile::readAt(std::uint64_t offset, void* into, std::size_t size) {
  atStart_ = false;
  if (socket_ || offset > static_cast<std::uint64_t>(INT64_MAX) ||
      !seekTo(descriptor_, static_cast<std::int64_t>(offset), SEEK_SET)) {
    error_ = socket_ ? 0 : errno;
    return 0;
  }
  // read() sets error_ only on failure, so an earlier error is cleared first.
  error_ = 0;
  return read(into, size);
}

void InputFile::close() {
  // A repeated call finds -1 and closes nothing, so the destructor may follow an explicit close().
  // error_ is kept and can still be asked for afterwards.
  if (owned_ && descriptor_ >= 0) closeDescriptor(descriptor_);
  descriptor_ = -1;
  owned_ = false;
  socket_ = false;
  atStart_ = false;
}

}  // namespace tickio
