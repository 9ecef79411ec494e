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
// calling thread; `condition` must be safe to call from it. A condition
// usually asks a daemon over the bus, which wakes the bus daemon and the
// daemon each time: the default of 20 ms keeps the waiting from taking
// the CPU that the daemons under test need; a test that must see a state
// that lasts less than that records it instead of polling for it.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20))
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
