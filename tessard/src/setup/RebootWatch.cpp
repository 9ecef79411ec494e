#include "tessard/src/setup/RebootWatch.hpp"

#include "tessard/src/datastore/InvalidData.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace PowerBoardManager {

RebootWatch::RebootWatch(std::shared_ptr<const DataStorageManager> store) : store_(std::move(store)) {}

void RebootWatch::afterStatusPoll()
{
    std::uint64_t clock_s = 0;
    try {
        clock_s = store_->getSystemTime().value;
    } catch (const InvalidData&) {
        return;
    }
    const std::optional<std::uint64_t> before = std::exchange(lastClock_s_, clock_s);
    if (!before || clock_s >= *before)
        return;
    // The set-up below sets the clock to the wall clock's seconds, taken
    // later than these: a reading below them shows the next reboot, also one
    // that comes before the next poll (while the board is set up).
    lastClock_s_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    PowerBoardSetup::afterReboot("its clock went back from " + std::to_string(*before) + " s to " +
                                 std::to_string(clock_s) + " s");
}

}  // namespace PowerBoardManager
