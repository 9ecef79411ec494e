#include "tessard/src/setup/BoardClock.hpp"

#include <utility>

namespace PowerBoardManager {

void BoardClock::seed(std::uint64_t floor_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The record keeps a floor only of a board that kept its time.
    floor_ = floor_s;
    set_ = floor_s;
    keepsTime_ = true;
    keptSinceReboot_ = true;
}

void BoardClock::onSet(std::uint64_t set_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Also below the reading before: a clock that ran fast is set back.
    floor_ = set_s;
    set_ = set_s;
}

bool BoardClock::onReading(std::uint64_t clock_s, Clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point before = std::exchange(lastReading_, at);
    if (set_ && clock_s >= *set_) {
        keepsTime_ = true;
        keptSinceReboot_ = true;
    }
    const bool wentBack = keepsTime_ && floor_ && clock_s + tolerance_s < *floor_;
    if (wentBack) {
        ++reboots_;
        last_ = Evidence{*floor_, clock_s, before};
        // A board that stopped keeping its time would show a reboot at every
        // reading after each set: a second reboot before the clock kept the
        // time set since the first releases it, until it keeps its time
        // again. (A board that starts anew again right after it was set up
        // again is shown once more.)
        if (!keptSinceReboot_)
            keepsTime_ = false;
        keptSinceReboot_ = false;
        floor_ = clock_s;
        return true;
    }
    // A board that does not keep the time it is set to keeps the floor of
    // the set: its reading says nothing.
    if (keepsTime_ || !floor_)
        floor_ = clock_s;
    return false;
}

std::uint64_t BoardClock::reboots() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reboots_;
}

std::optional<BoardClock::Evidence> BoardClock::lastEvidence() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

bool BoardClock::tells() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return keepsTime_;
}

std::optional<std::uint64_t> BoardClock::keptFloor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keepsTime_)
        return std::nullopt;
    return set_;
}

}  // namespace PowerBoardManager
