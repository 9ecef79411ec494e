#pragma once

#include <atomic>
#include <functional>

namespace framework {

class TimerTask;

// A software timer counted down by a TimerTask in ticks of 10 ms.
//
// Held by std::shared_ptr: the owner that created it and the task's timer
// list share it. A timer is started once (TimerTask::startTimer or
// startPeriodicTimer); to count again, stop it and start a new one.
class Timer {
public:
    // `callback` runs on the timer thread when the timer expires; `value_ms`
    // is the time in milliseconds.
    Timer(std::function<void()> callback, int value_ms);
    // Stops the timer (see stop), then destroys the callback.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Stops a running timer and logs "Timer with value '%i'ms (remaining
    // '%i'ms) stopped by external event" (priority 6); does nothing
    // otherwise. Any thread, also the timer's own callback; takes effect at
    // the next pass of the task.
    void stop();

    bool isRunning() const { return running_.load(); }
    bool isPeriodic() const { return periodic_.load(); }
    // The value in milliseconds (a periodic value below half a tick is
    // raised to one tick when started).
    int value() const { return value_.load(); }
    // What is left in milliseconds; below 5 means due.
    int remaining() const { return remaining_.load(); }

private:
    friend class TimerTask;

    std::function<void()> callback_;
    std::atomic<bool> periodic_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> value_;
    std::atomic<int> remaining_;
};

}  // namespace framework
