#pragma once

// A window of time that a test gives a daemon (a time-out it configures) and
// that must hold what the test does inside it: a restart, a kill, a start.
// How long those take depends on the machine and its load, so a window of a
// fixed length makes the test's verdict depend on the machine's speed. Here
// the window grows until it holds what it must.

#include <chrono>
#include <functional>
#include <iostream>

namespace testtools {

// Runs `attempt(window)` with `first`, then twice as long, and so on up to
// `longest`, until an attempt returns true; returns false when even the
// longest window did not hold (the test then fails). An attempt returns
// false only when its window passed before it had seen what it must see
// inside it (the steady clock, read after the last look, against the time
// the window began; the daemon's own window began no earlier): then it
// proves nothing. Before it returns false it leaves the daemons as the next
// attempt needs them (the rest of the window passed, what it gave
// withdrawn). What it checks once the window has held, it checks with
// EXPECT_... and returns true. Each window that did not hold is noted on
// standard error.
inline bool inGrowingWindows(std::chrono::seconds first, std::chrono::seconds longest,
                             const std::function<bool(std::chrono::seconds window)>& attempt)
{
    for (auto window = first; window <= longest; window *= 2) {
        if (attempt(window))
            return true;
        std::cerr << "a window of " << window.count() << " s passed before what it must hold was over\n";
    }
    return false;
}

}  // namespace testtools
