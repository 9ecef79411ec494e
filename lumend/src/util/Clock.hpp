#pragma once

// Time in lumend: whole seconds since 1970-01-01 00:00:00 UTC, held as 64-bit
// numbers, so every 32-bit unsigned time a peer can send (up to 4294967295,
// in 2106) and every time after January 2038 compare correctly.

#include <cstdint>

namespace charging {

// A point in time: whole seconds since the epoch, UTC.
using EpochSeconds = std::int64_t;

// A span of time in whole seconds.
using Seconds = std::int64_t;

// The wall clock, behind an interface so that tests fix the time.
class Clock {
public:
    virtual ~Clock() = default;

    // The current wall-clock time truncated to whole seconds. Callable from
    // any thread.
    virtual EpochSeconds now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
public:
    EpochSeconds now() const override;
};

}  // namespace charging
