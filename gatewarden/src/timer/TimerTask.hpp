#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "gatewarden/src/timer/CancellableAsyncTask.hpp"
#include "gatewarden/src/timer/Timer.hpp"
#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden {

// gatewarden's timer thread: every tick (10 ms by default) it fires the
// timers whose deadline has come, one after the other, in the order in which
// they were started. Callbacks run on this thread; one that throws is logged
// at priority 3 and the thread goes on.
class TimerTask : public CancellableAsyncTask {
public:
  // `clock` must outlive the task and its timers; `tickPeriod` is the pause
  // between two ticks of run().
  explicit TimerTask(const MonotonicClock& clock = MonotonicClock::system(),
                     std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(10));
  // Cancels and joins the worker (with the priority-6 message when the owner
  // had not cancelled), then drops the timers.
  ~TimerTask() override;

  // A timer on this task's clock, not yet started.
  std::shared_ptr<Timer> makeTimer(Timer::Callback callback, std::int32_t value_ms) const;

  // Arms the timer at once; it joins the active list at the next tick, so it
  // fires no earlier than that tick even with value 0. Any thread.
  void startTimer(const std::shared_ptr<Timer>& timer);
  void startPeriodicTimer(const std::shared_ptr<Timer>& timer);

  // One tick: take over the timers started since the last tick, then fire
  // the due ones. Called by run(); a test that never starts the task may call
  // it itself (one thread only).
  void tick();

  const MonotonicClock& clock() const { return clock_; }

protected:
  void run() override;

private:
  void addPending(const std::shared_ptr<Timer>& timer);

  const MonotonicClock& clock_;
  const std::chrono::milliseconds tickPeriod_;
  // Only the thread that ticks touches the active list.
  std::vector<std::shared_ptr<Timer>> active_;
  // Guards pending_ (the timers started since the last tick); never held
  // while a callback runs.
  std::mutex pendingMutex_;
  std::vector<std::shared_ptr<Timer>> pending_;
};

}  // namespace gatewarden
