/*
 * Implements the wall, monotonic and boot clocks on the system's time sources. Each system() hands
 * out one function-local static, built on first use and shared by its callers.
 */
#include "gatewarden/src/util/Clock.hpp"

#include <ctime>

namespace gatewarden {
namespace {

class SystemWallClock final : public WallClock {
public:
  std::uint32_t nowSeconds() const override {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Drops the fraction of a second; 32 unsigned bits hold Unix time until 2106.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
  }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class SystemBootClock final : public BootClock {
public:
  std::uint64_t nowMs() const override {
    timespec now{};
    // Cannot fail for a clock id the kernel has had since 2.6.39.
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Widened before multiplying, so the product is 64-bit whatever the size of tv_sec: 3 s and
    // 250000000 ns give 3250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  }
};

}  // namespace

const WallClock& WallClock::system() {
  static const SystemWallClock clock;
  return clock;
}

const MonotonicClock& MonotonicClock::system() {
  static const SystemMonotonicClock clock;
  return clock;
}

const BootClock& BootClock::system() {
  static const SystemBootClock clock;
  return clock;
}

}  // namespace gatewarden
