/*
 * Gathers counts over a file's records and joins them with the outcome of a walk into one
 * FileCheck. Raw batches are decoded in records() and counted by add(), while decoded columns go
 * through addColumns(). Both carry on from the same walked and lastTime, so batches must arrive in
 * file order.
 */
#include "tickio/file_check.h"

#include <algorithm>

namespace tickio {

void CheckCounts::records(tickfile::Bytes records, std::uint64_t) {
  const std::size_t count = records.size() / tickfile::kRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    const auto record = tickfile::readRecordInRun(records, i);
    if (!record) break;  // cannot happen: i < count
    add(*record);
  }
}

void CheckCounts::addColumns(const std::int32_t* times, const float* prices, std::size_t count) {
  if (count == 0) return;
  // Only the file's first batch sets firstTime. A later one compares across the batch boundary, a
  // pair the loop below, starting at index 1, does not see.
  if (walked == 0) {
    firstTime = times[0];
  } else if (times[0] < lastTime) {
    ++timeBackwards;
  }
  // Times 5, 3, 4, 2 give two steps back: 3 after 5, and 2 after 4.
  std::uint64_t backwards = 0;
  for (std::size_t i = 1; i < count; ++i) backwards += times[i] < times[i - 1] ? 1 : 0;
  std::uint64_t nonFinite = 0;
  for (std::size_t i = 0; i < count; ++i) nonFinite += std::isfinite(prices[i]) ? 0 : 1;
  timeBackwards += backwards;
  nonFinitePrices += nonFinite;
  lastTime = times[count - 1];
  walked += count;
}

std::string_view statusWord(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk:
      return "ok";
    case CheckStatus::kTruncated:
      return "truncated";
    case CheckStatus::kTooShort:
      return "too-short";
    case CheckStatus::kUnreadable:
      break;
  }
  return "unreadable";
}

FileCheck checkOf(const WalkResult& walk, const CheckCounts& counts,
                  std::optional<std::uint64_t> knownSize) {
  using Shape = WalkResult::Shape;
  // Leaves before the counts are copied, so a partly read file reports none.
  if (walk.shape == Shape::kReadFailed) return unreadableCheck(knownSize);
  FileCheck check;
  check.size = walk.size;
  check.counts = counts;
  check.digest = walk.digest;
  switch (walk.shape) {
    case Shape::kReadFailed:  // handled above
    case Shape::kTooShortForHeader:
      check.status = CheckStatus::kTooShort;
      // The header stays empty and the record figures stay zero.
      return check;
    case Shape::kFewerRecordsThanCounted:
      check.status = CheckStatus::kTruncated;
      break;
    case Shape::kWellFormed:
      check.status = CheckStatus::kOk;
      break;
  }
  check.header = walk.header;
  check.recordsPresent = std::min(walk.counted, walk.present);
  // With 10 records counted and 12 whole ones present, recordsPresent is 10, recordsPastCount is 2
  // and trailingBytes covers those two plus any torn tail. The comparisons keep the unsigned
  // subtractions from wrapping.
  const std::uint64_t countedEnd = tickfile::recordOffset(walk.counted);
  check.trailingBytes = walk.size > countedEnd ? walk.size - countedEnd : 0;
  check.recordsPastCount = walk.present > walk.counted ? walk.present - walk.counted : 0;
  return check;
}

FileCheck unreadableCheck(std::optional<std::uint64_t> size) {
  FileCheck check;
  check.size = size;
  return check;
}

}  // namespace tickio
