/*
 * Checks a table's columns, then describes them in Arrow C structs that point at the columns' own
 * memory. exportSchema checks only what a schema needs. exportStream checks the data as well, then
 * fills a stream whose callbacks build a schema or the next slice of rows on request. Each
 * exported schema or array keeps a heap node in private_data that owns what the struct points to,
 * and its release callback deletes that node. Progress through the rows lives in one StreamState,
 * which the callbacks read and change without a lock.
 */
#include "arrow_c/column_export.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace arrowc {
namespace {

// Stands in for a null buffer of a zero-length array: some consumers refuse
// null data buffers, and as offsets it reads as the single offset 0.
alignas(64) constexpr std::int64_t kEmptyBuffer[1] = {0};

// Used for values and characters but not for validity, where a null pointer has a meaning of its
// own: no bitmap, no nulls.
const void* orEmpty(const void* buffer) { return buffer != nullptr ? buffer : kEmptyBuffer; }

// The column's Arrow format string; empty for a type it cannot describe.
std::string formatOf(const Column& column) {
  switch (column.type) {
    case Type::kInt32:
    case Type::kDictionaryUtf8:  // the index type; the values are the dictionary's
      return "i";
    case Type::kInt64:
      return "l";
    case Type::kFloat32:
      return "f";
    case Type::kTimestampMicros:
      return "tsu:" + column.timezone;
    case Type::kUtf8:
      return "u";
    case Type::kDate32:
      return "tdD";
  }
  return "";
}

// memcpy lets the buffer have any alignment. Index 3 reads bytes 12 to 15.
std::int32_t int32At(const void* values, std::int64_t index) {
  std::int32_t value;
  std::memcpy(&value, static_cast<const unsigned char*>(values) + index * 4, sizeof value);
  return value;
}

// Without a bitmap every row is valid. Row 10 is bit 2 of byte 1.
bool isValid(const std::uint8_t* validity, std::int64_t index) {
  return validity == nullptr || ((validity[index / 8] >> (index % 8)) & 1) != 0;
}

// The unset bits of an LSB-first bitmap in [begin, begin + count).
std::int64_t countNulls(const std::uint8_t* validity, std::int64_t begin, std::int64_t count) {
  // The count runs in four stages: single bits up to a byte boundary, 64-bit words, whole bytes,
  // then the bits left over. For begin 5 and count 80, that is bits 5 to 7, one word to 72, one
  // byte to 80, then bits 80 to 84. No byte past the one holding the last bit is read.
  if (validity == nullptr) return 0;
  std::int64_t valid = 0;
  std::int64_t i = begin;
  const std::int64_t end = begin + count;
  for (; i < end && i % 8 != 0; ++i) valid += isValid(validity, i);
  for (; end - i >= 64; i += 64) {
    std::uint64_t word;
    // Copied because i / 8 need not be a multiple of 8. The byte order of the word does not matter
    // to popcount.
    std::memcpy(&word, validity + i / 8, sizeof word);
    valid += std::popcount(word);
  }
  for (; end - i >= 8; i += 8) valid += std::popcount(validity[i / 8]);
  for (; i < end; ++i) valid += isValid(validity, i);
  return count - valid;
}

[[noreturn]] void reject(const Column& column, const char* problem) {
  throw std::invalid_argument("column '" + column.name + "': " + problem);
}

// What exportSchema needs: a type it can describe.
void checkDescribable(const Column& column) {
  if (formatOf(column).empty()) reject(column, "unknown type");
  // Names and formats go out as C strings, so a consumer would take a NUL as the end and see a
  // shortened name.
  if (column.name.find('\0') != std::string::npos) reject(column, "name holds a NUL");
  if (column.timezone.find('\0') != std::string::npos) reject(column, "time zone holds a NUL");
  if (column.type == Type::kDictionaryUtf8) {
    if (column.dictionary == nullptr) reject(column, "dictionary column without a dictionary");
    if (column.dictionary->type != Type::kUtf8) reject(column, "dictionary values are not kUtf8");
    // The dictionary is known to be kUtf8 here, so a dictionary of its own is rejected by the
    // branch below and the recursion stops after one level.
    checkDescribable(*column.dictionary);
  } else if (column.dictionary != nullptr) {
    reject(column, "dictionary on a column that is not kDictionaryUtf8");
  }
}

// What exporting the data needs: buffers that hold everything a consumer
// will read for the column's length.
void checkData(const Column& column) {
  // Must follow checkDescribable, which guarantees the dictionary pointer followed further down.
  // The length is tested first because the null count and the loops rely on it.
  if (column.length < 0) reject(column, "negative length");
  if (column.length > 0 && column.values == nullptr) reject(column, "no values buffer");
  if (column.validity == nullptr
          ? column.nullCount != 0
          : column.nullCount != countNulls(column.validity, 0, column.length))
    reject(column, "nullCount is not the number of unset validity bits");
  // nullCount has just been matched against the bitmap, so it can stand for the bitmap here.
  if (column.nullCount != 0 && !column.nullable) reject(column, "nulls in a column not nullable");
  // A values buffer that is not null must hold at least one offset even when length is 0, since
  // offset 0 is read at once.
  if (column.type == Type::kUtf8 && column.values != nullptr) {
    std::int32_t previous = int32At(column.values, 0);
    if (previous < 0) reject(column, "negative offset");
    // Runs through index length, as n strings need n + 1 offsets. Offsets 0, 3, 3, 7 describe
    // three strings of 3, 0 and 4 bytes.
    for (std::int64_t i = 1; i <= column.length; ++i) {
      const std::int32_t offset = int32At(column.values, i);
      if (offset < previous) reject(column, "offsets go backwards");
      previous = offset;
    }
    // Characters may be missing when all offsets are equal, because then every string is empty.
    if (previous > int32At(column.values, 0) && column.characters == nullptr)
      reject(column, "no characters buffer");
    // Offsets never decrease, so the last is the largest and bounding it bounds them all.
    if (column.charactersLength && previous > *column.charactersLength)
      reject(column, "last offset past the characters");
  }
  if (column.type == Type::kDictionaryUtf8) {
    checkData(*column.dictionary);
    for (std::int64_t i = 0; i < column.length; ++i) {
      const std::int32_t index = int32At(column.values, i);
      // The index in a null row is ignored and may hold anything. With 5 dictionary values, a
      // valid row may hold 0 to 4.
      if (isValid(column.validity, i) && (index < 0 || index >= column.dictionary->length))
        reject(column, "dictionary index out of range");
    }
  }
}

// Children and the dictionary are exported nodes of their own: a consumer
// may move any of them out (leaving release null here), so each owns what
// it points to and the parent releases only those still in place.
struct SchemaNode {
  std::string name;
  std::string format;
  // Sized once before childPointers takes addresses into it; growing it later would leave those
  // pointers dangling.
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> childPointers;
  std::unique_ptr<ArrowSchema> dictionary;

  // Also cleans up after an export that throws halfway: children not yet filled are zeroed, so
  // their release is null and they are skipped.
  ~SchemaNode() {
    for (ArrowSchema& child : children)
      if (child.release != nullptr) child.release(&child);
    if (dictionary != nullptr && dictionary->release != nullptr)
      dictionary->release(dictionary.get());
  }
};

struct ArrayNode {
  // Validity, then values or offsets, then characters. A batch's own node leaves all three null
  // and exposes just the first, meaning no struct row is null.
  std::array<const void*, 3> buffers{};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> childPointers;
  std::unique_ptr<ArrowArray> dictionary;
  // Stays empty in a batch's node. Each child holds its column's copy, so a child moved out of the
  // batch still keeps its memory.
  Keepalive keepalive;

  ~ArrayNode() {
    for (ArrowArray& child : children)
      if (child.release != nullptr) child.release(&child);
    if (dictionary != nullptr && dictionary->release != nullptr)
      dictionary->release(dictionary.get());
  }
};

struct StreamState {
  std::shared_ptr<const Table> table;
  std::int64_t batchRows = 0;
  std::int64_t nextRow = 0;
  // Kept apart from nextRow so that a table of no rows, where nextRow already equals rows, still
  // gives its one batch.
  bool finished = false;
  // Points to a string constant, so recording an error allocates nothing, even when memory has run
  // out.
  const char* lastError = nullptr;
};

}  // namespace
}  // namespace arrowc

// The callbacks a consumer calls, with C linkage; none lets an exception out.
extern "C" {

// Frees the node, not the struct, whose storage belongs to the caller or to a parent node. The
// null release marks it as released.
static void arrowcReleaseSchema(ArrowSchema* schema) {
  delete static_cast<arrowc::SchemaNode*>(schema->private_data);
  schema->private_data = nullptr;
  schema->release = nullptr;
}

// Deleting the node may drop the last keepalive, whose deleter then runs on the calling thread.
static void arrowcReleaseArray(ArrowArray* array) {
  delete static_cast<arrowc::ArrayNode*>(array->private_data);
  array->private_data = nullptr;
  array->release = nullptr;
}

// Declared ahead because exportStream stores their addresses, while their bodies need the export
// functions defined in between.
static int arrowcGetSchema(ArrowArrayStream* stream, ArrowSchema* out);
static int arrowcGetNext(ArrowArrayStream* stream, ArrowArray* out);
static const char* arrowcGetLastError(ArrowArrayStream* stream);
static void arrowcReleaseStream(ArrowArrayStream* stream);

}  // extern "C"

namespace arrowc {
namespace {

// Expects a column that passed checkDescribable. *out is written last, so a throw leaves it
// untouched and the node frees whatever was built.
void exportColumnSchema(const Column& column, ArrowSchema* out) {
  auto node = std::make_unique<SchemaNode>();
  node->name = column.name;
  node->format = formatOf(column);
  if (column.dictionary != nullptr) {
    node->dictionary = std::make_unique<ArrowSchema>();
    exportColumnSchema(*column.dictionary, node->dictionary.get());
  }
  *out = ArrowSchema{.format = node->format.c_str(),
                     .name = node->name.c_str(),
                     .metadata = nullptr,
                     .flags = column.nullable ? ARROW_FLAG_NULLABLE : 0,
                     .n_children = 0,
                     .children = nullptr,
                     .dictionary = node->dictionary.get(),
                     .release = arrowcReleaseSchema,
                     .private_data = node.get()};
  // From here private_data is the sole owner. Nothing between the assignment and this line can
  // throw, so the node is neither leaked nor freed twice.
  node.release();
}

void exportTableSchema(const Table& table, ArrowSchema* out) {
  auto node = std::make_unique<SchemaNode>();
  node->children.resize(table.columns.size());
  node->childPointers.resize(table.columns.size());
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    exportColumnSchema(table.columns[i], &node->children[i]);
    node->childPointers[i] = &node->children[i];
  }
  *out = ArrowSchema{.format = "+s",
                     .name = "",
                     .metadata = nullptr,
                     .flags = 0,
                     .n_children = static_cast<std::int64_t>(table.columns.size()),
                     .children = node->childPointers.data(),
                     .dictionary = nullptr,
                     .release = arrowcReleaseSchema,
                     .private_data = node.get()};
  node.release();
}

// Buffers are passed from row 0 and offset tells the consumer where to start. The null count is
// taken over the slice, since the column's nullCount covers all rows.
void exportColumnArray(const Column& column, std::int64_t offset, std::int64_t length,
                       ArrowArray* out) {
  auto node = std::make_unique<ArrayNode>();
  node->keepalive = column.keepalive;
  std::int64_t bufferCount = 2;
  node->buffers[0] = column.validity;
  node->buffers[1] = orEmpty(column.values);
  if (column.type == Type::kUtf8) {
    node->buffers[2] = orEmpty(column.characters);
    bufferCount = 3;
  }
  if (column.dictionary != nullptr) {
    node->dictionary = std::make_unique<ArrowArray>();
    // Exported whole whatever the slice, because any row's index may refer to any dictionary
    // value.
    exportColumnArray(*column.dictionary, 0, column.dictionary->length, node->dictionary.get());
  }
  *out = ArrowArray{.length = length,
                    .null_count = countNulls(column.validity, offset, length),
                    .offset = offset,
                    .n_buffers = bufferCount,
                    .n_children = 0,
                    .buffers = node->buffers.data(),
                    .children = nullptr,
                    .dictionary = node->dictionary.get(),
                    .release = arrowcReleaseArray,
                    .private_data = node.get()};
  node.release();
}

// The struct array keeps offset 0 and its children carry the slice's offset. Arrow adds a parent's
// offset to its children's, so setting both would skip rows twice.
void exportBatch(const Table& table, std::int64_t offset, std::int64_t length, ArrowArray* out) {
  auto node = std::make_unique<ArrayNode>();
  node->children.resize(table.columns.size());
  node->childPointers.resize(table.columns.size());
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    exportColumnArray(table.columns[i], offset, length, &node->children[i]);
    node->childPointers[i] = &node->children[i];
  }
  *out = ArrowArray{.length = length,
                    .null_count = 0,
                    .offset = 0,
                    .n_buffers = 1,
                    .n_children = static_cast<std::int64_t>(table.columns.size()),
                    .buffers = node->buffers.data(),
                    .children = node->childPointers.data(),
                    .dictionary = nullptr,
                    .release = arrowcReleaseArray,
                    .private_data = node.get()};
  node.release();
}

constexpr const char* kOutOfMemory = "out of memory exporting an Arrow array";
constexpr const char* kUnexpected = "unexpected failure exporting an Arrow array";
constexpr const char* kReleasedOrNull = "the stream is released or the output pointer is null";

}  // namespace

void exportSchema(const Table& table, ArrowSchema* out) {
  if (out == nullptr) throw std::invalid_argument("null ArrowSchema");
  // Checks all columns before anything is built. Lengths and buffers are not examined, since a
  // schema exposes none of them.
  for (const Column& column : table.columns) checkDescribable(column);
  exportTableSchema(table, out);
}

void exportStream(std::shared_ptr<const Table> table, ArrowArrayStream* out,
                  std::int64_t batchRows) {
  if (table == nullptr || out == nullptr) throw std::invalid_argument("null table or stream");
  if (batchRows < 1) throw std::invalid_argument("batchRows below 1");
  if (table->rows < 0) throw std::invalid_argument("negative row count");
  // These checks run once and the callbacks rely on them, so the table and its buffers must not
  // change while the stream or its batches are in use. A dictionary's length is not held to the
  // row count.
  for (const Column& column : table->columns) {
    checkDescribable(column);
    if (column.length != table->rows) reject(column, "length is not the table's row count");
    checkData(column);
  }
  auto state = std::make_unique<StreamState>();
  state->table = std::move(table);
  state->batchRows = batchRows;
  *out = ArrowArrayStream{.get_schema = arrowcGetSchema,
                          .get_next = arrowcGetNext,
                          .get_last_error = arrowcGetLastError,
                          .release = arrowcReleaseStream,
                          .private_data = state.release()};
}

}  // namespace arrowc

extern "C" {

static int arrowcGetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* state = static_cast<arrowc::StreamState*>(stream->private_data);
  // Release clears private_data, so a released stream ends up here, with no state left to record a
  // message in.
  if (state == nullptr) return EINVAL;
  if (out == nullptr) {
    state->lastError = arrowc::kReleasedOrNull;
    return EINVAL;
  }
  try {
    arrowc::exportTableSchema(*state->table, out);
    return 0;
  } catch (const std::bad_alloc&) {
    // The consumer's struct may be uninitialized, and a null release tells it there is nothing to
    // free.
    out->release = nullptr;
    state->lastError = arrowc::kOutOfMemory;
    return ENOMEM;
  } catch (...) {  // nothing else throws: the table was checked on export
    out->release = nullptr;
    state->lastError = arrowc::kUnexpected;
    return EINVAL;
  }
}

static int arrowcGetNext(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = static_cast<arrowc::StreamState*>(stream->private_data);
  if (state == nullptr) return EINVAL;
  if (out == nullptr) {
    state->lastError = arrowc::kReleasedOrNull;
    return EINVAL;
  }
  if (state->finished) {
    *out = ArrowArray{};  // the end of the stream: a released array
    return 0;
  }
  const std::int64_t rows = state->table->rows;
  // Taking the smaller of batchRows and the rows left avoids adding batchRows to nextRow, which
  // could overflow. With 10 rows and batchRows 4, the lengths are 4, 4 and 2.
  const std::int64_t length = std::min(state->batchRows, rows - state->nextRow);
  // On a failure the same batch comes next time.
  try {
    arrowc::exportBatch(*state->table, state->nextRow, length, out);
  } catch (const std::bad_alloc&) {
    out->release = nullptr;
    state->lastError = arrowc::kOutOfMemory;
    return ENOMEM;
  } catch (...) {
    out->release = nullptr;
    state->lastError = arrowc::kUnexpected;
    return EINVAL;
  }
  state->nextRow += length;
  // Set along with the last batch, so the following call reports the end. With 0 rows, 0 >= 0 sets
  // it after the single empty batch.
  state->finished = state->nextRow >= rows;
  return 0;
}

// The text is not cleared by a later success, so it is meaningful only right after a call that
// failed.
static const char* arrowcGetLastError(ArrowArrayStream* stream) {
  const auto* state = static_cast<const arrowc::StreamState*>(stream->private_data);
  return state == nullptr ? nullptr : state->lastError;
}

// Drops the stream's share of the table; batches already handed out do not depend on this state.
static void arrowcReleaseStream(ArrowArrayStream* stream) {
  delete static_cast<arrowc::StreamState*>(stream->private_data);
  stream->private_data = nullptr;
  stream->release = nullptr;
}

}  // extern "C"
