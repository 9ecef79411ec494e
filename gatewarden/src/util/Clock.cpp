#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden {
namespace {

class SystemWallClock final : public WallClock {
public:
  std::uint32_t nowSeconds() const override {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
  }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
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

}  // namespace gatewarden
