// The check of one tick file: its status, sizes and counts, and what its
// records hold that is worth knowing. tickcat's --check rows, its chart's notes
// and the Python package's check table all come from this one rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tickfile/tick_file.h"
#include "tickio/tick_walk.h"

namespace tickio {

// What a check counts over a file's records, in file order.
class CheckCounts final : public RecordVisitor {
 public:
  void records(tickfile::Bytes records, std::uint64_t first) override;
  // The next record of the file. Inline: readers that decode records call
  // it once a record.
  void add(const tickfile::TickRecord& record) {
    if (walked == 0) firstTime = record.time;
    if (walked > 0 && record.time < lastTime) ++timeBackwards;
    if (!std::isfinite(record.price)) ++nonFinitePrices;
    lastTime = record.time;
    ++walked;
  }
  // The next `count` records of the file, already decoded into columns: the
  // counts add() makes of each, in passes over plain arrays that the
  // compiler vectorizes.
  void addColumns(const std::int32_t* times, const float* prices, std::size_t count);

  std::uint64_t walked = 0;
  std::int32_t firstTime = 0;
  std::int32_t lastTime = 0;
  std::uint64_t timeBackwards = 0;  // records whose time is earlier than the one before
  std::uint64_t nonFinitePrices = 0;
};

enum class CheckStatus { kOk, kTruncated, kTooShort, kUnreadable };

// "ok", "truncated", "too-short", "unreadable".
std::string_view statusWord(CheckStatus status);

struct FileCheck {
  CheckStatus status = CheckStatus::kUnreadable;
  std::optional<std::uint64_t> size;  // unknown only for some unreadable files
  std::optional<tickfile::TickFileHeader> header;
  std::uint64_t recordsPresent = 0;  // whole records of those counted: at most the count
  std::uint64_t trailingBytes = 0;   // bytes after the counted records
  // Whole records of those trailing bytes: past the count, which a writer
  // updates after them, or left by one that stopped. Never read as records.
  std::uint64_t recordsPastCount = 0;
  CheckCounts counts;        // over the records walked
  std::uint64_t digest = 0;  // of the bytes walked (WalkResult::digest), 0 if not asked
};

// The check of a walked file. A failed read is unreadable, with the size
// known beforehand, if any.
FileCheck checkOf(const WalkResult& walk, const CheckCounts& counts,
                  std::optional<std::uint64_t> knownSize);

// The check of a file that could not be opened or examined.
FileCheck unreadableCheck(std::optional<std::uint64_t> size);

}  // namespace tickio
