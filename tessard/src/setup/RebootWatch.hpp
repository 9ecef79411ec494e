#pragma once

#include "tessard/src/setup/BoardClock.hpp"

#include <atomic>
#include <cstdint>

namespace PowerBoardManager {

// Sees in the EVSE status that the power board has started anew without
// losing the link: a reboot within the silence that the retries of one
// exchange tolerate. Such a board is back at its reset current limit, its
// charger disabled and its com-board flags cleared, but it sends no notice,
// and its configuration status, which shows the limit and the flags, is
// read only every --config_interval. Its clock shows it at the next EVSE
// status poll (BoardClock: the clock went back from what it read before, or
// from what tessard set since). A board that reports no clock ("ST" always
// 0) shows nothing here; its configuration poll still puts the limit and
// the flags back, not the charger.
//
// Threads: afterStatusPoll on the EVSE status stream's thread only;
// handled() from any thread.
class RebootWatch {
public:
    explicit RebootWatch(const BoardClock& clock);

    // After each EVSE status poll: when the board's clock has shown a reboot
    // that no set-up has handled yet, hands it to
    // PowerBoardSetup::afterReboot, whose exceptions pass (a failed command:
    // the stream re-establishes the link, and that set-up puts everything
    // back).
    void afterStatusPoll();
    // A set-up after a lost link (or the start's) read the board, showing
    // the first `reboots` of the clock, before its settings: those need no
    // set-up more. Ignored during the set-up that afterStatusPoll runs,
    // which sends the limit before it reads the board: a reboot its reading
    // shows came after that limit.
    void handled(std::uint64_t reboots);

private:
    const BoardClock& clock_;
    std::atomic<std::uint64_t> handled_{0};
    std::atomic<bool> settingUp_{false};  // afterStatusPoll's set-up runs
};

}  // namespace PowerBoardManager
