/*
 * Gathers signs that the board restarted and turns them into at most one
 * PowerBoardSetup::afterReboot call per status poll. onEvidence keeps a text under the mutex;
 * afterStatusPoll takes it and compares the clock's reboot count with handled_. A set-up calls
 * handled() to drop the text and raise that mark.
 */
#include "tessard/src/setup/RebootWatch.hpp"

#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <string>
#include <utility>

namespace PowerBoardManager {

RebootWatch::RebootWatch(const BoardClock& clock) : clock_(clock) {}

void RebootWatch::onEvidence(const std::string& evidence, bool quiet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first evidence names the set-up; any that is not quiet makes its
    // line heard.
    if (!evidence_) {
        evidence_ = evidence;
        quiet_ = quiet;
    } else if (!quiet) {
        quiet_ = false;
    }
}

void RebootWatch::afterStatusPoll()
{
    std::optional<std::string> evidence;
    bool quiet = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        evidence = std::exchange(evidence_, std::nullopt);
        // quiet_ needs no reset, as the next first evidence overwrites it.
        quiet = quiet_;
    }
    const std::uint64_t reboots = clock_.reboots();
    std::uint64_t before = handled_.load();
    bool byClock = false;
    // A failed exchange reloads `before`: with reboots 3 and handled_ 2, a handled(3) that gets in
    // first ends the loop with byClock false.
    while (reboots > before && !(byClock = handled_.compare_exchange_weak(before, reboots))) {
    }
    if (byClock) {
        quiet = false;
        const auto shown = clock_.lastEvidence();
        evidence = shown ? "its clock went back from " + std::to_string(shown->before_s) + " s to " +
                               std::to_string(shown->now_s) + " s"
                         : std::string("its clock went back");
    }
    if (!evidence)
        return;
    PowerBoardSetup::afterReboot(*evidence, quiet);
}

void RebootWatch::handled(std::uint64_t reboots)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        evidence_.reset();
    }
    std::uint64_t before = handled_.load();
    // Only ever raises handled_, so a late call with a smaller count changes nothing.
    while (reboots > before && !handled_.compare_exchange_weak(before, reboots)) {
    }
}

}  // namespace PowerBoardManager
