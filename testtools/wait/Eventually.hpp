#pragma once

// Waiting on a condition with a deadline instead of a bare sleep. The
// condition is made true by another thread or process (a daemon under test,
// a simulator, a worker); a test that waits for callbacks of its own main
// context pumps it with testtools::pumpUntil (testtools/bus) instead.

#include "Deadline.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace testtools {

// Polls `condition` every `interval` for `period`, which keeps its length;
// whether it held at some look (checked once more at the end). For what
// must not happen within a period: EXPECT_FALSE(seenWithin(..., 200ms)).
// Runs on the calling thread; `condition` must be safe to call from it.
inline bool seenWithin(const std::function<bool()>& condition, std::chrono::milliseconds period,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20))
{
    const auto end = std::chrono::steady_clock::now() + period;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Polls `condition` every `interval` until it holds or `timeout` (with the
// build's margin, see Deadline.hpp) has passed; returns its last value. A
// condition usually asks a daemon over the bus, which wakes the bus daemon
// and the daemon each time: the default of 20 ms keeps the waiting from
// taking the CPU that the daemons under test need; a test that must see a
// state that lasts less than that records it instead of polling for it.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20))
{
    return seenWithin(condition, scaled(timeout), interval);
}

}  // namespace testtools
