#pragma once

// The margin of a test's deadlines. A deadline guards a test against a hang:
// a daemon that never answers, a program that never ends. It must not judge
// how fast the machine is. A sanitizer build runs every program several
// times slower, and on a busy machine a program waits for a core as well, so
// every wait of the shared test tools (eventually, pumpUntil, a child's or a
// daemon's start and end, runCommand, the simulated board's request log)
// grows its deadline by the factor the build was configured with
// (WALLBOX_TEST_DEADLINE_SCALE, generated into DeadlineScale.hpp). A test
// with a wait of its own takes its deadline through scaled() too.
//
// A period that must pass without something happening, or that means
// something to the daemon under test (a peer's hang, a time-out the test
// gives), is not a deadline: it keeps its length (seenWithin, pumpFor).

#include "DeadlineScale.hpp"

#include <chrono>

namespace testtools {

// The factor of every deadline in this build: 1 in a plain build, more in a
// sanitizer build (scripts/README.md, section "tsan").
constexpr int deadlineScale()
{
    return kDeadlineScale;
}

// `deadline` with the build's margin. One of a day or more (a wait without
// a real bound) stays as it is, so that a time point computed from it does
// not overflow.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds deadline)
{
    if (deadline >= std::chrono::hours(24))
        return deadline;
    return deadline * kDeadlineScale;
}

// The deadline of a wait for what a daemon does once a time-out of its own
// has run out (a call it stops waiting for, a peer it gives up on): that
// time-out and `margin` on top. The daemon may start its time-out only after
// the test's wait has begun (a call it sends once it runs), and on a loaded
// machine it notices the end and logs it later still, so a wait of the
// time-out alone may end first. Give it to a wait of the shared tools, which
// add the build's margin to the whole.
constexpr std::chrono::milliseconds outlasting(std::chrono::milliseconds daemonTimeout,
                                               std::chrono::milliseconds margin = std::chrono::seconds(5))
{
    return daemonTimeout + margin;
}

}  // namespace testtools
