#include "tickio/tick_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tickio {

tickfile::Bytes MemoryInput::next(std::size_t size) {
  const std::size_t take = std::min(size, bytes_.size() - at_);
  const tickfile::Bytes piece = bytes_.subspan(at_, take);
  at_ += take;
  return piece;
}

tickfile::Bytes FileInput::next(std::size_t size) {
  const std::size_t take = std::min(size, buffer_.size());
  if (held_ == 0) {
    // All that will be asked for in one read, where the buffer holds it.
    const std::size_t want =
        ahead_ > take && ahead_ <= buffer_.size() ? static_cast<std::size_t>(ahead_) : take;
    heldAt_ = 0;
    held_ = file_.read(buffer_.data(), want);
  } else if (held_ < take && file_.error() == 0) {
    std::memmove(buffer_.data(), buffer_.data() + heldAt_, held_);
    heldAt_ = 0;
    held_ += file_.read(buffer_.data() + held_, take - held_);
  }
  const std::size_t got = std::min(take, held_);
  const tickfile::Bytes piece{buffer_.data() + heldAt_, got};
  heldAt_ += got;
  held_ -= got;
  consumed_ += got;
  ahead_ -= std::min<std::uint64_t>(ahead_, got);
  return piece;
}

std::optional<std::uint64_t> FileInput::sizeNow() const {
  FileStatus status;
  if (file_.examine(status) != 0 || !status.knownSize()) return std::nullopt;
  return consumed_ + held_ + status.size;
}

bool FileInput::skip(std::uint64_t size) {
  if (size <= held_) {
    heldAt_ += static_cast<std::size_t>(size);
    held_ -= static_cast<std::size_t>(size);
    consumed_ += size;
    ahead_ -= std::min(ahead_, size);
    return true;
  }
  // What was read ahead is passed over first; the rest from the file.
  const std::uint64_t rest = size - held_;
  if (held_ > 0) {
    consumed_ += held_;
    ahead_ -= std::min<std::uint64_t>(ahead_, held_);
    held_ = 0;
    if (file_.error() != 0) return false;
  }
  if (file_.seekForward(rest)) {
    consumed_ += rest;
    ahead_ -= std::min(ahead_, rest);
    return true;
  }
  return TickInput::skip(rest);
}

bool TickInput::skip(std::uint64_t size) {
  const std::size_t piece = std::min<std::size_t>(maxPiece(), kReadBufferSize);
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece));
    const std::size_t got = next(want).size();
    size -= got;
    if (got < want) return false;
  }
  return readError() == 0;
}

namespace {

std::uint64_t mixed(std::uint64_t state, std::uint64_t word) {
  // The word spread over the state by an odd multiplier, then the state
  // turned and spread again, so that a changed bit reaches every bit.
  state ^= word * 0x9e3779b97f4a7c15u;
  return ((state << 29) | (state >> 35)) * 0xbf58476d1ce4e5b9u;
}

// Eight bytes as a little-endian word: one load where the machine is
// little-endian (the compiler does not merge the shifts of byte loads).
std::uint64_t wordAt(const unsigned char* at) {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, sizeof value);
  } else {
    for (unsigned i = 0; i < 8; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  }
  return value;
}

}  // namespace

void ByteDigest::word(std::uint64_t word) {
  std::uint64_t& lane = lanes_[words_++ & 3];
  lane = mixed(lane, word);
}

void ByteDigest::add(tickfile::Bytes bytes) {
  length_ += bytes.size();
  std::size_t at = 0;
  while (at < bytes.size() && pendingBytes_ != 0) {
    pending_ |= std::uint64_t{bytes[at++]} << (8 * pendingBytes_);
    if (++pendingBytes_ == 8) {
      word(pending_);
      pending_ = 0;
      pendingBytes_ = 0;
    }
  }
  // Four words at a time, a lane each, while the lanes are in step.
  while (at + 8 <= bytes.size() && (words_ & 3) != 0) {
    word(wordAt(bytes.data() + at));
    at += 8;
  }
  // The lanes in locals: stores to the member array could alias the bytes
  // (unsigned char aliases anything), which kept them in memory each word.
  std::uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  const unsigned char* const data = bytes.data();
  for (; at + 32 <= bytes.size(); at += 32) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      lanes[lane] = mixed(lanes[lane], wordAt(data + at + 8 * lane));
    }
    words_ += 4;
  }
  for (unsigned lane = 0; lane < 4; ++lane) lanes_[lane] = lanes[lane];
  for (; at + 8 <= bytes.size(); at += 8) word(wordAt(bytes.data() + at));
  for (; at < bytes.size(); ++at) {
    pending_ |= std::uint64_t{bytes[at]} << (8 * pendingBytes_++);
  }
}

std::uint64_t ByteDigest::value() const {
  ByteDigest last = *this;
  // The bytes short of a word, and the length: "ab" and "ab\0" differ.
  std::uint64_t state = mixed(last.lanes_[0], last.pending_ ^ (std::uint64_t{pendingBytes_} << 61));
  for (unsigned lane = 1; lane < 4; ++lane) state = mixed(state, last.lanes_[lane]);
  state = mixed(state, length_);
  state = (state ^ (state >> 31)) * 0x94d049bb133111ebu;
  return state ^ (state >> 29);
}

namespace {

using Shape = WalkResult::Shape;

// Reads what is left, for the size of an input that gives none beforehand.
void readToEnd(TickInput& input, WalkResult& result) {
  const std::size_t piece = std::min<std::size_t>(input.maxPiece(), kReadBufferSize);
  for (;;) {
    const std::size_t got = input.next(piece).size();
    result.bytesRead += got;
    if (got < piece) return;
  }
}

}  // namespace

WalkResult walkTickFile(TickInput& input, std::optional<std::uint64_t> knownSize,
                        RecordVisitor& visitor, const WalkStart& start) {
  WalkResult result;
  ByteDigest digest;
  result.sizeKnown = knownSize.has_value();
  const auto failed = [&] {
    result.shape = Shape::kReadFailed;
    result.readError = input.readError();
    result.size = knownSize ? *knownSize : result.bytesRead;
    return result;
  };
  // The size and shape, once the records wanted have been read.
  const auto shaped = [&](bool hasHeader) {
    if (!knownSize) {
      readToEnd(input, result);
      if (input.readError() != 0) return failed();
    }
    result.size = knownSize ? *knownSize : result.bytesRead;
    if (!hasHeader) {
      result.shape = Shape::kTooShortForHeader;
    } else {
      result.present = tickfile::recordsPresent(result.size);
      result.shape =
          result.counted > result.present ? Shape::kFewerRecordsThanCounted : Shape::kWellFormed;
    }
    return result;
  };

  if (knownSize && *knownSize < tickfile::kHeaderSize) return shaped(false);
  const tickfile::Bytes head = input.next(tickfile::kHeaderSize);
  result.bytesRead = head.size();
  if (input.readError() != 0) return failed();
  if (head.size() < tickfile::kHeaderSize) return knownSize ? failed() : shaped(false);
  if (start.digest) digest.add(head);
  result.header = start.header ? start.header : tickfile::readHeader(head);
  visitor.header(*result.header);
  result.counted =
      result.header->recordCount > 0 ? static_cast<std::uint64_t>(result.header->recordCount) : 0;
  // A count ahead of the size taken before the header may have been written
  // since, after its records: the size is taken again, now that the count is
  // read. An earlier look's header comes with its size, which stands.
  if (knownSize && !start.header && result.counted > tickfile::recordsPresent(*knownSize)) {
    if (const auto now = input.sizeNow(); now && *now > *knownSize) knownSize = now;
  }

  // With a known size only the counted records that it holds are read;
  // without one, records are read up to the count or the end of the input.
  const std::uint64_t wanted =
      knownSize ? std::min(result.counted, tickfile::recordsPresent(*knownSize)) : result.counted;
  // A later first record is for inputs of a known size, which hold it.
  result.first = knownSize ? std::min(start.firstRecord, wanted) : 0;
  if (knownSize) visitor.recordsAhead(wanted - result.first);
  const std::uint64_t batch =
      std::min<std::uint64_t>(kBatchRecords, input.maxPiece() / tickfile::kRecordSize);
  // Records before the first wanted are passed over, not read.
  if (result.first > 0) {
    if (!input.skip(result.first * tickfile::kRecordSize)) return failed();
    result.bytesRead += result.first * tickfile::kRecordSize;
  }
  std::uint64_t at = result.first;
  while (at < wanted && !visitor.stopped()) {
    const auto size =
        static_cast<std::size_t>(std::min(wanted - at, batch) * tickfile::kRecordSize);
    const tickfile::Bytes piece = input.next(size);
    result.bytesRead += piece.size();
    const std::size_t whole = piece.size() / tickfile::kRecordSize;
    if (start.digest) digest.add(piece);
    if (whole > 0) visitor.records(piece.first(whole * tickfile::kRecordSize), at);
    at += whole;
    result.walked += whole;
    if (piece.size() < size) break;
  }
  if (start.digest) result.digest = digest.value();
  if (input.readError() != 0) return failed();
  if (visitor.stopped()) {
    result.size = knownSize ? *knownSize : result.bytesRead;
    return result;
  }
  // A regular file that ends before its size has shrunk since it was examined.
  if (knownSize && at < wanted) return failed();
  return shaped(true);
}

}  // namespace tickio
