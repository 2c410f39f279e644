// A file opened for reading as raw bytes, examined through the open file
// itself, and read in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tickio {

struct FileStatus {
  bool regular = false;    // a plain file, not a directory, device, FIFO or socket
  std::uint64_t size = 0;  // in bytes from where the file stands; meaningful for a regular file

  // The size to read to, where one is known beforehand: a regular file's,
  // unless it reports none left. Files under /proc report 0 whatever they
  // hold, so such a file is read to its end, as a pipe is; an empty file
  // reads the same either way.
  std::optional<std::uint64_t> knownSize() const {
    return regular && size > 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
  }
};

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` without waiting: a FIFO or a device at the path opens at once,
  // and a socket, which cannot be opened, is taken as opened; examine() then
  // says it is not a regular file. 0, or the errno.
  int open(const char* path);

  // Standard input, in binary mode on Windows too. It stays open after close().
  void useStandardInput();

  bool isOpen() const { return descriptor_ >= 0; }

  // The status of the file that was opened, which is the one read, even when
  // the path has been renamed over since. The size is what is left from the
  // current offset: standard input may stand part way into a file, and is read
  // from there. 0, or the errno.
  int examine(FileStatus& status) const;

  // Reads until `size` bytes are in, the input ends or a read fails; returns
  // the count. A failure leaves its errno in error(), else error() is 0.
  std::size_t read(void* into, std::size_t size);
  int error() const { return error_; }

  // Moves a regular file to its end, as if read through: bytes a reader left
  // unread are not there for the next reader of the same descriptor.
  void skipToEnd();

  // Moves a regular file `size` bytes on without reading them; false for a
  // file that cannot seek (then nothing has moved).
  bool seekForward(std::uint64_t size);

  // Reads up to `size` bytes from `offset` of a regular file, wherever the
  // file stands (and it is left elsewhere); the count, as read() gives it.
  std::size_t readAt(std::uint64_t offset, void* into, std::size_t size);

  void close();

 private:
  int descriptor_ = -1;
  bool owned_ = false;
  bool socket_ = false;  // a socket at the path: nothing to read
  // Opened here and not moved since: at its start, with no need to ask.
  bool atStart_ = false;
  int error_ = 0;
};

}  // namespace tickio
