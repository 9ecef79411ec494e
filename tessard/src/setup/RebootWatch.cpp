#include "tessard/src/setup/RebootWatch.hpp"

#include "tessard/src/datastore/InvalidData.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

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
    PowerBoardSetup::afterReboot("its clock went back from " + std::to_string(*before) + " s to " +
                                 std::to_string(clock_s) + " s");
}

}  // namespace PowerBoardManager
