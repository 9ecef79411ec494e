/*
 * Counts started timers down and runs their callbacks. The start methods put a timer in the list;
 * run alternates a pass with a pause until the task is cancelled, and a pass first counts down
 * (advance), then runs what is due (fire). The list is shared under mutex_, which is released
 * before a callback runs, so a callback can start timers itself.
 */
#include "framework/TimerTask.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <exception>

namespace framework {

namespace {

// Remaining time below which a timer is due: half a tick.
constexpr int dueBelow_ms = 5;

}  // namespace

TimerTask::TimerTask(Pause pause, int ticksPerPass)
    : pause_(std::move(pause)), ticksPerPass_(std::max(ticksPerPass, 1))
{
    if (!pause_)
        pause_ = [this] { waitForCancel(std::chrono::milliseconds(tick_ms)); };
}

TimerTask::~TimerTask()
{
    // Must come first: the thread uses pause_ and the list, which are gone once this destructor
    // ends.
    finish();
    // Declared outside the lock's scope, so the timers and their callbacks are destroyed with the
    // mutex free.
    std::vector<std::shared_ptr<Timer>> timers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timers.swap(timers_);
    }
}

// The caller holds mutex_.
void TimerTask::add(const std::shared_ptr<Timer>& timer)
{
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end())
        timers_.push_back(timer);
    timer->running_ = true;
}

void TimerTask::startTimer(const std::shared_ptr<Timer>& timer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        add(timer);
    }
    WALLBOX_LOG(6, "Timer with value '%i'ms started", timer->value());
}

void TimerTask::startPeriodicTimer(const std::shared_ptr<Timer>& timer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Values from 5 to 9 can stay: a timer re-armed with 5 is not below the limit, so the loop
        // in fire ends.
        if (timer->value_ < dueBelow_ms) {
            timer->value_ = tick_ms;
            timer->remaining_ = tick_ms;
        }
        timer->periodic_ = true;
        add(timer);
    }
    WALLBOX_LOG(6, "Periodic timer with value '%i'ms started", timer->value());
}

void TimerTask::run()
{
    while (!isCancelled()) {
        pass();
        pause_();
    }
}

void TimerTask::pass()
{
    advance();
    fire();
}

void TimerTask::advance()
{
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const std::shared_ptr<Timer>& t) { return !t->running_; }),
                  timers_.end());
    for (auto& timer : timers_)
        timer->remaining_ -= tick_ms * ticksPerPass_;
}

void TimerTask::fire()
{
    // Searches from the start after each callback, which may have changed the list and so
    // invalidated an iterator.
    for (;;) {
        std::shared_ptr<Timer> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find_if(timers_.begin(), timers_.end(), [](const std::shared_ptr<Timer>& t) {
                return t->running_ && t->remaining_ < dueBelow_ms;
            });
            if (it == timers_.end())
                return;
            due = *it;
            // Re-arming takes the full value and carries no lateness over: at one tick per pass,
            // 25 counts 15, 5, -5 and fires every third pass.
            if (due->periodic_)
                due->remaining_ = due->value_.load();
            else
                due->running_ = false;
        }
        WALLBOX_LOG(6, "%s with value '%i'ms expired", due->periodic_ ? "Periodic Timer" : "Timer", due->value());
        // A throwing callback must not end the timer thread: every other
        // timer of the daemon runs on it.
        try {
            due->callback_();
        } catch (const std::exception& e) {
            WALLBOX_LOG(3, "Timer callback (value '%i'ms) failed: %s", due->value(), e.what());
        } catch (...) {
            WALLBOX_LOG(3, "Timer callback (value '%i'ms) failed with an unknown exception", due->value());
        }
    }
}

}  // namespace framework
