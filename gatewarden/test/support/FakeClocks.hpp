#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden::test {

// Wall clock that only moves when the test says so.
class FakeWallClock : public WallClock {
public:
  explicit FakeWallClock(std::uint32_t start = 1700000000) : now_(start) {}
  std::uint32_t nowSeconds() const override { return now_.load(); }
  void set(std::uint32_t seconds) { now_.store(seconds); }
  void advance(std::uint32_t seconds) { now_ += seconds; }

private:
  std::atomic<std::uint32_t> now_;
};

// Monotonic clock that only moves when the test says so.
class FakeMonotonicClock : public MonotonicClock {
public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void advanceMs(std::int64_t ms) { ns_ += ms * 1000000; }
  // Milliseconds since the start of the fake clock.
  std::int64_t nowMs() const { return ns_.load() / 1000000; }
  void setMs(std::int64_t ms) { ns_.store(ms * 1000000); }

private:
  std::atomic<std::int64_t> ns_{1000000000};
};

}  // namespace gatewarden::test
