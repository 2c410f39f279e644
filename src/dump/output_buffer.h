// Output collected in one bounded buffer and handed to a sink in large blocks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace dump {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False when the bytes could not all be written.
  virtual bool write(const char* data, std::size_t size) = 0;
};

// Writes to a C stream; on Windows a text-mode stdout turns "\n" into CR LF.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(std::FILE* stream) : stream_(stream) {}
  // Flushes the stream too, so that a failure shows up here and not later.
  bool write(const char* data, std::size_t size) override;

 private:
  std::FILE* stream_;
};

class StringSink final : public ByteSink {
 public:
  bool write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return true;
  }
  std::string bytes;
};

class OutputBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 21;

  explicit OutputBuffer(ByteSink& sink, std::size_t capacity = kDefaultCapacity);

  // Room for at least `size` bytes (size <= capacity), flushing first if need be.
  // Fill it, then pass the end of what was written to commit().
  char* reserve(std::size_t size) {
    if (capacity_ - used_ < size) flush();
    return data_.get() + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - data_.get()); }

  // Hands everything buffered to the sink. False once any write has failed;
  // after a failure further output is dropped.
  bool flush();
  bool failed() const { return failed_; }
  int failureErrno() const { return failureErrno_; }  // errno seen at the failure

 private:
  ByteSink& sink_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
  int failureErrno_ = 0;
};

}  // namespace dump
