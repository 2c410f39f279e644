// The zone of the clock a tick file's times count. A time is the wall
// clock's reading counted as if it were UTC; the zone's rules say which
// offset east of UTC that reading had, and so the instant: the time less the
// offset. A wall time the clock read twice (when it was set back) is the
// earlier instant; one it skipped (set forward) is read at the offset before
// the change, which is the skipped time moved on by the gap.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace dump {

// A change of a zone's offset: from `instant` (seconds since the epoch, UTC)
// on, the clock is `offset` seconds east of UTC.
struct ZoneTransition {
  std::int64_t instant;
  std::int32_t offset;
};

class ClockZone {
 public:
  // One offset for all time, named as Arrow names it: "+08:00".
  static ClockZone fixed(std::int32_t offset);
  // A named zone: `initial` before the first transition, which ascend.
  ClockZone(std::string name, std::int32_t initial, const std::vector<ZoneTransition>& transitions);

  const std::string& name() const { return name_; }
  bool isFixed() const { return wallFrom_.size() == 1; }

  // The wall times [from, to) that are read at one offset. Those from
  // `skipped` on were skipped by the clock set forward to `after`: their
  // instants have that offset, and show the wall time moved on by the gap.
  struct Span {
    std::int64_t from;
    std::int64_t to;
    std::int32_t offset;
    std::int64_t skipped = to;
    std::int32_t after = offset;
  };
  Span wallSpan(std::int64_t wall) const;
  std::int32_t wallOffset(std::int64_t wall) const { return wallSpan(wall).offset; }
  std::int64_t instantOf(std::int64_t wall) const { return wall - wallOffset(wall); }

  // The offset the clock had at an instant.
  std::int32_t instantOffset(std::int64_t instant) const;

 private:
  std::string name_;
  // Wall times from wallFrom_[i] on are read at offsets_[i]; the instants
  // from instantFrom_[i] on have it. The first of each is the least int64.
  std::vector<std::int64_t> wallFrom_;
  std::vector<std::int64_t> instantFrom_;
  std::vector<std::int32_t> offsets_;
};

// A zone's offsets for wall times met mostly in order (a file's), keeping
// the span of the last one.
class WallOffsets {
 public:
  explicit WallOffsets(const ClockZone& zone) : zone_(zone) {}
  std::int32_t of(std::int64_t wall) {
    if (wall < span_.from || wall >= span_.to) span_ = zone_.wallSpan(wall);
    return span_.offset;
  }

 private:
  const ClockZone& zone_;
  ClockZone::Span span_{0, 0, 0, 0, 0};  // empty at first
};

// An offset east of UTC as "+HH:MM", or "+HH:MM:SS" where it has seconds
// (a local mean time's).
char* writeZoneOffset(char* out, std::int32_t seconds);

}  // namespace dump
