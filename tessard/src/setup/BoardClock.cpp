#include "tessard/src/setup/BoardClock.hpp"

namespace PowerBoardManager {

void BoardClock::seed(std::uint64_t floor_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The record keeps a floor only of a board that kept its time.
    floor_ = floor_s;
    set_ = floor_s;
    keepsTime_ = true;
}

void BoardClock::onSet(std::uint64_t set_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Also below the reading before: a clock that ran fast is set back.
    floor_ = set_s;
    set_ = set_s;
}

bool BoardClock::onReading(std::uint64_t clock_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_ && clock_s >= *set_)
        keepsTime_ = true;
    const bool wentBack = keepsTime_ && floor_ && clock_s < *floor_;
    if (wentBack) {
        ++reboots_;
        last_ = Evidence{*floor_, clock_s};
    }
    // A board that does not keep the time it is set to keeps the floor of
    // the set: its reading says nothing.
    if (keepsTime_ || !floor_)
        floor_ = clock_s;
    return wentBack;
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

std::optional<std::uint64_t> BoardClock::keptFloor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keepsTime_)
        return std::nullopt;
    return set_;
}

}  // namespace PowerBoardManager
