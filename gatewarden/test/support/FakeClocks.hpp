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

// Boot clock that only moves when the test says so.
class FakeBootClock : public BootClock {
public:
  explicit FakeBootClock(std::uint64_t startMs = 3600000) : ms_(startMs) {}
  std::uint64_t nowMs() const override { return ms_.load(); }
  void advanceMs(std::uint64_t ms) { ms_ += ms; }

private:
  std::atomic<std::uint64_t> ms_;
};

// A wall clock and a monotonic clock that move together when the test says
// so: the monotonic one follows every step of the wall clock forward and
// stands still when the wall clock is set back.
class FakeClocks : public WallClock, public MonotonicClock {
public:
  explicit FakeClocks(std::uint32_t start = 1700000000) : wall_(start) {}
  std::uint32_t nowSeconds() const override { return wall_.load(); }
  TimePoint now() const override { return TimePoint(std::chrono::seconds(steady_s_.load())); }
  void set(std::uint32_t seconds) {
    const std::uint32_t before = wall_.exchange(seconds);
    if (seconds > before) {
      steady_s_ += seconds - before;
    }
  }
  void advance(std::uint32_t seconds) { set(wall_.load() + seconds); }

private:
  std::atomic<std::uint32_t> wall_;
  std::atomic<std::int64_t> steady_s_{1000};
};

}  // namespace gatewarden::test
