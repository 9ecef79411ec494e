#pragma once

#include <cstdint>
#include <optional>

namespace gatewarden {

// Bookkeeping of a delayed save: the wall-clock second of the first change
// that is not yet saved (0 when nothing is pending). It takes no lock; the
// owner's mutex guards it.
class WriteBehind {
public:
  // Records a change at second `now` unless one is already pending.
  void markChanged(std::uint32_t now) {
    if (dirtySince_ == 0) {
      dirtySince_ = now == 0 ? 1 : now;
    }
  }

  bool isPending() const { return dirtySince_ != 0; }
  std::uint32_t dirtySince() const { return dirtySince_; }
  void clear() { dirtySince_ = 0; }

  // When a change has waited at least `delay_s` seconds at second `now` (or
  // the clock went back behind it), clears it and returns the second of the
  // first change, for restore() after a failed write; else none.
  std::optional<std::uint32_t> takeIfDue(std::uint32_t now, std::uint32_t delay_s) {
    if (dirtySince_ == 0 || (now >= dirtySince_ && now - dirtySince_ < delay_s)) {
      return std::nullopt;
    }
    const std::uint32_t since = dirtySince_;
    dirtySince_ = 0;
    return since;
  }

  // Puts a taken change back after its write failed, so the next check
  // tries again; a change made meanwhile keeps the earlier second.
  void restore(std::uint32_t since) {
    if (dirtySince_ == 0 || since < dirtySince_) {
      dirtySince_ = since;
    }
  }

private:
  std::uint32_t dirtySince_ = 0;
};

}  // namespace gatewarden
