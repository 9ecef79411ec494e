// The cases of tessard_stack_benchmark with the update side's switch-off
// ("update-side switch-off", "switch-off-reset", "switch-off in the
// lost-enable watch").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace tessardbench::stackbench {

namespace {

// gatewarden's last word on a stored authorisation at its start (from its
// "PB 1: authorization of tag ****<tag> " on: "resumed (...)" or "not
// resumed: <why>"); "none" without one.
std::string storedGrant(const std::string& output)
{
    const std::string head = "PB 1: authorization of tag ";
    const std::size_t at = output.rfind(head);
    if (at == std::string::npos)
        return "none";
    const std::size_t word = output.find(' ', at + head.size());
    const std::size_t end = output.find('\n', at);
    return word == std::string::npos || word > end ? "?" : output.substr(word + 1, end - word - 1);
}

// Calls `method` of tessard's com.kovanta.tessard.Reboot, the update
// side's handle on the board.
void updateSide(Stack& stack, const char* method)
{
    const auto result = stack.tessard.call(tessardtest::chargingPath, "com.kovanta.tessard.Reboot", method);
    if (!result.ok)
        throw std::runtime_error(std::string(method) + ": " + result.errorMessage);
}

}  // namespace

// While the limit that goes before a grant's "enable" is at the board, its
// answer late (1 s), the update side calls DisableCharger: no "enable"
// after it, and the charger stays off over status polls, also when
// gatewarden's grant is read again (the same RemoteAuthorization again,
// then gatewarden restarted and read anew).
void updateSideSwitchOffs(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range disabled, answeredAfter;
    std::size_t enables = 0;
    int inTime = 0, off = 0, readAgainRepeated = 0, readAgainRestart = 0;
    std::size_t holdEnds = 0;  // tessard following another authorisation than the one at the switch-off
    std::string restarted;     // each run: gatewarden's ChargingAuthStatus after its restart, and its word on the grant
    const std::string got = "got: gatewarden's authorisation of power board 1: ";
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        withdrawn(stack);
        kexsim::FaultSettings late = simulator.faultSettings();
        late.lateReplyDelay = 1000ms;
        simulator.setFaultSettings(late);
        tessardbench::faultOnce(simulator, "curr_lim", kexsim::Fault::LateReply);
        const std::size_t grant = stack.mark();
        stack.authorise();
        // The limit at the board, its answer not written yet.
        atTheBoard(stack, grant, "curr_lim", 60s);
        const std::size_t output = stack.tessard.output().size();
        const auto called = Clock::now();
        const auto result = stack.tessard.call(tessardtest::chargingPath, "com.kovanta.tessard.Reboot", "DisableCharger");
        if (!result.ok)
            throw std::runtime_error("DisableCharger: " + result.errorMessage);
        answeredAfter.add(seconds(Clock::now() - called));
        const auto limit = stack.await(grant, [](const auto& r) { return r.command == "curr_lim"; });
        inTime += limit.replyEnd > called ? 1 : 0;
        const auto disable = stack.await(grant, [](const auto& r) { return answered(r, "disable"); });
        disabled.add(seconds(disable.replyEnd - called));
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        // gatewarden's grant read again: asked again, then a new owner.
        std::size_t reads = stack.tessard.countInOutput(got);
        stack.authorise();
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        readAgainRepeated += stack.tessard.countInOutput(got) > reads ? 1 : 0;
        reads = stack.tessard.countInOutput(got);
        stack.gatewarden.stop();
        stack.gatewarden.startAgain();
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        readAgainRestart += stack.tessard.countInOutput(got) > reads ? 1 : 0;
        restarted += tessardbench::formatted("%s%u (%s)", run == 0 ? "" : " | ", carOf(stack).granted,
                                             storedGrant(stack.gatewarden.output()).c_str());
        holdEnds += loggedSince(stack.tessard.output(), output, 6,
                                "gatewarden reports another authorisation than the one in force at the switch-off");
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, grant, "enable");
        enables += runEnables;
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        if (runEnables > 0 || !stayedOff || limit.replyEnd <= called)
            report("update-side switch-off, run %d: the board's requests from the grant on (s after the call): %s",
                   run + 1, tessardbench::requestsText(log, grant, called).c_str());
        chargeAgain(stack);
    }
    report("update-side switch-off, %d runs: DisableCharger while the limit before the grant's enable was at the "
           "board in %d of %d runs, answered %s s after the call, the board's disable %s s after it; enables after "
           "the grant %zu; the charger off over 9 status polls in %d of %d runs; gatewarden's authorisation read "
           "again by tessard after the same RemoteAuthorization in %d runs, after gatewarden's restart in %d; "
           "gatewarden's ChargingAuthStatus after its restart (its word on the stored grant), each run: %s; tessard "
           "following another authorisation than the one at the switch-off %zu times",
           runs, inTime, runs, answeredAfter.text().c_str(), disabled.text().c_str(), enables, off, runs,
           readAgainRepeated, readAgainRestart, restarted.c_str(), holdEnds);
}

// The update side switches the charger off (DisableCharger) under a car
// charging at 10 A and, three status polls later, resets the board
// (TriggerPowerBoardReset): no "enable" while the switch-off holds; the
// set-up after the reset ends it, and the car charges again as the same
// one.
void switchOffThenReset(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again;
    std::string each;  // each run's times, in order
    CarKept kept;
    std::size_t enablesWhileOff = 0;
    int off = 0, holdEnded = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = runStart(stack);
        const Car& before = start.before;
        const std::size_t output = start.output;
        const std::size_t from = start.from;
        updateSide(stack, "DisableCharger");
        stack.await(from, [](const auto& r) { return answered(r, "disable"); });
        polls(stack, 3);
        const std::size_t runEnables = tessardbench::answeredCount(simulator.requests(), from, "enable");
        enablesWhileOff += runEnables;
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        const std::size_t reset = stack.mark();
        const auto called = Clock::now();
        updateSide(stack, "TriggerPowerBoardReset");
        const double again_s = chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 120s, called, again);
        const auto log = simulator.requests();
        const double enable_s = enabledAfter(log, reset, called, enabled);
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        // morvend's transaction may go on a moment after the charge.
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const bool ended =
            loggedSince(stack.tessard.output(), output, 6,
                        "The PowerBoard's set-up since the switch-off the update side asked for has run: the "
                        "charger follows the availability and gatewarden's authorisation again") > 0;
        holdEnded += ended ? 1 : 0;
        if (runEnables > 0 || !stayedOff || again_s < 0 || after.vehicle != before.vehicle || !ended)
            report("switch-off-reset, run %d: the board's requests from DisableCharger on (s after "
                   "TriggerPowerBoardReset): %s",
                   run + 1, tessardbench::requestsText(log, from, called).c_str());
        if (again_s < 0)
            chargeAgain(stack);
    }
    report("switch-off-reset, %d runs: enables between DisableCharger and TriggerPowerBoardReset %zu; the charger "
           "off over 3 status polls in %d of %d runs; after the reset call the board's enable %s s, charging at "
           "10 A again in %d of %d runs, %s s after it (each run: enable/charging in s, -1 none: %s); the same "
           "VehicleSession in %d of %d runs, gatewarden's grant kept in %d, morvend's transaction kept in %d, a "
           "charge ended for another vehicle in %d; the switch-off's end logged in %d of %d runs",
           runs, enablesWhileOff, off, runs, enabled.text().c_str(), again.count, runs, again.text().c_str(),
           each.c_str(), kept.vehicle, runs, kept.grant, kept.transaction, kept.ends, holdEnded, runs);
}

namespace {

const char* const switchOffEnded = "The PowerBoard's set-up since the switch-off the update side asked for has run";

// A board without a clock that never shows its charger on, under the
// granted car: the lost-enable watch takes each loss for a reset and sets
// the board up again. While the set-up it decided on its `loss`-th loss
// runs, its clock set ("systime") at the board and answered 1 s late (the
// set-up has not read the board yet), the update side calls
// DisableCharger: no "enable" after it; then the board starts anew, and
// the set-up for that ends the switch-off.
void switchOffInWatch(Stack& stack, int runs, int loss)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range answeredAfter, enabled;
    std::string evidence;
    std::size_t enables = 0, infoLines = 0, endedBefore = 0;
    int inTime = 0, off = 0, ended = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        withdrawn(stack);
        simulator.modify([](kexsim::BoardState& s) { s.chargerShowsEnable = false; });
        carReports(stack, 0, 0, 1);
        kexsim::FaultSettings late = simulator.faultSettings();
        late.lateReplyDelay = 1000ms;
        simulator.setFaultSettings(late);
        const std::size_t granted = stack.mark();
        if (loss == 1)
            tessardbench::faultOnce(simulator, "systime", kexsim::Fault::LateReply);
        stack.authorise();
        std::size_t armed = granted;
        if (loss == 2) {
            // The first loss's set-up has run and sent the "enable" again.
            const auto first = stack.await(granted, [](const auto& r) { return answered(r, "enable"); });
            stack.await(first.index + 1, [](const auto& r) { return answered(r, "enable"); });
            armed = stack.mark();
            tessardbench::faultOnce(simulator, "systime", kexsim::Fault::LateReply);
        }
        const auto clockSet = atTheBoard(stack, armed, "systime", 60s);
        const std::size_t called = stack.mark();
        const auto calledAt = Clock::now();
        updateSide(stack, "DisableCharger");
        answeredAfter.add(seconds(Clock::now() - calledAt));
        polls(stack, 10);
        auto log = simulator.requests();
        const auto set = std::find_if(log.begin(), log.end(),
                                      [&](const kexsim::LoggedRequest& r) { return r.index == clockSet.index; });
        inTime += set != log.end() && set->done && set->replyEnd > calledAt ? 1 : 0;
        const std::size_t runEnables = tessardbench::answeredCount(log, called, "enable");
        enables += runEnables;
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        infoLines += loggedSince(stack.tessard.output(), output, 6,
                                 "The update side asks for the charger to be switched off: it stays off until a "
                                 "set-up of the PowerBoard decided after this");
        endedBefore += loggedAtAnyLevel(stack.tessard.output(), output, switchOffEnded);
        if (runEnables > 0 || !stayedOff)
            report("switch-off in the watch (loss %d), run %d: the board's requests from the grant on (s after the "
                   "call): %s; tessard's output since the withdrawal:%s",
                   loss, run + 1, tessardbench::requestsText(log, granted, calledAt).c_str(),
                   tessardSince(stack, output).c_str());
        // The board starts anew.
        const std::size_t resetOutput = stack.tessard.output().size();
        const std::size_t reset = stack.mark();
        const auto resetAt = Clock::now();
        simulator.reboot();
        const auto enable = stack.awaitWithin(reset, [](const auto& r) { return answered(r, "enable"); }, 150s);
        if (enable)
            enabled.add(seconds(enable->replyEnd - resetAt));
        const bool runEnded = holdsWithin(
            [&] { return loggedSince(stack.tessard.output(), resetOutput, 6, switchOffEnded) > 0; }, 5s);
        ended += runEnded ? 1 : 0;
        evidence += (run == 0 ? "" : " | ") + resetEvidence(stack.tessard.output(), resetOutput);
        if (!enable || !runEnded) {
            log = simulator.requests();
            report("switch-off in the watch (loss %d), run %d: after the reset (s after it): %s", loss, run + 1,
                   tessardbench::requestsText(log, reset, resetAt).c_str());
        }
        followsAndCharges(stack, 150s);
    }
    report("switch-off in the lost-enable watch (during the set-up of its %s loss), %d runs: DisableCharger while "
           "the set-up's systime was at the board in %d of %d runs, answered %s s after the call; enables after the "
           "call over 10 status polls %zu; the charger off over them in %d of %d runs; \"The update side asks for "
           "the charger to be switched off\" %zu, the switch-off's end logged before the reset %zu; after the "
           "board's reset its enable %s s after it in %d of %d runs, the switch-off's end logged in %d of %d runs "
           "(evidence of each reset: %s)",
           loss == 1 ? "first" : "second", runs, inTime, runs, answeredAfter.text().c_str(), enables, off, runs,
           infoLines, endedBefore, enabled.text().c_str(), enabled.count, runs, ended, runs, evidence.c_str());
}

}  // namespace

// The update side's DisableCharger during the lost-enable watch's set-up,
// at its first and at its second loss: a line each.
void switchOffsInWatch(Stack& stack, int runs)
{
    for (const int loss : {1, 2})
        switchOffInWatch(stack, runs, loss);
}

}  // namespace tessardbench::stackbench
