#pragma once

#include "tessard/src/setup/BoardClock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace PowerBoardManager {

// Sees that the power board has started anew without losing the link: a
// reboot within the silence that the retries of one exchange tolerate. Such
// a board is back at its reset current limit, its charger disabled and its
// com-board flags cleared, but it sends no notice, and its configuration
// status, which shows the limit and the flags, is read only every
// --config_interval. Any evidence shows it: its clock at the next EVSE
// status poll (BoardClock: the clock went back from what it read before, or
// from what tessard set since), and what onEvidence() hears of (its reset
// limit read back after a silence or at the configuration poll, its count
// gone down), which also covers a reboot that swallowed tessard's own clock
// set.
//
// Threads: afterStatusPoll on the EVSE status stream's thread only;
// onEvidence and handled() from any thread (the command worker included).
class RebootWatch {
public:
    explicit RebootWatch(const BoardClock& clock);

    // Evidence other than the clock that the board has started anew
    // ("it reports its reset current limit ..."): the next status poll sets
    // it up again, unless a set-up reads the board before.
    // `quiet`: the set-up's line at debug (a reset taken again at a pace).
    void onEvidence(const std::string& evidence, bool quiet = false);
    // After each EVSE status poll: when the board's clock or other evidence
    // has shown a reboot that no set-up has handled yet, hands it to
    // PowerBoardSetup::afterReboot, whose exceptions pass (a failed command:
    // the stream re-establishes the link, and that set-up puts everything
    // back).
    void afterStatusPoll();
    // A set-up read the board, showing the first `reboots` of the clock,
    // before its settings: those need no set-up more, nor does the evidence
    // heard so far. (A reboot shown after that read has the set-up start
    // again: PowerBoardSetup::onStartedAnew.)
    void handled(std::uint64_t reboots);

private:
    const BoardClock& clock_;
    std::atomic<std::uint64_t> handled_{0};
    std::mutex mutex_;                    // guards evidence_
    std::optional<std::string> evidence_;  // heard and not handled yet
    bool quiet_ = false;                   // ... and its line at debug
};

}  // namespace PowerBoardManager
