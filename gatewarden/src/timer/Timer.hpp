#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden {

// One software timer of the TimerTask, held by std::shared_ptr: the owner
// that started it and the timer thread share it. Its deadline is measured
// against a monotonic clock; there is no tick counting, so a periodic timer
// keeps its phase.
class Timer {
public:
  using Callback = std::function<void()>;

  // `value_ms`: period or delay in milliseconds. `clock` must outlive the
  // timer (TimerTask::makeTimer hands in the task's own clock).
  Timer(Callback callback, std::int32_t value_ms, const MonotonicClock& clock = MonotonicClock::system());
  // Stops the timer (with the stop line when it was running).
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // deadline := now + value, running; one-shot resp. periodic. Normally
  // called through TimerTask::startTimer / startPeriodicTimer.
  void arm();
  void armPeriodic();

  // When running: clears it and logs at priority 6 with the remaining time.
  // Any thread, also the timer's own callback; takes effect at the next tick.
  void stop();

  std::int32_t getValue() const { return value_; }
  // Deadline minus now in whole milliseconds; negative once it has passed.
  std::int32_t getRemainingMs() const;
  bool isRunning() const { return running_.load(); }
  bool isPeriodic() const { return periodic_.load(); }

private:
  friend class TimerTask;

  // True when running and the clock has reached the deadline.
  bool isDue() const;
  // Runs the callback on the timer thread (a throwing callback is logged at
  // priority 3) and re-arms a periodic timer or ends a one-shot one.
  // Returns whether the timer stays in the active list.
  bool fire();
  void armAt(bool periodic);

  Callback callback_;
  std::atomic<bool> periodic_{false};
  const std::int32_t value_;
  // Monotonic deadline in nanoseconds of the clock's epoch.
  std::atomic<std::int64_t> deadline_ns_;
  std::atomic<bool> running_{false};
  // Counts arm calls, so that fire() leaves a timer alone that its own
  // callback has re-armed.
  std::atomic<std::uint64_t> armCount_{0};
  const MonotonicClock& clock_;
};

}  // namespace gatewarden
