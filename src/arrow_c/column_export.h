// Columns held in memory we own, exported through the Arrow C Data Interface
// and C Stream Interface without a copy: every exported array points into the
// columns' own buffers and keeps them alive until its consumer releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_c/arrow_c_abi.h"

namespace arrowc {

// Keeps a column's memory alive; every exported array holds a copy, so the
// memory lives until the last consumer releases what it was given. Its deleter
// may run on any thread, with no lock held (a consumer releases where it
// likes), so it must not need one: own plain memory, not an interpreter's
// object.
using Keepalive = std::shared_ptr<const void>;

// kTimestampMicros: int64 microseconds since the epoch, an instant, shown in
// the column's `timezone` (an Olson name or a fixed offset such as "+08:00").
// kDate32: int32 days since the epoch.
enum class Type { kInt32, kInt64, kFloat32, kTimestampMicros, kUtf8, kDictionaryUtf8, kDate32 };

struct Column {
  std::string name;
  Type type = Type::kInt32;
  std::string timezone = "UTC";  // kTimestampMicros only
  bool nullable = false;
  std::int64_t length = 0;
  // Fixed width values; kUtf8: int32 offsets (length + 1); kDictionaryUtf8:
  // int32 indices. May be null only when length is 0.
  const void* values = nullptr;
  const char* characters = nullptr;  // kUtf8 only
  // kUtf8: the bytes at `characters`, which the last offset may not pass.
  // Unset, the last offset goes unchecked.
  std::optional<std::int64_t> charactersLength;
  const std::uint8_t* validity =
      nullptr;                 // LSB-first bitmap, 1 = valid; null when no value is null
  std::int64_t nullCount = 0;  // the bitmap's unset bits over length
  std::shared_ptr<const Column> dictionary;  // kDictionaryUtf8: its kUtf8 values
  Keepalive keepalive;                       // owns values, characters, validity
};

struct Table {
  std::vector<Column> columns;
  std::int64_t rows = 0;  // every column's length
};

// The schema of a record batch of the table: a struct ("+s") whose children
// are the columns. Throws std::invalid_argument for a column it cannot
// describe (an unknown type, a dictionary column without kUtf8 values, a name
// holding a NUL) and std::bad_alloc; on a throw *out is not written.
void exportSchema(const Table& table, ArrowSchema* out);

// A stream of the table's rows as record batches (struct arrays) of at most
// batchRows rows each; batches are slices of the same memory (each column's
// ArrowArray.offset), never copies; then the end of stream. A table of no
// rows gives one batch of length 0. Every batch of a dictionary column
// carries the whole dictionary. The stream holds the table; every batch holds
// only its columns' keepalives, so it outlives the stream and the table.
//
// The whole table is checked first, so that no consumer can be led to read
// outside the buffers: std::invalid_argument for a null table or out, batchRows
// below 1, a column whose length is not rows, a missing buffer, offsets that
// go backwards or past charactersLength, nullCount not the bitmap's count,
// nulls in a column that is not nullable, a dictionary index out of range;
// std::bad_alloc. On a throw *out is not written. The callbacks never throw:
// get_schema and get_next return 0, ENOMEM or EINVAL, with get_last_error's
// text (NULL before any error).
void exportStream(std::shared_ptr<const Table> table, ArrowArrayStream* out,
                  std::int64_t batchRows = std::int64_t{1} << 30);

}  // namespace arrowc
