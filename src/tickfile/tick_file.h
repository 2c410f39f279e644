// Layout of a tick file: a fixed header carrying two counts, then an array of
// fixed-size trade records. Everything is decoded little-endian from bytes by
// offset, so the result does not depend on the host's byte order or alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace tickfile {

inline constexpr std::size_t kHeaderSize = 684;
inline constexpr std::size_t kTickTotalOffset = 40;
inline constexpr std::size_t kRecordCountOffset = 680;

inline constexpr std::size_t kRecordSize = 20;
inline constexpr std::size_t kRecordTimeOffset = 0;
inline constexpr std::size_t kRecordPriceOffset = 4;
inline constexpr std::size_t kRecordVolumeOffset = 8;

using Bytes = std::span<const unsigned char>;

// Callers guarantee that 4 bytes are readable at p.
inline std::uint32_t decodeFixed32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::int32_t decodeInt32(const unsigned char* p) {
  return static_cast<std::int32_t>(decodeFixed32(p));
}

inline float decodeFloat32(const unsigned char* p) {
  static_assert(sizeof(float) == 4, "tick prices are IEEE 754 single precision");
  const std::uint32_t bits = decodeFixed32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

struct TickFileHeader {
  std::int32_t tickTotal = 0;    // announced tick total; printed, never a bound
  std::int32_t recordCount = 0;  // records behind the header; 0 or below means none
};

struct TickRecord {
  std::int32_t time = 0;  // seconds since the Unix epoch
  float price = 0.0f;
  std::int32_t volume = 0;
};

// Byte offset of record n (from 0). 64-bit so that any int32 count stays exact.
inline constexpr std::uint64_t recordOffset(std::uint64_t n) {
  return kHeaderSize + kRecordSize * n;
}

// The header, or nothing when the file is too short to hold one.
inline std::optional<TickFileHeader> readHeader(Bytes file) {
  if (file.size() < kHeaderSize) return std::nullopt;
  TickFileHeader header;
  header.tickTotal = decodeInt32(file.data() + kTickTotalOffset);
  header.recordCount = decodeInt32(file.data() + kRecordCountOffset);
  return header;
}

// Whole records that fit behind the header, whatever the header announces.
inline std::uint64_t recordsPresent(std::uint64_t fileSize) {
  return fileSize < kHeaderSize ? 0 : (fileSize - kHeaderSize) / kRecordSize;
}

// One record's fields from its 20 bytes.
inline TickRecord decodeRecord(std::span<const unsigned char, kRecordSize> bytes) {
  unsigned char copy[kRecordSize];
  std::memcpy(copy, bytes.data(), kRecordSize);
  TickRecord record;
  record.time = decodeInt32(copy + kRecordTimeOffset);
  record.price = decodeFloat32(copy + kRecordPriceOffset);
  record.volume = decodeInt32(copy + kRecordVolumeOffset);
  return record;
}

// Record n (from 0), or nothing when it does not lie wholly inside the file.
inline std::optional<TickRecord> readRecord(Bytes file, std::uint64_t n) {
  constexpr std::uint64_t kLastPlaceable = (UINT64_MAX - kHeaderSize) / kRecordSize - 1;
  if (n > kLastPlaceable || recordOffset(n) + kRecordSize > file.size()) return std::nullopt;
  return decodeRecord(file.subspan(recordOffset(n)).first<kRecordSize>());
}

// Record i (from 0) of a run of whole records held without their header.
inline std::optional<TickRecord> readRecordInRun(Bytes records, std::uint64_t i) {
  if (i >= records.size() / kRecordSize) return std::nullopt;
  return decodeRecord(records.subspan(i * kRecordSize).first<kRecordSize>());
}

}  // namespace tickfile
