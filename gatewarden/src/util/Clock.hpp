#pragma once

#include <chrono>
#include <cstdint>

// The clocks of gatewarden, each behind an interface so that tests can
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

// Time since the device booted, a suspend included (CLOCK_BOOTTIME): how
// long a stored authorisation has waited within one boot (the boot id says
// which boot). Neither a step of the wall clock nor a restart of gatewarden
// moves it.
class BootClock {
public:
  virtual ~BootClock() = default;
  // Milliseconds since the boot.
  virtual std::uint64_t nowMs() const = 0;
  // The kernel's CLOCK_BOOTTIME; lives as long as the process.
  static const BootClock& system();
};

}  // namespace gatewarden
