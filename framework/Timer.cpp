/*
 * Holds a timer's count and ends it early; stop only clears the running flag and leaves the task's
 * list alone.
 */
#include "framework/Timer.hpp"

#include "framework/Logger.hpp"

namespace framework {

Timer::Timer(std::function<void()> callback, int value_ms)
    : callback_(std::move(callback)), value_(value_ms), remaining_(value_ms)
{
}

Timer::~Timer()
{
    stop();
}

void Timer::stop()
{
    // Of several concurrent callers, just the one that sees true logs.
    if (running_.exchange(false))
        WALLBOX_LOG(6, "Timer with value '%i'ms (remaining '%i'ms) stopped by external event", value_.load(),
                      remaining_.load());
}

}  // namespace framework
