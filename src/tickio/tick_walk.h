// One pass over a tick file's bytes, front to back: the header, then the
// records it counts, in batches. The formats that print a file share it; the
// bytes come from memory or are read from a file through one bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tickfile/tick_file.h"
#include "tickio/input_file.h"

namespace tickio {

// A tick file's bytes in order.
class TickInput {
 public:
  virtual ~TickInput() = default;
  // The next `size` bytes (size <= maxPiece()), fewer only where the input
  // ends or a read fails; valid until the next call.
  virtual tickfile::Bytes next(std::size_t size) = 0;
  virtual std::size_t maxPiece() const = 0;
  // The errno of a failed read, else 0.
  virtual int readError() const { return 0; }
  // The input's size now, counted from where it started, where one can be
  // had: a file being written may have grown since its size was taken.
  virtual std::optional<std::uint64_t> sizeNow() const { return std::nullopt; }
  // Passes over the next `size` bytes unread (seeking where it can); false
  // where fewer were there or a read failed.
  virtual bool skip(std::uint64_t size);
};

// Bytes already in memory, handed out as views of themselves.
class MemoryInput final : public TickInput {
 public:
  explicit MemoryInput(tickfile::Bytes bytes) : bytes_(bytes) {}
  tickfile::Bytes next(std::size_t size) override;
  std::size_t maxPiece() const override { return SIZE_MAX; }
  std::optional<std::uint64_t> sizeNow() const override { return bytes_.size(); }

 private:
  tickfile::Bytes bytes_;
  std::size_t at_ = 0;
};

// Bytes read from an open file into a buffer of the caller's.
class FileInput final : public TickInput {
 public:
  FileInput(InputFile& file, std::span<unsigned char> buffer) : file_(file), buffer_(buffer) {}
  tickfile::Bytes next(std::size_t size) override;
  std::size_t maxPiece() const override { return buffer_.size(); }
  // A failed read's errno once the bytes read before it are handed out.
  int readError() const override { return held_ > 0 ? 0 : file_.error(); }
  std::optional<std::uint64_t> sizeNow() const override;
  bool skip(std::uint64_t size) override;

  // The bytes the reader will ask for from here at most, where it knows: if
  // the buffer holds them all, the first read takes them all, so that a small
  // file is one read instead of one for its header and one for its records.
  // The pieces handed out are the same either way.
  void readAhead(std::uint64_t bytes) { ahead_ = bytes; }

 private:
  InputFile& file_;
  std::span<unsigned char> buffer_;
  std::uint64_t consumed_ = 0;  // bytes handed out or skipped
  std::uint64_t ahead_ = 0;     // bytes still to be asked for, where told
  std::size_t heldAt_ = 0;      // bytes read ahead, not yet handed out
  std::size_t held_ = 0;
};

// A buffer for FileInput: the header, or this many records, at a time.
inline constexpr std::size_t kBatchRecords = 32768;
inline constexpr std::size_t kReadBufferSize = kBatchRecords * tickfile::kRecordSize;

class RecordVisitor {
 public:
  virtual ~RecordVisitor() = default;
  virtual void header(const tickfile::TickFileHeader&) {}
  // At most this many records will follow: told after the header where the
  // size is known, so that room for them can be made at once.
  virtual void recordsAhead(std::uint64_t) {}
  // Whole records, the first of them record `first` (from 0) of the file.
  virtual void records(tickfile::Bytes records, std::uint64_t first) = 0;
  // True once nothing more is wanted (output has failed, say).
  virtual bool stopped() const { return false; }
};

struct WalkResult {
  enum class Shape {
    kWellFormed,
    kTooShortForHeader,
    kFewerRecordsThanCounted,
    kReadFailed,  // a read failed, or the file ended before the size it had
  };
  Shape shape = Shape::kWellFormed;
  std::uint64_t size = 0;  // the file's size, as known or as read to its end
  bool sizeKnown = false;  // known before the walk, not found by reading
  std::optional<tickfile::TickFileHeader> header;
  std::uint64_t counted = 0;  // records the header counts; 0 for a count of 0 or below
  std::uint64_t present = 0;  // whole records behind the header
  std::uint64_t first = 0;    // the first record (from 0) walked, for a walk from a later one
  std::uint64_t walked = 0;   // records handed to the visitor
  std::uint64_t bytesRead = 0;
  int readError = 0;  // errno, for kReadFailed
  // A digest of the bytes walked (the header and the records read), so that a
  // file changed since it was read can be told from one only touched: it
  // costs a multiply a word of bytes already in the cache, not a second read.
  // 0 where the walk was not asked for one (WalkStart::digest).
  std::uint64_t digest = 0;
};

// A 64-bit digest of a stream of bytes, fed in pieces of any size (the same
// bytes in other pieces give the same digest). Not a cryptographic hash: it
// tells a changed file from its earlier bytes, not from a forged one.
class ByteDigest {
 public:
  void add(tickfile::Bytes bytes);
  std::uint64_t value() const;

 private:
  void word(std::uint64_t word);
  // Four lanes, a word each in turn, so that the multiplies of one word need
  // not wait for those of the one before.
  std::uint64_t lanes_[4] = {0x6a09e667f3bcc908u, 0xbb67ae8584caa73bu, 0x3c6ef372fe94f82bu,
                             0xa54ff53a5f1d36f1u};
  std::uint64_t words_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t pending_ = 0;  // bytes not yet a whole word, low first
  unsigned pendingBytes_ = 0;
};

// Where a walk starts, and what an earlier look at the same file saw.
struct WalkStart {
  std::uint64_t firstRecord = 0;  // records before it are passed over unread
  // The header and size an earlier look took: the walk reads the file as it
  // was then (its header bytes are read again, for the digest, not decoded).
  std::optional<tickfile::TickFileHeader> header;
  // The bytes' digest (WalkResult::digest) is made only where it is wanted:
  // it is a tenth of a read of many files from the page cache.
  bool digest = false;
};

// Walks the file. With `knownSize` (a regular file, or bytes in memory) no
// byte past it is read; without one the input is read to its end, which gives
// the size. The header is read first and the size taken after it where the
// count is ahead of the size known: a writer that appends records and then
// counts them is never seen with a count ahead of its bytes. A file that
// grows after that look is read as it was at the look.
WalkResult walkTickFile(TickInput& input, std::optional<std::uint64_t> knownSize,
                        RecordVisitor& visitor, const WalkStart& start = {});

}  // namespace tickio
