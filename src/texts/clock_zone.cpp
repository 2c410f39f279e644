#include "texts/clock_zone.h"

#include <algorithm>

#include "texts/clock_text.h"

namespace dump {

namespace {

constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

// The index of the last of `from` at or before `at` (from[0] is the least).
std::size_t lastAtOrBefore(const std::vector<std::int64_t>& from, std::int64_t at) {
  return static_cast<std::size_t>(std::upper_bound(from.begin(), from.end(), at) - from.begin()) -
         1;
}

}  // namespace

ClockZone ClockZone::fixed(std::int32_t offset) {
  char text[8];
  const int minutes = offset / 60;
  return ClockZone(std::string(text, writeUtcOffset(text, minutes)), offset, {});
}

ClockZone::ClockZone(std::string name, std::int32_t initial,
                     const std::vector<ZoneTransition>& transitions)
    : name_(std::move(name)), wallFrom_{kLeast}, instantFrom_{kLeast}, offsets_{initial} {
  for (const ZoneTransition& change : transitions) {
    const std::int32_t before = offsets_.back();
    if (change.offset == before || change.instant <= instantFrom_.back()) continue;
    // Set back, the wall times of the hour repeated are read at the offset
    // before (the earlier instant); set forward, the skipped ones are too.
    // Either way the new offset reads wall times from the later of the two
    // readings the change has.
    const std::int64_t wall = change.instant + std::max(before, change.offset);
    wallFrom_.push_back(std::max(wall, wallFrom_.back()));
    instantFrom_.push_back(change.instant);
    offsets_.push_back(change.offset);
  }
}

ClockZone::Span ClockZone::wallSpan(std::int64_t wall) const {
  const std::size_t i = lastAtOrBefore(wallFrom_, wall);
  if (i + 1 == wallFrom_.size()) return {wallFrom_[i], kMost, offsets_[i], kMost, offsets_[i]};
  const std::int32_t after = offsets_[i + 1];
  const std::int64_t skipped =
      after > offsets_[i] ? instantFrom_[i + 1] + offsets_[i] : wallFrom_[i + 1];
  return {wallFrom_[i], wallFrom_[i + 1], offsets_[i], std::min(skipped, wallFrom_[i + 1]),
          after > offsets_[i] ? after : offsets_[i]};
}

char* writeZoneOffset(char* out, std::int32_t seconds) {
  out = writeUtcOffset(out, seconds / 60);
  const std::int32_t rest = seconds < 0 ? -seconds % 60 : seconds % 60;
  if (rest == 0) return out;
  *out++ = ':';
  *out++ = static_cast<char>('0' + rest / 10);
  *out++ = static_cast<char>('0' + rest % 10);
  return out;
}

std::int32_t ClockZone::instantOffset(std::int64_t instant) const {
  return offsets_[lastAtOrBefore(instantFrom_, instant)];
}

}  // namespace dump
