#pragma once

#include "tessard/src/datastore/DataStorageManager.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace PowerBoardManager {

// Sees in the EVSE status that the power board has started anew without
// losing the link: a reboot within the silence that the retries of one
// exchange tolerate. Such a board is back at its reset current limit, its
// charger disabled and its com-board flags cleared, but it sends no notice,
// and its configuration status, which shows the limit and the flags, is
// read only every --config_interval. Its clock shows it at the next EVSE
// status poll: tessard sets the clock ("systime") at every set-up and after
// every reboot seen here, the clock ("ST") only moves on while the board
// runs, and a reboot starts it again from 0. A board that reports no clock
// ("ST" always 0) shows nothing here; its configuration poll still puts
// the limit and the flags back, not the charger.
//
// tessard setting the clock below what a board whose clock ran fast showed
// looks the same: the board is then set up once more, which changes nothing.
//
// Threads: afterStatusPoll on the EVSE status stream's thread only.
class RebootWatch {
public:
    explicit RebootWatch(std::shared_ptr<const DataStorageManager> store);

    // After each EVSE status poll: when the board's clock reads less than
    // at the poll before, hands that to PowerBoardSetup::afterReboot, whose
    // exceptions pass (a failed command: the stream re-establishes the
    // link, and that set-up puts everything back). Without a status record
    // (a lost link emptied the store) it does nothing.
    void afterStatusPoll();

private:
    const std::shared_ptr<const DataStorageManager> store_;
    // The clock at the poll before; after a reboot seen, the wall-clock
    // seconds before the clock was set again. None before the first poll.
    std::optional<std::uint64_t> lastClock_s_;
};

}  // namespace PowerBoardManager
