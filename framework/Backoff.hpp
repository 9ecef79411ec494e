#pragma once

// The waits between the tries of something that fails until it works: a
// file write on a broken disk, a question to a bus that is busy, a read of a
// peer that does not answer. The first wait is `first`; each failure in a
// row doubles it, up to `longest`; a success (reset()) starts again at
// `first`. So a failure that lasts costs neither a try nor a log line every
// second, and what works again is found within `longest`.
//
// A value type without a clock or a timer: the owner asks for the next wait
// and arms its own timer. Not thread-safe (the owner guards it).

#include <chrono>

namespace framework {

class Backoff {
public:
    struct Settings {
        std::chrono::milliseconds first{1000};
        std::chrono::milliseconds longest{60000};
    };

    Backoff() = default;
    explicit Backoff(Settings settings) : settings_(settings) {}

    // The wait after the `failures`-th failure in a row (counted from 1):
    // `first`, then twice the wait before for each further failure, never
    // more than `longest` (nor less than 0); 0 for no failure.
    static std::chrono::milliseconds waitAfter(const Settings& settings, unsigned failures);

    // Counts a failure; the wait before the next try (waitAfter the failures
    // counted since the start or the last reset()).
    std::chrono::milliseconds next();
    // The wait that next() returned last; 0 when there was none since the
    // start or the last reset().
    std::chrono::milliseconds current() const { return current_; }
    // Failures counted since the start or the last reset().
    unsigned failures() const { return failures_; }
    // Success: the next failure waits `first` again.
    void reset();

private:
    Settings settings_;
    std::chrono::milliseconds current_{0};
    unsigned failures_ = 0;
};

}  // namespace framework
