/*
 * Keeps a timer's state in atomics, so that other threads can arm or stop it while the timer
 * thread polls isDue() and calls fire(). After the callback, fire() reads that state again to
 * decide whether the timer stays active.
 */
#include "gatewarden/src/timer/Timer.hpp"

#include <chrono>
#include <exception>

#include "framework/Logger.hpp"

namespace gatewarden {
namespace {

std::int64_t toNs(MonotonicClock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr std::int64_t kNsPerMs = 1000000;

}  // namespace

Timer::Timer(Callback callback, std::int32_t value_ms, const MonotonicClock& clock)
    : callback_(std::move(callback)), value_(value_ms), deadline_ns_(toNs(clock.now())), clock_(clock) {}

Timer::~Timer() { stop(); }

void Timer::armAt(bool periodic) {
  deadline_ns_.store(toNs(clock_.now()) + value_ * kNsPerMs);
  periodic_.store(periodic);
  ++armCount_;
  // Set last, so that a stopped timer is not seen running with its old deadline.
  running_.store(true);
}

void Timer::arm() { armAt(false); }

void Timer::armPeriodic() { armAt(true); }

void Timer::stop() {
  // The exchange lets only one of several concurrent stops log; an expired one-shot timer is
  // destroyed silently.
  if (running_.exchange(false)) {
    WALLBOX_LOG(6, "Timer with value '%i'ms (remaining '%i'ms) stopped by external event", value_,
                     getRemainingMs());
  }
}

std::int32_t Timer::getRemainingMs() const {
  // Division truncates toward zero: a deadline passed by less than a millisecond still reads 0.
  return static_cast<std::int32_t>((deadline_ns_.load() - toNs(clock_.now())) / kNsPerMs);
}

bool Timer::isDue() const { return running_.load() && toNs(clock_.now()) >= deadline_ns_.load(); }

bool Timer::fire() {
  const bool periodic = periodic_.load();
  const std::uint64_t armedAs = armCount_.load();
  std::int64_t deadline = deadline_ns_.load();
  if (!periodic) {
    WALLBOX_LOG(6, "%s with value '%i' ms expired", "Timer", value_);
  }
  try {
    callback_();
  } catch (const std::exception& e) {
    WALLBOX_LOG(3, "Timer with value '%i' ms: callback failed: %s", value_, e.what());
  } catch (...) {
    WALLBOX_LOG(3, "Timer with value '%i' ms: callback failed with an unknown exception", value_);
  }
  if (armCount_.load() != armedAs) {
    // Re-armed by its own callback: it joins the active list again from the
    // pending list.
    return false;
  }
  // With value 100 and a deadline at 1000 ms, a callback run at 1007 ms leads to 1100, not 1107.
  if (periodic) {
    // Next deadline one period after the last, not after now: no drift.
    deadline_ns_.compare_exchange_strong(deadline, deadline + value_ * kNsPerMs);
    // False when the timer was stopped during the callback, so the active list drops it.
    return running_.load();
  }
  running_.store(false);
  return false;
}

}  // namespace gatewarden
