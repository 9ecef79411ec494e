#pragma once

#include <chrono>
#include <cstdint>

// The two clocks of gatewarden, each behind an interface so that tests can
// drive time by hand.

namespace gatewarden {

// Wall-clock time: expiry dates, cache ages and the delayed saves.
class WallClock {
public:
  virtual ~WallClock() = default;
  // Whole seconds since 1970-01-01 UTC, truncated to 32 bits.
  virtual std::uint32_t nowSeconds() const = 0;
  // The system clock; lives as long as the process.
  static const WallClock& system();
};

// Monotonic time: the deadlines of the timers.
class MonotonicClock {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual TimePoint now() const = 0;
  // std::chrono::steady_clock; lives as long as the process.
  static const MonotonicClock& system();
};

}  // namespace gatewarden
