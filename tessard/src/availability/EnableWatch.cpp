#include "tessard/src/availability/EnableWatch.hpp"

#include <algorithm>

namespace PowerBoardManager {

void EnableWatch::enabled(Clock::time_point at)
{
    enabledAt_ = at;
    ++enables_;
    silentSinceEnable_ = false;
}

void EnableWatch::notEnabled() { enabledAt_.reset(); }

void EnableWatch::unanswered()
{
    if (enabledAt_)
        silentSinceEnable_ = true;
}

std::chrono::milliseconds EnableWatch::waitBefore(unsigned loss) const
{
    if (loss <= 2)
        return std::chrono::milliseconds(0);
    return loss == 3 ? pace_.third : pace_.later;
}

EnableWatch::Verdict EnableWatch::onReading(const Reading& reading)
{
    Verdict verdict;
    if (!reading.vehicle || !reading.idle) {
        // The board shows the "enable" it has, or there is no vehicle to
        // judge it by: the episode is over.
        if (reading.vehicle && enabledAt_)
            enabledSeen_ = reading.at;
        if (losses_ >= 2) {
            verdict.kind = Verdict::Ended;
            verdict.seenOn = reading.vehicle;
        }
        losses_ = 0;
        nextAt_.reset();
        return verdict;
    }
    if (!enabledAt_ || reading.at - *enabledAt_ < pace_.settle)
        return verdict;
    // An episode without a loss for twice the later pace is over.
    if (losses_ > 0 && !nextAt_ && reading.at - lastLossAt_ > 2 * pace_.later)
        losses_ = 0;
    // The loss taken last waits for its "enable" to go again.
    if (losses_ > 0 && enables_ == lostAt_)
        return verdict;
    const unsigned loss = losses_ + 1;
    // A board that was deaf after the "enable" has started anew: at once, up
    // to the third loss. The later ones keep the pace, so that a board that
    // leaves an exchange unanswered after every "enable" and never switches
    // its charger on gets one "enable" per `later` too.
    const bool deaf = silentSinceEnable_ && loss <= 3;
    if (!nextAt_) {
        nextAt_ = reading.at + waitBefore(loss);
        if (reading.at < *nextAt_ && !deaf)
            verdict.waitsUntil = nextAt_;
    }
    if (reading.at < *nextAt_ && !deaf)
        return verdict;
    losses_ = loss;
    lostAt_ = enables_;
    lastLossAt_ = reading.at;
    nextAt_.reset();
    verdict.kind = Verdict::Lost;
    verdict.since = std::max(enabledSeen_, *enabledAt_);
    verdict.loss = loss;
    return verdict;
}

}  // namespace PowerBoardManager
