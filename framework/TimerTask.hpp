#pragma once

#include "framework/CancellableAsyncTask.hpp"
#include "framework/Timer.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace framework {

// The timer thread: counts every started Timer down in ticks of 10 ms and
// runs the callbacks of the timers that are due, one after the other, on its
// own thread.
//
// Time is counted in passes, not read from a clock: a timer of value v fires
// in the first pass after which its remaining time is below 5 ms, i.e. after
// v rounded to the nearest 10 ms (at least one pass). Passes come late when
// callbacks take long; timers never fire early. Timers due in the same pass
// fire in the order in which they were started.
class TimerTask : public CancellableAsyncTask {
public:
    static constexpr int tick_ms = 10;

    // Waits between two passes of the running task; the default waits 10 ms
    // and returns early when the task is cancelled.
    using Pause = std::function<void()>;

    // Each pass counts `ticksPerPass` ticks (at least one): a pause that
    // stands for several ticks, as a clock sped up for tests does, wakes
    // the thread that much less often; timers then fire at the first pass
    // after they are due.
    explicit TimerTask(Pause pause = {}, int ticksPerPass = 1);
    // Stops and joins the thread, then releases the list's references (a
    // running timer whose last owner was the list logs its stop message).
    ~TimerTask() override;

    // Adds a one-shot timer and marks it running; logs "Timer with value
    // '%i'ms started" (priority 6). Any thread, also a timer callback. A
    // timer that is already in the list is not added twice.
    void startTimer(const std::shared_ptr<Timer>& timer);

    // The same for a periodic timer, which is re-armed each time it fires;
    // logs "Periodic timer with value '%i'ms started". A value below 5 ms
    // would be due again at once and spin the thread: it is raised to one
    // tick.
    void startPeriodicTimer(const std::shared_ptr<Timer>& timer);

    // One pass: drops the stopped timers, counts the others down by its ticks
    // and fires those that are due (a timer of value below 5 that a callback
    // starts fires in the same pass). run() calls it between pauses; tests
    // call it directly on a task that is not started.
    void pass();

protected:
    void run() override;

private:
    void add(const std::shared_ptr<Timer>& timer);
    void advance();
    void fire();

    Pause pause_;
    int ticksPerPass_;
    std::mutex mutex_;  // guards timers_ (never held while a callback runs)
    std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace framework
