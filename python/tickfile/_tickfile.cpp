// The Python package's binding: tick files read by the shared reader into
// columns, handed to numpy without a copy and to Arrow consumers through the
// Arrow C stream interface. Errors are reported as data; the Python side
// turns them into exceptions.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>
// After Python.h, which nanobind includes.
#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow_c/column_export.h"
#include "chart/svg_chart.h"
#include "columns/folder_walk.h"
#include "columns/machine_cores.h"
#include "columns/tick_columns.h"
#include "texts/clock_zone.h"
#include "texts/messages.h"
#include "texts/path_keys.h"
#include "texts/utf8_text.h"
#include "tickfile/tick_file.h"
#include "tickio/file_follow.h"
#include "tickio/input_file.h"
#include "tickio/tick_walk.h"

namespace nb = nanobind;

namespace {

// A numpy array over a column's memory, which it keeps alive.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> arrayOf(const std::shared_ptr<columns::Buffer>& buffer,
                                               std::uint64_t rows) {
  auto* holder = new std::shared_ptr<columns::Buffer>(buffer);
  nb::capsule owner(
      holder, [](void* p) noexcept { delete static_cast<std::shared_ptr<columns::Buffer>*>(p); });
  const std::size_t shape[1] = {static_cast<std::size_t>(rows)};
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(buffer->data(), 1, shape, owner);
}

arrowc::Column fixedColumn(std::string name, arrowc::Type type,
                           const std::shared_ptr<columns::Buffer>& buffer, std::uint64_t rows) {
  arrowc::Column column;
  column.name = std::move(name);
  column.type = type;
  column.length = static_cast<std::int64_t>(rows);
  column.values = buffer->data();
  column.keepalive = buffer;
  return column;
}

// A UTF-8 column of texts, in memory of its own.
std::shared_ptr<const arrowc::Column> textColumn(std::string name,
                                                 const std::vector<std::string>& texts) {
  std::size_t characters = 0;
  for (const std::string& text : texts) characters += text.size();
  if (characters > INT32_MAX) throw std::length_error("texts too long for one Arrow column");
  auto offsets = columns::Buffer::allocate((texts.size() + 1) * sizeof(std::int32_t));
  auto data = columns::Buffer::allocate(characters);
  if (!offsets || !data) throw std::bad_alloc();
  auto* offset = offsets->as<std::int32_t>();
  auto* at = data->as<char>();
  offset[0] = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::memcpy(at + offset[i], texts[i].data(), texts[i].size());
    offset[i + 1] = offset[i] + static_cast<std::int32_t>(texts[i].size());
  }
  auto column = std::make_shared<arrowc::Column>();
  column->name = std::move(name);
  column->type = arrowc::Type::kUtf8;
  column->length = static_cast<std::int64_t>(texts.size());
  column->values = offsets->data();
  column->characters = data->as<char>();
  column->charactersLength = static_cast<std::int64_t>(characters);
  column->keepalive = std::make_shared<
      std::pair<std::shared_ptr<columns::Buffer>, std::shared_ptr<columns::Buffer>>>(offsets, data);
  return column;
}

// Each record's number in its file, from 1, as tickcat's CSV numbers it
// (rows of a file follow each other, in the file's order), made when first
// asked for, under the GIL.
// Where each file's rows begin, and the end of the last: rows of file i are
// [starts[i], starts[i + 1]), the table's `file` column rising (one file: all
// rows).
std::vector<std::size_t> fileStarts(const columns::TickColumns& columns, std::size_t files) {
  const auto rows = static_cast<std::size_t>(columns.rows);
  if (!columns.file) return {0, rows};
  const auto* file = columns.file->as<std::int32_t>();
  std::vector<std::size_t> starts(files + 1, rows);
  for (std::size_t i = 0; i < files; ++i) {
    starts[i] = static_cast<std::size_t>(
        std::lower_bound(file, file + rows, static_cast<std::int32_t>(i)) - file);
  }
  return starts;
}

struct Ordinals {
  columns::TickColumns columns;
  std::size_t files = 1;
  std::shared_ptr<columns::Buffer> ordinals;
  std::uint64_t first = 1;  // the ordinal of a single file's first row: a read from a later record

  const std::shared_ptr<columns::Buffer>& made() {
    if (ordinals) return ordinals;
    const auto rows = static_cast<std::size_t>(columns.rows);
    ordinals = columns::Buffer::allocate(std::max<std::size_t>(rows, 1) * sizeof(std::int32_t));
    if (!ordinals) throw std::bad_alloc();
    auto* ordinal = ordinals->as<std::int32_t>();
    const std::vector<std::size_t> starts = fileStarts(columns, files);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      for (std::size_t row = starts[i]; row < starts[i + 1]; ++row) {
        ordinal[row] = static_cast<std::int32_t>(row - starts[i] + first);
      }
    }
    return ordinals;
  }
};

// A table for Arrow consumers: the schema and a fresh stream on every call.
// Made when first asked for, from what `make` derives of the reading: the
// columns a read leaves to its consumers (ordinal, path_date) cost a pass
// over every row, which a read whose columns are taken as numpy arrays, or
// not at all, never pays.
class ArrowTable {
 public:
  using Make = std::function<std::shared_ptr<const arrowc::Table>()>;
  explicit ArrowTable(Make make, std::shared_ptr<Ordinals> ordinals = {})
      : state_(std::make_shared<State>()) {
    state_->make = std::move(make);
    state_->ordinals = std::move(ordinals);
  }

  nb::capsule schema() const {
    auto* schema = new ArrowSchema{};
    arrowc::exportSchema(*table(), schema);
    return nb::capsule(schema, "arrow_schema", [](void* p) noexcept {
      auto* schema = static_cast<ArrowSchema*>(p);
      if (schema->release != nullptr) schema->release(schema);
      delete schema;
    });
  }

  nb::capsule stream() const {
    std::shared_ptr<const arrowc::Table> made = table();
    auto* stream = new ArrowArrayStream{};
    arrowc::exportStream(std::move(made), stream);
    return nb::capsule(stream, "arrow_array_stream", [](void* p) noexcept {
      auto* stream = static_cast<ArrowArrayStream*>(p);
      if (stream->release != nullptr) stream->release(stream);
      delete stream;
    });
  }

  // The table, made once. Made without the GIL (it is C++ alone, a pass over
  // every row), so that threads reading other files go on meanwhile.
  std::shared_ptr<const arrowc::Table> table() const {
    nb::gil_scoped_release release;
    std::lock_guard lock(state_->making);
    if (!state_->table) state_->table = state_->make();
    return state_->table;
  }

  // The ordinals as numpy's, the same memory as the table's.
  nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>> ordinal() const {
    if (!state_->ordinals) throw nb::value_error("the table has no ordinals");
    std::shared_ptr<columns::Buffer> made;
    {
      nb::gil_scoped_release release;
      std::lock_guard lock(state_->making);
      made = state_->ordinals->made();
    }
    return arrayOf<std::int32_t>(made, state_->ordinals->columns.rows);
  }

 private:
  struct State {
    Make make;
    std::shared_ptr<Ordinals> ordinals;
    std::shared_ptr<const arrowc::Table> table;
    std::mutex making;
  };
  std::shared_ptr<State> state_;
};

// A text column of a table of many files, as a dictionary: each text once,
// since consumers take one entry a value (pandas refuses a category twice),
// so that a path given twice, or the files of one symbol, share an entry;
// and each row's index in it, -1 (and unset in `validity`) for a file that
// has none. The table's own file indices serve when no text repeats; other
// indices, a pass over every row, are made when first asked for.
struct TextDictionary {
  std::vector<std::string> texts;
  std::vector<std::int32_t> entry;  // each file's entry in texts, -1 for none
  std::vector<bool> hasText;
  bool made = false;
  std::shared_ptr<columns::Buffer> indices;
  std::shared_ptr<columns::Buffer> validity;  // none where every row has a text
  std::int64_t nulls = 0;
};

// A bitmap of the rows whose file has a value, and the rows without; none
// where every file has one.
std::pair<std::shared_ptr<columns::Buffer>, std::int64_t> validityOf(
    const columns::TickColumns& columns, const std::vector<bool>& hasValue) {
  if (std::all_of(hasValue.begin(), hasValue.end(), [](bool has) { return has; })) return {};
  const auto rows = static_cast<std::size_t>(columns.rows);
  auto bitmap = columns::Buffer::allocate(std::max<std::size_t>((rows + 7) / 8, 1));
  if (!bitmap) throw std::bad_alloc();
  auto* bits = bitmap->as<std::uint8_t>();
  std::memset(bits, 0, bitmap->bytes());
  const std::vector<std::size_t> starts = fileStarts(columns, hasValue.size());
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < hasValue.size(); ++i) {
    std::size_t row = starts[i];
    const std::size_t end = starts[i + 1];
    if (!hasValue[i]) {
      nulls += static_cast<std::int64_t>(end - row);
      continue;
    }
    // A file's rows set bit by bit to a byte's edge, then a byte at a time.
    for (; row < end && row % 8 != 0; ++row) bits[row / 8] |= std::uint8_t(1u << (row % 8));
    if (end - row >= 8) {
      std::memset(bits + row / 8, 0xff, (end - row) / 8);
      row += (end - row) / 8 * 8;
    }
    for (; row < end; ++row) bits[row / 8] |= std::uint8_t(1u << (row % 8));
  }
  return {bitmap, nulls};
}

// The dictionary of each file's text (none where null), the texts where
// they are held (they are read, not kept). A text greater than every one
// before it, as a sorted listing gives its names and its symbols, is new, and
// one the same as the text before, as a folder's exchange, is that one's:
// neither is looked up. The first text that is neither puts those before it
// in a table, and from there each is looked up.
TextDictionary textDictionary(const std::vector<const std::string*>& perFile) {
  TextDictionary dictionary;
  dictionary.entry.assign(perFile.size(), -1);
  dictionary.hasText.resize(perFile.size());
  std::vector<std::string_view> texts;  // each entry's, held by perFile
  std::unordered_map<std::string_view, std::int32_t> seen;
  bool rising = true;
  std::string_view before;
  std::int32_t beforeEntry = -1;
  for (std::size_t i = 0; i < perFile.size(); ++i) {
    dictionary.hasText[i] = perFile[i] != nullptr;
    if (perFile[i] == nullptr) continue;
    const std::string_view text = *perFile[i];
    const auto next = static_cast<std::int32_t>(texts.size());
    std::int32_t entry = next;
    if (beforeEntry >= 0 && text == before) {
      entry = beforeEntry;
    } else if (rising && (texts.empty() || text > texts.back())) {
      texts.push_back(text);
    } else {
      if (rising) {
        seen.reserve(perFile.size());
        for (std::size_t k = 0; k < texts.size(); ++k) {
          seen.emplace(texts[k], static_cast<std::int32_t>(k));
        }
        rising = false;
      }
      const auto [at, added] = seen.try_emplace(text, next);
      if (added) texts.push_back(text);
      entry = at->second;
    }
    dictionary.entry[i] = entry;
    before = text;
    beforeEntry = entry;
  }
  dictionary.texts.assign(texts.begin(), texts.end());
  return dictionary;
}

// A dictionary's texts as Python texts, entry by entry.
std::vector<nb::object> textObjects(const TextDictionary& dictionary) {
  std::vector<nb::object> objects;
  objects.reserve(dictionary.texts.size());
  for (const std::string& text : dictionary.texts) objects.push_back(nb::cast(text));
  return objects;
}

// Each file's entry of a dictionary, as its Python text or None.
nb::list perFileObjects(const TextDictionary& dictionary, const std::vector<nb::object>& objects) {
  nb::list listed;
  for (const std::int32_t entry : dictionary.entry) {
    listed.append(entry < 0 ? nb::none() : objects[static_cast<std::size_t>(entry)]);
  }
  return listed;
}

// The dictionary's indices and validity, a row each, made once.
void makeIndices(TextDictionary& dictionary, const columns::TickColumns& columns) {
  if (dictionary.made) return;
  std::tie(dictionary.validity, dictionary.nulls) = validityOf(columns, dictionary.hasText);
  dictionary.indices = columns.file;
  const std::size_t files = dictionary.entry.size();
  if (dictionary.texts.size() < files) {
    const auto rows = static_cast<std::size_t>(columns.rows);
    dictionary.indices = columns::Buffer::allocate(std::max<std::size_t>(rows, 1) * 4);
    if (!dictionary.indices) throw std::bad_alloc();
    auto* to = dictionary.indices->as<std::int32_t>();
    const std::vector<std::size_t> starts = fileStarts(columns, files);
    for (std::size_t i = 0; i < files; ++i) {
      std::fill(to + starts[i], to + starts[i + 1], dictionary.entry[i]);
    }
  }
  dictionary.made = true;
}

// A clock's zone, held by Python and by the tables made with it.
struct Zone {
  std::shared_ptr<const dump::ClockZone> clock;
  const dump::ClockZone& operator*() const { return *clock; }
  const dump::ClockZone* operator->() const { return clock.get(); }
};

// What a table of many files says of each file, from its path; its columns,
// a value a row, made when first asked for (by an Arrow consumer, or for
// pandas' codes), once.
struct FileKeys {
  TextDictionary file, exchange, symbol;
  std::vector<std::int32_t> days;  // each file's date, 0 where `dated` is false
  std::vector<bool> dated;
  std::shared_ptr<columns::Buffer> pathDate, pathDateValidity;  // int32 days
  std::int64_t pathDateNulls = 0;
  std::mutex making;

  void makeDictionaries(const columns::TickColumns& columns) {
    std::lock_guard lock(making);
    for (TextDictionary* dictionary : {&file, &exchange, &symbol})
      makeIndices(*dictionary, columns);
  }

  void makeAll(const columns::TickColumns& columns) {
    makeDictionaries(columns);
    std::lock_guard lock(making);
    if (pathDate) return;
    const auto rows = static_cast<std::size_t>(columns.rows);
    pathDate = columns::Buffer::allocate(std::max<std::size_t>(rows, 1) * 4);
    if (!pathDate) throw std::bad_alloc();
    auto* day = pathDate->as<std::int32_t>();
    const std::vector<std::size_t> starts = fileStarts(columns, days.size());
    for (std::size_t i = 0; i < days.size(); ++i) {
      std::fill(day + starts[i], day + starts[i + 1], days[i]);
    }
    std::tie(pathDateValidity, pathDateNulls) = validityOf(columns, dated);
  }
};

// A column's rows of no value: its bitmap, kept alive with its values. None
// where every row has one.
void withValidity(arrowc::Column& column, const std::shared_ptr<columns::Buffer>& values,
                  const std::shared_ptr<columns::Buffer>& validity, std::int64_t nulls) {
  if (!validity) return;
  column.validity = validity->as<std::uint8_t>();
  column.nullCount = nulls;
  column.keepalive = std::make_shared<
      std::pair<std::shared_ptr<columns::Buffer>, std::shared_ptr<columns::Buffer>>>(values,
                                                                                     validity);
}

std::shared_ptr<const arrowc::Table> tickTable(const columns::TickColumns& columns,
                                               const dump::ClockZone& zone, const FileKeys* keys,
                                               const std::shared_ptr<columns::Buffer>& ordinals) {
  auto table = std::make_shared<arrowc::Table>();
  table->rows = static_cast<std::int64_t>(columns.rows);
  if (keys != nullptr) {
    for (const auto& [name, dictionary] :
         {std::pair{"file", &keys->file}, std::pair{"exchange", &keys->exchange},
          std::pair{"symbol", &keys->symbol}}) {
      arrowc::Column column =
          fixedColumn(name, arrowc::Type::kDictionaryUtf8, dictionary->indices, columns.rows);
      column.dictionary = textColumn(name, dictionary->texts);
      withValidity(column, dictionary->indices, dictionary->validity, dictionary->nulls);
      column.nullable = std::string_view(name) == "exchange";
      table->columns.push_back(std::move(column));
    }
    arrowc::Column pathDate =
        fixedColumn("path_date", arrowc::Type::kDate32, keys->pathDate, columns.rows);
    pathDate.nullable = true;
    withValidity(pathDate, keys->pathDate, keys->pathDateValidity, keys->pathDateNulls);
    table->columns.push_back(std::move(pathDate));
  }
  table->columns.push_back(fixedColumn("ordinal", arrowc::Type::kInt32, ordinals, columns.rows));
  table->columns.push_back(fixedColumn("time", arrowc::Type::kInt32, columns.time, columns.rows));
  arrowc::Column timestamp =
      fixedColumn("timestamp", arrowc::Type::kTimestampMicros, columns.timestamp, columns.rows);
  timestamp.timezone = zone.name();
  table->columns.push_back(std::move(timestamp));
  table->columns.push_back(
      fixedColumn("price", arrowc::Type::kFloat32, columns.price, columns.rows));
  table->columns.push_back(
      fixedColumn("volume", arrowc::Type::kInt64, columns.volume, columns.rows));
  return table;
}

// A column that may hold nulls, in memory of its own.
template <typename T>
arrowc::Column nullableColumn(std::string name, arrowc::Type type,
                              const std::vector<std::optional<T>>& values) {
  auto data = columns::Buffer::allocate(values.size() * sizeof(T));
  auto validity = columns::Buffer::allocate((values.size() + 7) / 8);
  if (!data || !validity) throw std::bad_alloc();
  std::memset(validity->data(), 0, validity->bytes());
  arrowc::Column column;
  auto* value = static_cast<T*>(data->data());
  auto* valid = static_cast<std::uint8_t*>(validity->data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    value[i] = values[i].value_or(T{});
    if (values[i]) {
      valid[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else {
      ++column.nullCount;
    }
  }
  column.name = std::move(name);
  column.type = type;
  column.nullable = true;
  column.length = static_cast<std::int64_t>(values.size());
  column.values = data->data();
  column.validity = valid;
  column.keepalive = std::make_shared<
      std::pair<std::shared_ptr<columns::Buffer>, std::shared_ptr<columns::Buffer>>>(data,
                                                                                     validity);
  return column;
}

// A check's values from size on, as tickcat's --check gives them: none
// where the check does not know one (no size, no header, no records).
struct CheckValues {
  std::optional<std::int64_t> size;
  std::optional<std::int32_t> tickTotal, recordCount;
  std::optional<std::int64_t> recordsPresent;
  std::optional<std::int32_t> firstTime, lastTime;
  std::optional<std::int64_t> timeBackwards, nonFinitePrices, trailingBytes;
  std::optional<std::int64_t> recordsPastCount;
};

CheckValues valuesOf(const tickio::FileCheck& check) {
  CheckValues values;
  if (check.size) values.size = static_cast<std::int64_t>(*check.size);
  if (!check.header) return values;
  values.tickTotal = check.header->tickTotal;
  values.recordCount = check.header->recordCount;
  values.recordsPresent = static_cast<std::int64_t>(check.recordsPresent);
  if (check.counts.walked > 0) {
    values.firstTime = check.counts.firstTime;
    values.lastTime = check.counts.lastTime;
  }
  values.timeBackwards = static_cast<std::int64_t>(check.counts.timeBackwards);
  values.nonFinitePrices = static_cast<std::int64_t>(check.counts.nonFinitePrices);
  values.trailingBytes = static_cast<std::int64_t>(check.trailingBytes);
  values.recordsPastCount = static_cast<std::int64_t>(check.recordsPastCount);
  return values;
}

// The check table's columns, as tickcat's --check prints them.
std::shared_ptr<const arrowc::Table> checkTable(const columns::FileOutcomes& outcomes,
                                                const std::vector<std::string>& names,
                                                const dump::ClockZone& zone) {
  using Int64s = std::vector<std::optional<std::int64_t>>;
  using Int32s = std::vector<std::optional<std::int32_t>>;
  std::vector<std::string> statuses;
  Int64s size, recordsPresent, firstTimestamp, lastTimestamp, timeBackwards, nonFinite, trailing;
  Int64s pastCount;
  Int32s tickTotal, recordCount;
  constexpr std::int64_t kMicros = 1000000;
  const auto micros = [&](std::optional<std::int32_t> time) -> std::optional<std::int64_t> {
    if (!time) return std::nullopt;
    return zone.instantOf(*time) * kMicros;
  };
  for (const columns::FileOutcome& outcome : outcomes) {
    const CheckValues values = valuesOf(outcome.check);
    statuses.emplace_back(tickio::statusWord(outcome.check.status));
    size.push_back(values.size);
    tickTotal.push_back(values.tickTotal);
    recordCount.push_back(values.recordCount);
    recordsPresent.push_back(values.recordsPresent);
    firstTimestamp.push_back(micros(values.firstTime));
    lastTimestamp.push_back(micros(values.lastTime));
    timeBackwards.push_back(values.timeBackwards);
    nonFinite.push_back(values.nonFinitePrices);
    trailing.push_back(values.trailingBytes);
    pastCount.push_back(values.recordsPastCount);
  }
  auto table = std::make_shared<arrowc::Table>();
  table->rows = static_cast<std::int64_t>(outcomes.size());
  using arrowc::Type;
  table->columns.push_back(*textColumn("file", names));
  table->columns.push_back(*textColumn("status", statuses));
  table->columns.push_back(nullableColumn("size", Type::kInt64, size));
  table->columns.push_back(nullableColumn("tick_total", Type::kInt32, tickTotal));
  table->columns.push_back(nullableColumn("record_count", Type::kInt32, recordCount));
  table->columns.push_back(nullableColumn("records_present", Type::kInt64, recordsPresent));
  for (auto [name, values] : {std::pair{"first_timestamp", &firstTimestamp},
                              std::pair{"last_timestamp", &lastTimestamp}}) {
    arrowc::Column column = nullableColumn(name, Type::kTimestampMicros, *values);
    column.timezone = zone.name();
    table->columns.push_back(std::move(column));
  }
  table->columns.push_back(nullableColumn("time_backwards", Type::kInt64, timeBackwards));
  table->columns.push_back(nullableColumn("non_finite_prices", Type::kInt64, nonFinite));
  table->columns.push_back(nullableColumn("trailing_bytes", Type::kInt64, trailing));
  table->columns.push_back(nullableColumn("records_past_count", Type::kInt64, pastCount));
  return table;
}

const char* failureName(columns::Failure failure) {
  switch (failure) {
    case columns::Failure::kNone:
      return "";
    case columns::Failure::kOpen:
      return "open";
    case columns::Failure::kStat:
      return "stat";
    case columns::Failure::kNotRegularFile:
      return "not-regular";
    case columns::Failure::kAllocate:
      return "memory";
    case columns::Failure::kRead:
      break;
  }
  return "read";
}

// A file's outcome for the Python side, by name: its check's values (none
// where the check does not know one), how its reading failed ("" when it did
// not; "open", "stat", "not-regular", "memory", "read"), the errno, and the
// message as bytes.
struct Outcome {
  std::string status;
  CheckValues values;
  std::uint64_t digest = 0;
  std::string failure;
  int error = 0;
  std::string message;
};

Outcome outcomeOf(const columns::FileOutcome& outcome) {
  return {std::string(tickio::statusWord(outcome.check.status)),
          valuesOf(outcome.check),
          outcome.check.digest,
          failureName(outcome.failure),
          outcome.error,
          outcome.message};
}

nb::list outcomeList(const columns::FileOutcomes& outcomes) {
  nb::list list;
  for (const columns::FileOutcome& outcome : outcomes) list.append(nb::cast(outcomeOf(outcome)));
  return list;
}

// The outcomes of a read of many files, one a path, each made a Python
// object when it is asked for: a table of thousands of small files need not
// wait for outcomes it may never look at.
class Outcomes {
 public:
  explicit Outcomes(std::shared_ptr<const columns::FileOutcomes> outcomes)
      : outcomes_(std::move(outcomes)) {}

  std::size_t size() const { return outcomes_->size(); }

  Outcome at(std::int64_t index) const {
    const auto count = static_cast<std::int64_t>(outcomes_->size());
    if (index < 0) index += count;
    if (index < 0 || index >= count) throw nb::index_error("outcome index out of range");
    return outcomeOf((*outcomes_)[static_cast<std::size_t>(index)]);
  }

 private:
  std::shared_ptr<const columns::FileOutcomes> outcomes_;
};

// The first of the outcomes that is not a file read whole and ok, or -1.
std::int64_t firstBad(const columns::FileOutcomes& outcomes) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].unreadable() || outcomes[i].check.status != tickio::CheckStatus::kOk) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

nb::dict columnDict(const columns::TickColumns& columns) {
  nb::dict dict;
  dict["time"] = arrayOf<std::int32_t>(columns.time, columns.rows);
  dict["timestamp"] = arrayOf<std::int64_t>(columns.timestamp, columns.rows);
  dict["price"] = arrayOf<float>(columns.price, columns.rows);
  dict["volume"] = arrayOf<std::int64_t>(columns.volume, columns.rows);
  if (columns.file) dict["file"] = arrayOf<std::int32_t>(columns.file, columns.rows);
  return dict;
}

// What a table of many files says of each file, from its path: its name as
// text, its exchange, symbol and date, by the rule the chart's title follows.
using dump::PathKeys;
using dump::PathRule;

// A path's keys for Python: (name, exchange or None, symbol, days of its date
// or None); None where it does not fit the rule's layout.
nb::object keysObject(const std::string& path, const PathRule& rule) {
  const std::optional<dump::KeysOfPath> keys = rule.keysOf(path);
  if (!keys) return nb::none();
  nb::object exchange = keys->stock.exchange.empty() ? nb::none() : nb::cast(keys->stock.exchange);
  nb::object date = keys->date ? nb::cast(dump::daysSinceEpoch(*keys->date)) : nb::none();
  return nb::make_tuple(dump::nameText(path), exchange, dump::nameText(keys->stock.symbol), date);
}

using ByteArray = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// An instance of `type`, a subclass of tuple (as a named tuple is), of the
// items: made as tuple.__new__(type, items) makes it, without the call.
nb::object tupleOf(nb::handle type, std::initializer_list<nb::handle> items) {
  if (!PyType_Check(type.ptr()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), &PyTuple_Type)) {
    throw nb::type_error("the type of a listed file must be a subclass of tuple");
  }
  auto* tupleType = reinterpret_cast<PyTypeObject*>(type.ptr());
  PyObject* made = tupleType->tp_alloc(tupleType, static_cast<Py_ssize_t>(items.size()));
  if (made == nullptr) throw nb::python_error();
  Py_ssize_t at = 0;
  for (nb::handle item : items) PyTuple_SET_ITEM(made, at++, item.inc_ref().ptr());
  return nb::steal(made);
}

// A path named plainly: a str (encoded as os.fsencode does), bytes, or an
// os.PathLike of either, naming no URL and holding no NUL; its bytes, or
// none for anything else (a URL, a name the system cannot take), which the
// listing takes or refuses in its turn.
std::optional<std::string> plainPath(nb::handle given) {
  const auto plain = [](std::string name) -> std::optional<std::string> {
    if (name.find('\0') != std::string::npos || dump::isUrl(name)) return std::nullopt;
    return name;
  };
  // ASCII text, as most paths are, is its own bytes in any encoding a
  // system names files in: no encoding made.
  if (PyUnicode_CheckExact(given.ptr()) && PyUnicode_IS_ASCII(given.ptr())) {
    return plain(std::string(static_cast<const char*>(PyUnicode_DATA(given.ptr())),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(given.ptr()))));
  }
  nb::object path;
  if (PyUnicode_CheckExact(given.ptr()) || PyBytes_CheckExact(given.ptr())) {
    path = nb::borrow(given);
  } else {
    PyObject* named = PyOS_FSPath(given.ptr());
    if (named == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    path = nb::steal(named);
  }
  if (PyUnicode_Check(path.ptr())) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    path = nb::steal(encoded);
  }
  return plain(std::string(PyBytes_AS_STRING(path.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr()))));
}

// The files among `givens` that are plainly local files that are there: a
// str (encoded as os.fsencode does) or bytes naming no URL, holding no NUL,
// and naming something that is not a folder, each a `type` of (given, its
// bytes, None, None, its size and modification time or None where it has no
// status or identity),
// the status queries on C++ threads. None for any other item, which the
// listing takes in its turn.
nb::list localSources(const nb::list& givens, nb::handle type) {
  std::vector<std::size_t> at;
  std::vector<nb::object> raws;
  std::vector<std::string> names;
  const std::size_t count = nb::len(givens);
  for (std::size_t i = 0; i < count; ++i) {
    nb::handle given = givens[i];
    if (!PyUnicode_CheckExact(given.ptr()) && !PyBytes_CheckExact(given.ptr())) continue;
    std::optional<std::string> name = plainPath(given);
    if (!name) continue;
    at.push_back(i);
    raws.push_back(nb::bytes(name->data(), name->size()));
    names.push_back(std::move(*name));
  }
  std::vector<columns::PathKind> kinds;
  {
    nb::gil_scoped_release release;
    kinds = columns::kindsOf(names, 0);
  }
  nb::list made;
  for (std::size_t i = 0; i < count; ++i) made.append(nb::none());
  for (std::size_t k = 0; k < at.size(); ++k) {
    const columns::PathKind& kind = kinds[k];
    if (!kind.exists || kind.folder) continue;
    const bool sized = kind.status.error == 0 && kind.status.inode != 0;
    made[at[k]] = tupleOf(type, {givens[at[k]], raws[k], nb::none(), nb::none(),
                                 sized ? nb::cast(kind.status.size) : nb::none(),
                                 sized ? nb::cast(kind.status.modified) : nb::none()});
  }
  return made;
}

// The tick files under a folder, as columns::tickFilesUnder lists them, each
// a `type` of (its path as text, as os.fsdecode gives it, its bytes, None,
// None, its size, its modification time).
nb::list tickSourcesUnder(nb::bytes top, nb::handle type) {
  std::vector<columns::ListedFile> listed;
  {
    nb::gil_scoped_release release;
    listed = columns::tickFilesUnder(std::string(top.c_str(), top.size()), 0);
  }
  nb::list found;
  for (const columns::ListedFile& file : listed) {
    const auto size = static_cast<Py_ssize_t>(file.path.size());
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(file.path.data(), size);
    if (text == nullptr) throw nb::python_error();
    found.append(
        tupleOf(type, {nb::steal(text), nb::bytes(file.path.data(), file.path.size()), nb::none(),
                       nb::none(), nb::cast(file.size), nb::cast(file.modified)}));
  }
  return found;
}

// The files to read: each a path, or the bytes of one already in memory (a
// uint8 array, which the caller keeps alive for the call), or the errno of a
// fetch of its bytes that failed; named by `paths` either way.
std::vector<std::string> namesOf(const std::vector<nb::bytes>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const nb::bytes& path : paths) names.emplace_back(path.c_str(), path.size());
  return names;
}

std::vector<columns::Source> sourcesOf(const std::vector<nb::bytes>& paths,
                                       const std::vector<nb::object>& buffers,
                                       const std::vector<int>& errors) {
  if (buffers.size() != paths.size() || errors.size() != paths.size()) {
    throw nb::value_error("buffers and errors must match the paths one for one");
  }
  std::vector<columns::Source> sources(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    sources[i].name.assign(paths[i].c_str(), paths[i].size());
    sources[i].fetchError = errors[i];
    if (!buffers[i].is_none()) {
      const auto bytes = nb::cast<ByteArray>(buffers[i]);
      sources[i].bytes = tickfile::Bytes(bytes.data(), bytes.shape(0));
    }
  }
  return sources;
}

// Room for `more` items after those of `items`, grown by doubling as
// push_back grows it: a folder's files come many at once, and each growth
// of a table of 100 000 moves all of it.
template <typename T>
void makeRoom(std::vector<T>& items, std::size_t more) {
  const std::size_t need = items.size() + more;
  if (need > items.capacity()) items.reserve(std::max(need, 2 * items.capacity()));
}

// What the paths of a read say, had before any file is read and on the
// calling thread: the reading threads allocate nothing (see
// columns::readFiles).
// The keys' symbols are had as text: the paths they were views of may move.
// A name is had only where it is not the path itself, as most are not.
struct KeysOfFiles {
  std::vector<std::optional<dump::KeysOfPath>> keys;
  std::vector<std::string> names, symbols;  // as text; a name empty where it is the path
  std::int64_t misfit = -1;                 // the first path that does not fit the layout

  const std::string& name(std::size_t i, const std::string& path) const {
    return names[i].empty() ? path : names[i];
  }

  void makeRoom(std::size_t more) {
    ::makeRoom(keys, more);
    ::makeRoom(names, more);
    ::makeRoom(symbols, more);
  }

  // Path k of `from`'s as the next of these.
  void take(KeysOfFiles& from, std::size_t k) {
    if (!from.keys[k] && misfit < 0) misfit = static_cast<std::int64_t>(keys.size());
    keys.push_back(std::move(from.keys[k]));
    names.push_back(std::move(from.names[k]));
    symbols.push_back(std::move(from.symbols[k]));
  }
};

// The keys of `count` paths, path i being nameOf(i).
template <typename NameOf>
KeysOfFiles keysOfFiles(std::size_t count, NameOf nameOf, const PathRule& rule) {
  KeysOfFiles of;
  of.keys.resize(count);
  of.names.resize(count);
  of.symbols.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = nameOf(i);
    of.keys[i] = rule.keysOf(name);
    if (!of.keys[i]) {
      if (of.misfit < 0) of.misfit = static_cast<std::int64_t>(i);
      continue;
    }
    if (!dump::nameIsItsText(name)) of.names[i] = dump::nameText(name);
    of.symbols[i] = dump::nameText(of.keys[i]->stock.symbol);
    of.keys[i]->stock.symbol = {};
  }
  return of;
}

KeysOfFiles keysOfFiles(const std::vector<std::string>& paths, const PathRule& rule) {
  return keysOfFiles(
      paths.size(), [&](std::size_t i) -> const std::string& { return paths[i]; }, rule);
}

// Path i of `sources`, as the keys and the objects of a read take it.
auto pathsOf(const std::vector<columns::Source>& sources) {
  return [&sources](std::size_t i) -> const std::string& { return sources[i].name; };
}

KeysOfFiles keysOfFiles(const std::vector<columns::Source>& sources, const PathRule& rule) {
  return keysOfFiles(sources.size(), pathsOf(sources), rule);
}

// A read's keys as Python has them: every path's name; the kept files'
// dictionaries, and their exchange, symbol and date (a datetime.date), each
// distinct text or date one object, shared with the dictionaries' texts.
struct ReadObjects {
  std::shared_ptr<FileKeys> keys;
  nb::list names, exchanges, symbols, dates;
  nb::dict dictionaryTexts;

  // The names, which do not hang on what was kept. A name is its path's
  // text where that is given (an ASCII str, as most are) and is the name.
  template <typename PathOf>
  void makeNames(const KeysOfFiles& of, PathOf pathOf, const std::vector<nb::object>& texts = {}) {
    names = nb::list();
    for (std::size_t i = 0; i < of.names.size(); ++i) {
      const std::string& name = of.name(i, pathOf(i));
      if (i < texts.size() && texts[i].is_valid() && PyUnicode_CheckExact(texts[i].ptr()) &&
          PyUnicode_IS_ASCII(texts[i].ptr())) {
        const std::string_view text(static_cast<const char*>(PyUnicode_DATA(texts[i].ptr())),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(texts[i].ptr())));
        if (text == name) {
          names.append(texts[i]);
          continue;
        }
      }
      names.append(nb::cast(name));
    }
  }

  // The rest, of the files kept, after the names; pathOf(i) is path i.
  template <typename PathOf>
  void make(const KeysOfFiles& of, const std::vector<std::size_t>& kept, PathOf pathOf) {
    keys = std::make_shared<FileKeys>();
    {
      std::vector<const std::string*> fileTexts(kept.size()), exchangeTexts(kept.size()),
          symbolTexts(kept.size());
      keys->dated.resize(kept.size());
      keys->days.resize(kept.size());
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t i = kept[k];
        const dump::KeysOfPath& path = *of.keys[i];
        fileTexts[k] = &of.name(i, pathOf(i));
        exchangeTexts[k] = path.stock.exchange.empty() ? nullptr : &path.stock.exchange;
        symbolTexts[k] = &of.symbols[i];
        keys->dated[k] = path.date.has_value();
        keys->days[k] = path.date ? dump::daysSinceEpoch(*path.date) : 0;
      }
      keys->file = textDictionary(fileTexts);
      keys->exchange = textDictionary(exchangeTexts);
      keys->symbol = textDictionary(symbolTexts);
    }
    const std::vector<nb::object> exchangeObjects = textObjects(keys->exchange);
    const std::vector<nb::object> symbolObjects = textObjects(keys->symbol);
    dates = nb::list();
    std::unordered_map<std::int32_t, nb::object> dayObjects;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (!keys->dated[k]) {
        dates.append(nb::none());
        continue;
      }
      const auto [at, added] = dayObjects.try_emplace(keys->days[k]);
      if (added) {
        const dump::PathDate& date = *of.keys[kept[k]]->date;
        PyObject* made = PyDate_FromDate(date.year, date.month, date.day);
        if (made == nullptr) throw nb::python_error();
        at->second = nb::steal(made);
      }
      dates.append(at->second);
    }
    dictionaryTexts = nb::dict();
    // The file dictionary's texts, the kept files' names where they are
    // those (no path given twice), as most often.
    nb::list fileDictionary;
    if (keys->file.texts.size() == kept.size()) {
      for (const std::size_t i : kept) fileDictionary.append(names[i]);
    } else {
      for (const std::string& text : keys->file.texts) fileDictionary.append(nb::cast(text));
    }
    dictionaryTexts["file"] = fileDictionary;
    for (const auto& [name, objects] :
         {std::pair{"exchange", &exchangeObjects}, std::pair{"symbol", &symbolObjects}}) {
      nb::list listed;
      for (const nb::object& text : *objects) listed.append(text);
      dictionaryTexts[name] = listed;
    }
    exchanges = perFileObjects(keys->exchange, exchangeObjects);
    symbols = perFileObjects(keys->symbol, symbolObjects);
  }
};

// What a read of many files gives Python: (-1, outcomes, columns, ArrowTable,
// kept, checks ArrowTable, codes, names, exchanges, symbols, dates, first bad),
// as read_files documents it.
nb::tuple readTuple(columns::ManyColumns many, KeysOfFiles of, ReadObjects objects,
                    const Zone& zone, std::uint64_t firstOrdinal) {
  const std::shared_ptr<FileKeys> keys = objects.keys;
  auto ordinals = std::make_shared<Ordinals>(Ordinals{many.columns, many.kept.size(), {}});
  ordinals->first = firstOrdinal;
  // The dictionaries' codes for pandas, made when first asked for.
  nb::object codes = nb::cpp_function([keys, ordinals, texts = objects.dictionaryTexts] {
    const columns::TickColumns& columns = ordinals->columns;
    {
      nb::gil_scoped_release release;
      keys->makeDictionaries(columns);
    }
    nb::dict made;
    for (const auto& [name, dictionary] :
         {std::pair{"file", &keys->file}, std::pair{"exchange", &keys->exchange},
          std::pair{"symbol", &keys->symbol}}) {
      made[name] =
          nb::make_tuple(texts[name], arrayOf<std::int32_t>(dictionary->indices, columns.rows));
    }
    return made;
  });
  ArrowTable::Make make = [keys, ordinals, zone] {
    keys->makeAll(ordinals->columns);
    return tickTable(ordinals->columns, *zone, keys.get(), ordinals->made());
  };
  auto outcomes = std::make_shared<const columns::FileOutcomes>(std::move(many.outcomes));
  const std::int64_t bad = firstBad(*outcomes);
  const Zone checkZone = zone;
  ArrowTable checks([outcomes, names = std::move(of.names), checkZone] {
    std::vector<std::string> shown(names);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].empty()) shown[i] = (*outcomes)[i].path;
    }
    return checkTable(*outcomes, shown, *checkZone);
  });
  // Every file kept, as most often: their places as a range, not an int each.
  nb::object kept =
      many.kept.size() == outcomes->size()
          ? nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "n",
                                            static_cast<Py_ssize_t>(many.kept.size())))
          : nb::cast(many.kept);
  if (!kept.is_valid()) throw nb::python_error();
  return nb::make_tuple(-1, Outcomes(outcomes), columnDict(many.columns),
                        ArrowTable(std::move(make), ordinals), kept, std::move(checks), codes,
                        objects.names, objects.exchanges, objects.symbols, objects.dates, bad);
}

// read_files of the local files `givens` names, where each is plainly a
// path (see plainPath) to something there: a file, or with `folders` a
// folder, which gives the tick files under it as tickSourcesUnder lists
// them. Neither a listing nor a source object is made of them: their status
// queries run on the threads while this one has their keys, and their Python
// objects are made while the threads read. (given list, read_files' tuple)
// where all are; (given, (i, name)) where path i does not fit the rule's
// layout, nothing read; None where any item is not such a path, for the
// listing to take.
nb::object readLocal(const nb::list& givens, unsigned threads, bool keepDamaged, const Zone& zone,
                     const PathRule& rule, bool folders) {
  const std::size_t count = nb::len(givens);
  std::vector<nb::object> items(count);
  std::vector<std::string> names(count);
  for (std::size_t i = 0; i < count; ++i) {
    items[i] = givens[i];
    std::optional<std::string> name = plainPath(items[i]);
    if (!name) return nb::none();
    names[i] = std::move(*name);
  }
  std::vector<columns::PathKind> kinds;
  KeysOfFiles itemKeys;
  {
    nb::gil_scoped_release release;
    // The status queries on every core, as the listing makes them: `threads`
    // are the reading threads.
    kinds = columns::kindsOf(names, 0, [&] { itemKeys = keysOfFiles(names, rule); });
  }
  bool anyFolder = false;
  for (const columns::PathKind& kind : kinds) {
    if (!kind.exists || (kind.folder && !folders)) return nb::none();
    anyFolder = anyFolder || kind.folder;
  }
  // Each source's item, or none for a file a folder gave, named by its text.
  std::vector<columns::Source> sources;
  std::vector<std::int64_t> itemOf;
  KeysOfFiles of;
  {
    nb::gil_scoped_release release;
    sources.reserve(count);
    itemOf.reserve(count);
    // Files alone, as most often: the items' keys are the sources'.
    if (!anyFolder) of = std::move(itemKeys);
    for (std::size_t i = 0; i < count; ++i) {
      const columns::PathKind& kind = kinds[i];
      if (kind.folder) {
        // The keys of the files found while their status is queried.
        KeysOfFiles found;
        const auto keysOfFound = [&](const std::vector<std::string>& files) {
          found = keysOfFiles(files, rule);
        };
        std::vector<columns::ListedFile> listed = columns::tickFilesUnder(names[i], 0, keysOfFound);
        makeRoom(sources, listed.size());
        makeRoom(itemOf, listed.size());
        // The first folder's files, all found once, as most often: their
        // keys as they are (those listed are those found, in order, less
        // any dropped; as many are all of them).
        const bool asFound = of.keys.empty() && listed.size() == found.keys.size();
        if (asFound) {
          of = std::move(found);
        } else {
          of.makeRoom(listed.size());
        }
        for (columns::ListedFile& file : listed) {
          columns::Source& source = sources.emplace_back();
          source.name = std::move(file.path);
          source.listedSize = file.size;
          itemOf.push_back(-1);
          if (!asFound) of.take(found, file.found);
        }
        continue;
      }
      columns::Source& source = sources.emplace_back();
      source.name = std::move(names[i]);
      if (kind.status.error == 0 && kind.status.inode != 0) source.listedSize = kind.status.size;
      itemOf.push_back(static_cast<std::int64_t>(i));
      if (anyFolder) of.take(itemKeys, i);
    }
  }
  const auto givenOf = [&](std::size_t k) {
    if (itemOf[k] >= 0) return items[static_cast<std::size_t>(itemOf[k])];
    const std::string& name = sources[k].name;
    PyObject* text =
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) throw nb::python_error();
    return nb::steal(text);
  };
  if (of.misfit >= 0) {
    const auto k = static_cast<std::size_t>(of.misfit);
    return nb::make_tuple(givenOf(k), nb::make_tuple(of.misfit, nb::bytes(sources[k].name.data(),
                                                                          sources[k].name.size())));
  }
  // The objects of every file, made while the threads read, as every file
  // is most often kept; made again below where not.
  std::vector<std::size_t> all(sources.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  ReadObjects objects;
  nb::list given;
  bool pythonError = false;
  std::exception_ptr error;
  const auto pathOf = pathsOf(sources);
  const auto makeObjects = [&] {
    nb::gil_scoped_acquire acquire;
    try {
      std::vector<nb::object> texts(sources.size());
      for (std::size_t k = 0; k < sources.size(); ++k) texts[k] = givenOf(k);
      if (anyFolder) {
        for (const nb::object& text : texts) given.append(text);
      } else {
        given = givens;
      }
      objects.makeNames(of, pathOf, texts);
      objects.make(of, all, pathOf);
    } catch (nb::python_error& e) {
      e.restore();
      pythonError = true;
    } catch (...) {
      error = std::current_exception();
    }
  };
  columns::ManyColumns many;
  {
    nb::gil_scoped_release release;
    many = columns::readFiles(sources, threads,
                              keepDamaged ? columns::Damaged::kKeep : columns::Damaged::kSkip,
                              *zone, {}, makeObjects);
  }
  if (pythonError) throw nb::python_error();
  if (error) std::rethrow_exception(error);
  if (many.kept.size() != sources.size()) objects.make(of, many.kept, pathOf);
  return nb::make_tuple(given,
                        readTuple(std::move(many), std::move(of), std::move(objects), zone, 1));
}

// How a file's walk went, from what its table keeps: its status, size,
// count and the whole records read.
tickio::WalkResult walkOf(const std::string& status, std::uint64_t size, std::int64_t counted,
                          std::uint64_t records) {
  using Shape = tickio::WalkResult::Shape;
  tickio::WalkResult walk;
  walk.shape = status == "truncated"   ? Shape::kFewerRecordsThanCounted
               : status == "too-short" ? Shape::kTooShortForHeader
                                       : Shape::kWellFormed;
  walk.size = size;
  walk.sizeKnown = true;
  walk.counted = counted > 0 ? static_cast<std::uint64_t>(counted) : 0;
  walk.present = records;
  walk.walked = records;
  return walk;
}

template <typename T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void requireChartSize(int width, int height) {
  if (width < chart::kMinChartSide || width > chart::kMaxChartSide ||
      height < chart::kMinChartSide || height > chart::kMaxChartSide) {
    throw nb::value_error(("width and height must each be from " +
                           std::to_string(chart::kMinChartSide) + " to " +
                           std::to_string(chart::kMaxChartSide))
                              .c_str());
  }
}

// What a chart of files refuses before reading any: a path that does not fit
// the layout, files of several stocks (or of one symbol of no known exchange
// from several folders), a size out of bounds.
void requireChartOfOneStock(const std::vector<std::string>& paths, const PathRule& rule, int width,
                            int height) {
  for (const std::string& path : paths) {
    if (!rule.keysOf(path)) {
      throw nb::value_error(
          dump::layoutMismatchText(dump::shownName(path, dump::Encoding::kUtf8), rule.layout())
              .c_str());
    }
  }
  const dump::OneStock one = dump::oneStockOf({paths.begin(), paths.end()}, rule);
  if (one.verdict == dump::OneStock::Verdict::kSeveral) {
    std::vector<std::string> stocks;
    for (const std::string& path : paths) {
      const std::string stock = chart::stockOfPathText(path, rule);
      if (std::find(stocks.begin(), stocks.end(), stock) == stocks.end()) stocks.push_back(stock);
    }
    throw nb::value_error(dump::severalStocksText(stocks).c_str());
  }
  if (one.verdict == dump::OneStock::Verdict::kUnknownExchange) {
    std::vector<std::string> folders;
    for (const std::string& folder : one.folders) folders.push_back(dump::nameText(folder));
    throw nb::value_error(
        dump::unknownExchangeText(chart::stockOfPathText(paths[0], rule), folders, "layout=")
            .c_str());
  }
  requireChartSize(width, height);
}

// The chart of files of one stock, from their records as columns (rows of
// file i where `file` is i, in order; no `file` for one file), as tickcat
// draws it from the files themselves.
std::string chartSvg(const std::vector<nb::bytes>& names, const std::vector<std::string>& statuses,
                     const std::vector<std::uint64_t>& sizes,
                     const std::vector<std::int64_t>& counts, Column<std::int32_t> time,
                     Column<float> price, Column<std::int64_t> volume,
                     std::optional<Column<std::int32_t>> file, int width, int height, bool keep,
                     const Zone& zone, const PathRule& rule) {
  const std::size_t files = names.size();
  if (files == 0 || statuses.size() != files || sizes.size() != files || counts.size() != files) {
    throw nb::value_error("a chart needs one status, size and count for each of its files");
  }
  const std::size_t rows = time.shape(0);
  if (price.shape(0) != rows || volume.shape(0) != rows || (file && file->shape(0) != rows)) {
    throw nb::value_error("the columns of a chart must be of one length");
  }
  std::vector<std::string> paths(files);
  for (std::size_t i = 0; i < files; ++i) paths[i].assign(names[i].c_str(), names[i].size());
  requireChartOfOneStock(paths, rule, width, height);
  const chart::ChartSize size{width, height};
  dump::StringSink svg;
  {
    nb::gil_scoped_release release;
    chart::ChartRecords records(size);
    std::vector<std::uint64_t> perFile(files, 0);
    std::size_t current = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      const std::size_t at = file ? static_cast<std::size_t>((*file)(row)) : 0;
      if (at >= files) throw std::out_of_range("a row's file is not one of the chart's files");
      if (at != current) records.nextFile();
      current = at;
      ++perFile[at];
      records.add(time(row), price(row), volume(row));
    }
    std::vector<chart::ChartFile> walked;
    for (std::size_t i = 0; i < files; ++i) {
      walked.push_back({paths[i], walkOf(statuses[i], sizes[i], counts[i], perFile[i])});
    }
    dump::OutputBuffer out(svg, std::size_t{1} << 16);
    if (!out.ready()) throw std::bad_alloc();
    chart::writeSvgChart(
        out, chart::chartOf(chart::stockOfPathText(paths[0], rule), walked, records, size,
                            keep ? chart::ChartGaps::kKeep : chart::ChartGaps::kCollapse, *zone));
    out.close();
  }
  return std::move(svg.bytes);
}

// The SVG of a picture, written once its records are gathered.
std::string svgOf(const chart::ChartPicture& picture) {
  dump::StringSink svg;
  dump::OutputBuffer out(svg, std::size_t{1} << 16);
  if (!out.ready()) throw std::bad_alloc();
  chart::writeSvgChart(out, picture);
  out.close();
  return std::move(svg.bytes);
}

// What a chart's walk gives for a file that is not a regular one (no errno is).
constexpr int kNotRegularFile = -1;

// The chart of files of one stock read straight from them, as tickcat draws
// it: each file walked through one read buffer into the chart's records, in
// memory bounded by the chart's size whatever the files hold. The files are
// named at once (the stock and the size checked before any is read) and
// walked a group at a time, so that files fetched from elsewhere are held a
// group at a time too.
class ChartDrawing {
 public:
  ChartDrawing(const std::vector<nb::bytes>& names, int width, int height, bool keep,
               const Zone& zone, const PathRule& rule)
      : size_{width, height},
        keep_(keep),
        zone_(zone),
        records_(chart::ChartSize{std::clamp(width, chart::kMinChartSide, chart::kMaxChartSide),
                                  std::clamp(height, chart::kMinChartSide, chart::kMaxChartSide)}),
        buffer_(tickio::kReadBufferSize) {
    if (names.empty()) throw nb::value_error("a chart needs a file");
    for (const nb::bytes& name : names) paths_.emplace_back(name.c_str(), name.size());
    requireChartOfOneStock(paths_, rule, width, height);
    stock_ = chart::stockOfPathText(paths_[0], rule);
  }

  // Walks the next files, in the order named: each a path, or its bytes
  // fetched already (a uint8 array), or the errno of a fetch that failed.
  // Gives each one's errno (0 for a file opened and walked, kNotRegularFile).
  std::vector<int> walk(const std::vector<nb::object>& buffers, const std::vector<int>& errors) {
    const std::size_t first = walked_.size();
    if (buffers.size() != errors.size() || first + buffers.size() > paths_.size()) {
      throw nb::value_error("a chart walks the files it names, each once, in order");
    }
    std::vector<nb::bytes> names;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      names.emplace_back(paths_[first + i].data(), paths_[first + i].size());
    }
    const std::vector<columns::Source> sources = sourcesOf(names, buffers, errors);
    std::vector<int> failures(sources.size(), 0);
    nb::gil_scoped_release release;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      failures[i] = walkOne(paths_[first + i], sources[i]);
    }
    return failures;
  }

  // The SVG of the files walked; None where none could be opened.
  std::optional<std::string> svg() const {
    if (std::none_of(walked_.begin(), walked_.end(), [](const auto& f) { return f.opened; })) {
      return std::nullopt;
    }
    nb::gil_scoped_release release;
    return svgOf(chart::chartOf(stock_, walked_, records_, size_,
                                keep_ ? chart::ChartGaps::kKeep : chart::ChartGaps::kCollapse,
                                *zone_));
  }

 private:
  int walkOne(const std::string& path, const columns::Source& source) {
    records_.nextFile();
    if (source.fetchError != 0) {
      walked_.push_back({path, {}, false});
      return source.fetchError;
    }
    if (source.bytes) {
      tickio::MemoryInput input(*source.bytes);
      walked_.push_back({path, tickio::walkTickFile(input, source.bytes->size(), records_)});
      return 0;
    }
    tickio::InputFile file;
    tickio::FileStatus status;
    int error = file.open(path.c_str());
    if (error == 0) error = file.examine(status);
    if (error == 0 && !status.regular) error = kNotRegularFile;
    if (error != 0) {
      walked_.push_back({path, {}, false});
      return error;
    }
    tickio::FileInput input(file, {buffer_.data(), buffer_.size()});
    walked_.push_back({path, tickio::walkTickFile(input, status.knownSize(), records_)});
    if (walked_.back().walk.shape != tickio::WalkResult::Shape::kReadFailed) return 0;
    return file.error() != 0 ? file.error() : EIO;
  }

  chart::ChartSize size_;
  bool keep_;
  Zone zone_;                       // held: the chart is drawn after the calls that walk it
  std::vector<std::string> paths_;  // never resized after construction: walked_ views them
  std::string stock_;
  chart::ChartRecords records_;
  std::vector<chart::ChartFile> walked_;
  std::vector<unsigned char> buffer_;
};

// The chart of records of one stock from columns of any frame: `stock` as
// the title names it, the times on the clock of the offset, one run of
// records (times compared with the one before throughout).
std::string chartColumns(const std::string& stock, Column<std::int32_t> time, Column<float> price,
                         Column<std::int64_t> volume, int width, int height, bool keep,
                         const Zone& zone) {
  const std::size_t rows = time.shape(0);
  if (price.shape(0) != rows || volume.shape(0) != rows) {
    throw nb::value_error("the columns of a chart must be of one length");
  }
  requireChartSize(width, height);
  const chart::ChartSize size{width, height};
  nb::gil_scoped_release release;
  chart::ChartRecords records(size);
  for (std::size_t row = 0; row < rows; ++row) records.add(time(row), price(row), volume(row));
  const chart::ChartFile frame{"", walkOf("ok", 0, static_cast<std::int64_t>(rows), rows)};
  return svgOf(chart::chartOf(stock, {&frame, 1}, records, size,
                              keep ? chart::ChartGaps::kKeep : chart::ChartGaps::kCollapse, *zone));
}

// A file followed for Python: looks and waits, each without the GIL.
class Follower {
 public:
  Follower(std::string path, int intervalMs, const Zone& zone)
      : followed_(path),
        changes_(path, intervalMs),
        decoded_(*zone),
        zone_(zone),
        buffer_(new unsigned char[tickio::kReadBufferSize]) {}

  // (change, waiting, not regular, errno, [(first ordinal, columns, ArrowTable)], (tick
  // total, record count, size) or None): change is "", "truncated", "replaced" or "gone";
  // each run of new records, in order; the header and size last read.
  nb::tuple look(bool reopen) {
    tickio::FollowedFile::Look seen;
    std::vector<columns::RecordColumns::Run> runs;
    bool complete = true;
    {
      nb::gil_scoped_release release;
      seen = followed_.look(decoded_, {buffer_.get(), tickio::kReadBufferSize}, reopen);
      complete = decoded_.take(runs);
    }
    if (!complete) throw std::bad_alloc();
    using Change = tickio::FollowedFile::Change;
    const char* change = seen.change == Change::kTruncated  ? "truncated"
                         : seen.change == Change::kReplaced ? "replaced"
                         : seen.change == Change::kGone     ? "gone"
                                                            : "";
    nb::list batches;
    const Zone zone = zone_;
    for (columns::RecordColumns::Run& run : runs) {
      auto ordinals = std::make_shared<Ordinals>(Ordinals{std::move(run.columns), 1, {}});
      ordinals->first = run.first + 1;
      batches.append(nb::make_tuple(
          run.first + 1, columnDict(ordinals->columns),
          ArrowTable([=] { return tickTable(ordinals->columns, *zone, nullptr, ordinals->made()); },
                     ordinals)));
    }
    // The header and size the look read, for the batches' counts.
    nb::object header = nb::none();
    if (const auto& read = followed_.header()) {
      header = nb::make_tuple(read->tickTotal, read->recordCount, followed_.size());
    }
    return nb::make_tuple(change, seen.waiting, seen.notRegular, seen.error, batches, header);
  }

  void wait(int timeoutMs) {
    nb::gil_scoped_release release;
    changes_.wait(timeoutMs);
  }

  bool notified() const { return changes_.notified(); }

 private:
  tickio::FollowedFile followed_;
  tickio::ChangeWait changes_;
  columns::RecordColumns decoded_;
  Zone zone_;
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace

NB_MODULE(_tickfile, m) {
  m.doc() = "Tick files read into columns (the binding under tickfile).";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw nb::python_error();
  // Rules and tables may outlive the interpreter's last collection, held by
  // another extension's state (a polars plan holds a scan's rule): not leaks.
  nb::set_leak_warnings(false);

  nb::class_<Outcome>(m, "Outcome", "How reading one file ended, and its check's values.")
      .def_ro("status", &Outcome::status)
      .def_prop_ro("size", [](const Outcome& o) { return o.values.size; })
      .def_prop_ro("tick_total", [](const Outcome& o) { return o.values.tickTotal; })
      .def_prop_ro("record_count", [](const Outcome& o) { return o.values.recordCount; })
      .def_prop_ro("records_present", [](const Outcome& o) { return o.values.recordsPresent; })
      .def_prop_ro("first_time", [](const Outcome& o) { return o.values.firstTime; })
      .def_prop_ro("last_time", [](const Outcome& o) { return o.values.lastTime; })
      .def_prop_ro("time_backwards", [](const Outcome& o) { return o.values.timeBackwards; })
      .def_prop_ro("non_finite_prices", [](const Outcome& o) { return o.values.nonFinitePrices; })
      .def_prop_ro("trailing_bytes", [](const Outcome& o) { return o.values.trailingBytes; })
      .def_prop_ro("records_past_count", [](const Outcome& o) { return o.values.recordsPastCount; })
      .def_prop_ro("digest",
                   [](const Outcome& o) {
                     // The bytes read's digest, as text: none for a file not read, or
                     // read with none asked for.
                     char text[17];
                     std::snprintf(text, sizeof text, "%016llx",
                                   static_cast<unsigned long long>(o.digest));
                     return o.digest == 0 ? std::string() : std::string(text);
                   })
      .def_ro("failure", &Outcome::failure)
      .def_ro("error", &Outcome::error)
      .def_prop_ro("message",
                   [](const Outcome& o) { return nb::bytes(o.message.data(), o.message.size()); });

  nb::class_<Zone>(m, "ClockZone",
                   "A clock's zone: the offset east of UTC each wall time is read at.")
      .def(
          "__init__",
          [](Zone* zone, const std::string& name, std::int32_t initial,
             const std::vector<std::pair<std::int64_t, std::int32_t>>& transitions) {
            std::vector<dump::ZoneTransition> changes;
            changes.reserve(transitions.size());
            for (const auto& [instant, offset] : transitions) changes.push_back({instant, offset});
            new (zone) Zone{std::make_shared<const dump::ClockZone>(name, initial, changes)};
          },
          nb::arg("name"), nb::arg("initial"), nb::arg("transitions"),
          "The zone `name` (as Arrow labels timestamps with it): `initial` seconds east of UTC, "
          "then each (instant in seconds since the epoch, offset from then on), ascending.")
      .def_prop_ro("name", [](const Zone& zone) { return zone->name(); })
      .def(
          "wall_offset", [](const Zone& zone, std::int64_t wall) { return zone->wallOffset(wall); },
          nb::arg("wall"),
          "The offset a wall time (counted as if it were UTC) is read at: of two readings the "
          "earlier instant's, for a skipped one the offset before the change.");

  nb::class_<Outcomes>(m, "Outcomes", "The outcomes of a read of many files, one a path.")
      .def("__len__", &Outcomes::size)
      .def("__getitem__", &Outcomes::at, nb::arg("index"));

  nb::class_<ArrowTable>(m, "ArrowTable")
      .def("schema", &ArrowTable::schema, "A PyCapsule 'arrow_schema' of the table's schema.")
      .def("stream", &ArrowTable::stream,
           "A PyCapsule 'arrow_array_stream' over the table; a fresh one on every call.")
      .def("ordinal", &ArrowTable::ordinal,
           "Each record's number in its file, from 1 (int32), the table's own memory.");

  m.def(
      "read_file",
      [](nb::bytes path, nb::object buffer, const Zone& zone, std::uint64_t start) {
        const columns::Source source = sourcesOf({path}, {buffer}, {0}).front();
        columns::FileColumns read;
        {
          nb::gil_scoped_release release;
          read = columns::readFile(source, *zone, start);
        }
        nb::object columns = nb::none();
        nb::object arrow = nb::none();
        if (read.columns.time) {
          columns = columnDict(read.columns);
          auto ordinals = std::make_shared<Ordinals>(Ordinals{read.columns, 1, {}});
          // Where the records before `start` were passed over, as far as the file had them.
          ordinals->first = std::min<std::uint64_t>(start, read.outcome.check.recordsPresent) + 1;
          arrow = nb::cast(ArrowTable(
              [=] { return tickTable(ordinals->columns, *zone, nullptr, ordinals->made()); },
              ordinals));
        }
        return nb::make_tuple(outcomeOf(read.outcome), columns, arrow);
      },
      nb::arg("path"), nb::arg("buffer").none(), nb::arg("zone"), nb::arg("start") = 0,
      "Reads one file, named by path, from its bytes where buffer (a uint8 array) is given, "
      "from its record `start` (from 0): (outcome, columns or None, ArrowTable or None).");

  nb::class_<PathRule>(m, "PathRule",
                       "How paths name stocks and days: the default rule, or a layout.")
      .def(
          "__init__",
          [](PathRule* rule, const std::string& layout,
             const std::vector<std::pair<nb::bytes, std::string>>& exchanges) {
            std::vector<dump::ExchangeName> names;
            for (const auto& [name, code] : exchanges) {
              names.push_back({std::string(name.c_str(), name.size()), code});
            }
            new (rule) PathRule(layout, std::move(names));
          },
          nb::arg("layout"), nb::arg("exchanges"),
          "A rule for a layout ('' for the default rule) and (name bytes, code) of exchanges; "
          "ValueError for a layout it cannot take.")
      .def_prop_ro("layout", &PathRule::layout)
      .def(
          "keys",
          [](const PathRule& rule, const std::vector<nb::bytes>& paths) {
            nb::list found;
            for (const nb::bytes& path : paths) {
              found.append(keysObject(std::string(path.c_str(), path.size()), rule));
            }
            return found;
          },
          nb::arg("paths"),
          "Each path's (name, exchange or None, symbol, days of its date or None); None for a "
          "path that does not fit the layout.")
      .def(
          "stock_folders",
          [](const PathRule&, nb::bytes path) {
            return dump::nameText(PathRule::stockFolders({path.c_str(), path.size()}));
          },
          nb::arg("path"),
          "The folders of a path that may tell its stock apart (those naming no date), as text.")
      .def(
          "mismatch",
          [](const PathRule& rule, nb::bytes path) {
            return dump::layoutMismatchText(
                dump::shownName({path.c_str(), path.size()}, dump::Encoding::kUtf8), rule.layout());
          },
          nb::arg("path"), "Why a path is refused: it does not fit the layout.");

  m.def(
      "read_files",
      [](const std::vector<nb::bytes>& paths, const std::vector<nb::object>& buffers,
         const std::vector<int>& errors, unsigned threads, bool keepDamaged, const Zone& zone,
         const PathRule& rule, const std::vector<std::int64_t>& sizes, std::int64_t rowLimit,
         const std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<std::int32_t>>>&
             slice,
         bool digest) {
        std::vector<columns::Source> sources = sourcesOf(paths, buffers, errors);
        if (slice && sources.size() != 1) throw nb::value_error("a slice is of one file");
        for (columns::Source& source : sources) {
          if (rowLimit >= 0) source.rowLimit = static_cast<std::uint64_t>(rowLimit);
          source.digest = digest;
        }
        if (!sizes.empty() && sizes.size() != sources.size()) {
          throw nb::value_error("sizes must match the paths one for one");
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          if (sizes[i] >= 0) sources[i].listedSize = static_cast<std::uint64_t>(sizes[i]);
        }
        KeysOfFiles of;
        columns::ManyColumns many;
        {
          nb::gil_scoped_release release;
          of = keysOfFiles(sources, rule);
          const columns::Damaged damaged =
              keepDamaged ? columns::Damaged::kKeep : columns::Damaged::kSkip;
          if (of.misfit < 0 && slice) {
            const auto& [first, count, recordCount] = *slice;
            many = columns::readSlice(sources.front(), {first, count, recordCount}, threads,
                                      damaged, *zone);
          } else if (of.misfit < 0) {
            many = columns::readFiles(sources, threads, damaged, *zone);
          }
        }
        if (of.misfit >= 0) return nb::make_tuple(of.misfit);
        const auto pathOf = pathsOf(sources);
        ReadObjects objects;
        objects.makeNames(of, pathOf);
        objects.make(of, many.kept, pathOf);
        // A slice's rows are numbered from its first record's.
        return readTuple(std::move(many), std::move(of), std::move(objects), zone,
                         slice ? std::get<0>(*slice) + 1 : 1);
      },
      nb::arg("paths"), nb::arg("buffers"), nb::arg("errors"), nb::arg("threads"),
      nb::arg("keep_damaged"), nb::arg("zone"), nb::arg("rule"),
      nb::arg("sizes") = std::vector<std::int64_t>{}, nb::arg("row_limit") = -1,
      nb::arg("slice").none() = nb::none(), nb::arg("digest") = false,
      "Reads many files (each by path, or from its bytes, or failed in its fetch, as for "
      "sources; with `sizes`, each file's size as listed, -1 where none is known; with "
      "`row_limit` at least 0, at most that many of each file's first records; with "
      "`slice`, (first, count, header count or None), only those records of the one file given, "
      "on `threads` threads, unreadable where it is not as listed or as counted; with `digest`, "
      "each outcome's digest of the bytes read, else none) into one table: (-1, outcomes (a "
      "sequence, one a path), columns, ArrowTable, indices of the "
      "paths read, checks ArrowTable, a function giving {column: (dictionary texts, each "
      "row's index in them, -1 for none)} for file, exchange and symbol, each path's name, "
      "the exchange or None, symbol and date (a datetime.date) or None of each path read, and the "
      "index of the first path not read whole and ok, or -1); (i,) alone, nothing read, "
      "where path i does not fit the rule's layout.");

  m.def(
      "record_slices",
      [](std::uint64_t size, std::uint64_t bytes) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;
        for (const columns::RecordSlice& slice : columns::recordSlices(size, bytes)) {
          slices.emplace_back(slice.first, slice.count);
        }
        return slices;
      },
      nb::arg("size"), nb::arg("bytes"),
      "The (first record, count) slices, in order, of about `bytes` of records each (never "
      "fewer records than one read of the walk takes), that cover the whole records of a file "
      "of `size` bytes; one slice for a file of no more.");

  m.def(
      "check_files",
      [](const std::vector<nb::bytes>& paths, const std::vector<nb::object>& buffers,
         const std::vector<int>& errors, unsigned threads, const Zone& zone, const PathRule& rule) {
        std::vector<columns::Source> sources = sourcesOf(paths, buffers, errors);
        // A manifest's checksums are these digests.
        for (columns::Source& source : sources) source.digest = true;
        columns::FileOutcomes outcomes;
        std::vector<std::string> names(sources.size());
        std::vector<std::size_t> misfits;
        {
          nb::gil_scoped_release release;
          std::vector<columns::Source> fitting;
          for (std::size_t i = 0; i < sources.size(); ++i) {
            names[i] = dump::nameText(sources[i].name);
            if (rule.keysOf(sources[i].name)) {
              fitting.push_back(std::move(sources[i]));
            } else {
              misfits.push_back(i);
            }
          }
          outcomes = columns::checkFiles(fitting, threads);
          // A file the layout refuses is unreadable by it: checked no further.
          for (const std::size_t i : misfits) {
            columns::FileOutcome refused;
            refused.path = std::string(paths[i].c_str(), paths[i].size());
            refused.failure = columns::Failure::kRead;
            refused.check.status = tickio::CheckStatus::kUnreadable;
            refused.message = dump::layoutMismatchText(
                dump::shownName(refused.path, dump::Encoding::kUtf8), rule.layout());
            outcomes.insert(outcomes.begin() + static_cast<std::ptrdiff_t>(i), std::move(refused));
          }
        }
        nb::list listed = outcomeList(outcomes);
        for (const std::size_t i : misfits) {
          Outcome outcome = outcomeOf(outcomes[i]);
          outcome.failure = "layout";
          listed[i] = nb::cast(outcome);
        }
        auto checks = checkTable(outcomes, names, *zone);
        return nb::make_tuple(listed, ArrowTable([checks] { return checks; }), names);
      },
      nb::arg("paths"), nb::arg("buffers"), nb::arg("errors"), nb::arg("threads"), nb::arg("zone"),
      nb::arg("rule"),
      "Checks many files: (outcomes, checks ArrowTable, each path's name); a file that does not "
      "fit the rule's layout is unreadable, its failure 'layout'.");

  m.def(
      "shown_name",
      [](nb::bytes path) {
        return dump::shownName(std::string_view(path.c_str(), path.size()), dump::Encoding::kUtf8);
      },
      nb::arg("path"),
      "A name as messages show it, as tickcat shows it: on one line, control characters and "
      "bytes that are not UTF-8 escaped as C writes them (\\n, \\033, \\326).");

  m.def(
      "name_text",
      [](nb::bytes path) { return dump::nameText(std::string_view(path.c_str(), path.size())); },
      nb::arg("path"),
      "A name as UTF-8 text that tells names apart, as tickcat writes it: UTF-8 as itself, GBK "
      "decoded, other bytes as \\xNN (a backslash doubled there), a path component at a time.");

  m.def(
      "files_under",
      [](nb::bytes top) {
        std::vector<std::string> files;
        {
          nb::gil_scoped_release release;
          files = columns::filesUnder(std::string(top.c_str(), top.size()));
        }
        nb::list found;
        for (const std::string& path : files) found.append(nb::bytes(path.data(), path.size()));
        return found;
      },
      nb::arg("top"),
      "The paths of the entries under a folder that are not folders, each folder's sorted, "
      "its files before its subfolders; links followed, each folder entered once.");

  m.def(
      "is_url",
      [](nb::bytes path) {
        return dump::isUrl({path.c_str(), path.size()});
      },
      nb::arg("path"), "Whether a path (its UTF-8 bytes) is a URL, as every listing tells one.");
  m.def("read_local", &readLocal, nb::arg("givens"), nb::arg("threads"), nb::arg("keep_damaged"),
        nb::arg("zone"), nb::arg("rule"), nb::arg("folders"),
        "read_files of `givens` where each is plainly a local path to something there (a str, "
        "bytes or os.PathLike naming no URL: a file, or with `folders` a folder, which gives "
        "the tick files under it): (the paths read as given, read_files' tuple); (the path "
        "given, (i, its bytes)) where path i does not fit the rule's layout, nothing read; None "
        "where any item is not such a path.");
  m.def("local_sources", &localSources, nb::arg("givens"), nb::arg("type"),
        "Each item of `givens` that is plainly a local file that is there (a str or bytes "
        "naming no URL, no folder), as a `type` of (given, bytes, None, None, size or None); "
        "None for any other item.");
  m.def("tick_sources_under", &tickSourcesUnder, nb::arg("top"), nb::arg("type"),
        "The tick files under a folder (names ending in .L2D in any case), each once, as "
        "`type`s of (text, bytes, None, None, size), in the order files_under gives.");

  m.def(
      "path_kinds",
      [](const std::vector<nb::bytes>& paths, unsigned threads) {
        const std::vector<std::string> names = namesOf(paths);
        std::vector<columns::PathKind> kinds;
        {
          nb::gil_scoped_release release;
          kinds = columns::kindsOf(names, threads);
        }
        nb::list found;
        for (const columns::PathKind& kind : kinds) {
          const bool sized = kind.status.error == 0 && kind.status.inode != 0;
          found.append(nb::make_tuple(kind.exists, kind.folder,
                                      sized ? nb::cast(kind.status.size) : nb::none()));
        }
        return found;
      },
      nb::arg("paths"), nb::arg("threads"),
      "(anything there, links not followed; a folder, links followed; its size, or None where "
      "it has no status or no identity) of each path, on up to `threads` threads.");

  m.def(
      "file_statuses",
      [](const std::vector<nb::bytes>& paths, unsigned threads) {
        const std::vector<std::string> names = namesOf(paths);
        std::vector<columns::FileStatus> statuses;
        {
          nb::gil_scoped_release release;
          statuses = columns::statusesOf(names, threads);
        }
        nb::list found;
        for (const columns::FileStatus& status : statuses) {
          found.append(nb::make_tuple(status.size, status.device, status.inode, status.error,
                                      status.modified));
        }
        return found;
      },
      nb::arg("paths"), nb::arg("threads"),
      "(size, device, inode, errno, modified in nanoseconds) of each path, links followed, on up "
      "to `threads` threads.");

  nb::class_<ChartDrawing>(m, "ChartDrawing",
                           "The chart of files of one stock, walked straight from them a group "
                           "at a time, as tickcat draws it.")
      .def(nb::init<const std::vector<nb::bytes>&, int, int, bool, const Zone&, const PathRule&>(),
           nb::arg("names"), nb::arg("width"), nb::arg("height"), nb::arg("keep"), nb::arg("zone"),
           nb::arg("rule"))
      .def("walk", &ChartDrawing::walk, nb::arg("buffers"), nb::arg("errors"),
           "Walks the next files (a buffer or None, and an errno, each); their errnos, 0 where "
           "walked, -1 for a file that is not a regular one.")
      .def("svg", &ChartDrawing::svg, "The SVG of the files walked; None where none opened.");
  m.def("chart_columns", &chartColumns, nb::arg("stock"), nb::arg("time"), nb::arg("price"),
        nb::arg("volume"), nb::arg("width"), nb::arg("height"), nb::arg("keep"), nb::arg("zone"),
        "The SVG chart of records of one stock given as columns (time on the zone's wall clock, "
        "price, volume), titled by `stock`.");
  m.def("chart_svg", &chartSvg, nb::arg("names"), nb::arg("statuses"), nb::arg("sizes"),
        nb::arg("counts"), nb::arg("time"), nb::arg("price"), nb::arg("volume"),
        nb::arg("file").none(), nb::arg("width"), nb::arg("height"), nb::arg("keep"),
        nb::arg("zone"), nb::arg("rule"),
        "The SVG chart, as tickcat draws it, of the records of files of one stock: each file "
        "named by its path, with its status, size and count; rows of file i where `file` is i "
        "(None for one file). ValueError for files of several stocks, of one symbol of no "
        "known exchange from several folders, or that do not fit the rule's layout.");

  nb::class_<Follower>(m, "Follower", "A tick file followed as a writer appends to it.")
      .def(
          "__init__",
          [](Follower* follower, nb::bytes path, int intervalMs, const Zone& zone) {
            new (follower) Follower(std::string(path.c_str(), path.size()), intervalMs, zone);
          },
          nb::arg("path"), nb::arg("interval_ms"), nb::arg("zone"))
      .def("look", &Follower::look, nb::arg("reopen"),
           "One look: (change, waiting, not_regular, errno, [(first ordinal, columns, "
           "ArrowTable)], (tick_total, record_count, size) or None) with the records counted "
           "since the last.")
      .def("wait", &Follower::wait, nb::arg("timeout_ms"),
           "Waits for a change, the interval or timeout_ms (negative: the interval), without "
           "the GIL; a signal ends it early.")
      .def_prop_ro("notified", &Follower::notified,
                   "True where the system tells of changes (inotify), not only the interval.");

  m.def(
      "threads_for",
      [](unsigned threads, std::size_t jobs) { return columns::threadsFor(threads, jobs); },
      nb::arg("threads"), nb::arg("jobs"),
      "The threads a call with `threads` uses for `jobs` files.");

  m.attr("__version__") = TICKFILE_VERSION;

  m.def("records_present", &tickfile::recordsPresent, nb::arg("size"),
        "The whole records a file of `size` bytes holds past its header.");

  m.def("available_cores", &columns::availableCores,
        "The cores this process may run on: its CPU affinity, lowered to its control group's CPU "
        "quota where one is set.");
}
