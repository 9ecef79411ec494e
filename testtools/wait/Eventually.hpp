#pragma once

// Waiting on a condition with a deadline instead of a bare sleep. The
// condition is made true by another thread or process (a daemon under test,
// a simulator, a worker); a test that waits for callbacks of its own main
// context pumps it with testtools::pumpUntil (testtools/bus) instead.

#include <chrono>
#include <functional>
#include <thread>

namespace testtools {

// Polls `condition` every `interval` until it holds or `timeout` has passed;
// returns its last value (checked once more at the deadline). Runs on the
// calling thread; `condition` must be safe to call from it.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace testtools
