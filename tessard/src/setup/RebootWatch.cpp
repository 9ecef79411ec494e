#include "tessard/src/setup/RebootWatch.hpp"

#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <string>

namespace PowerBoardManager {

RebootWatch::RebootWatch(const BoardClock& clock) : clock_(clock) {}

void RebootWatch::afterStatusPoll()
{
    const std::uint64_t reboots = clock_.reboots();
    std::uint64_t before = handled_.load();
    do {
        if (reboots <= before)
            return;
    } while (!handled_.compare_exchange_weak(before, reboots));
    const auto evidence = clock_.lastEvidence();
    settingUp_ = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{settingUp_};
    PowerBoardSetup::afterReboot(
        evidence ? "its clock went back from " + std::to_string(evidence->before_s) + " s to " +
                       std::to_string(evidence->now_s) + " s"
                 : std::string("its clock went back"));
}

void RebootWatch::handled(std::uint64_t reboots)
{
    if (settingUp_)
        return;
    std::uint64_t before = handled_.load();
    while (reboots > before && !handled_.compare_exchange_weak(before, reboots)) {
    }
}

}  // namespace PowerBoardManager
