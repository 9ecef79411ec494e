/*
 * Works out the wait from the count of failures in a row, which next() raises and reset() clears.
 */
#include "framework/Backoff.hpp"

#include <algorithm>

namespace framework {

std::chrono::milliseconds Backoff::waitAfter(const Settings& settings, unsigned failures)
{
    if (failures == 0)
        return std::chrono::milliseconds(0);
    const std::chrono::milliseconds longest = std::max(settings.longest, std::chrono::milliseconds(0));
    // With 1000 and 60000 ms the sixth failure gives 32000; as that exceeds 30000, the seventh
    // gives 60000.
    std::chrono::milliseconds wait = std::clamp(settings.first, std::chrono::milliseconds(0), longest);
    // Doubling stops at the longest wait, so a long failure cannot overflow.
    for (unsigned n = 1; n < failures && wait.count() > 0 && wait < longest; ++n)
        wait = wait > longest / 2 ? longest : wait * 2;
    return wait;
}

std::chrono::milliseconds Backoff::next()
{
    // Stops at the largest value: wrapping to 0 would give no wait.
    if (failures_ < static_cast<unsigned>(-1))
        ++failures_;
    current_ = waitAfter(settings_, failures_);
    return current_;
}

void Backoff::reset()
{
    failures_ = 0;
    current_ = std::chrono::milliseconds(0);
}

}  // namespace framework
