// The cases of tessard_stack_benchmark with a board without a clock that
// starts anew unseen ("lost enable", "swap", "resets in a row", "deaf
// board") or never reports its charger on ("idle board", "idle deaf
// board"), and a board with a clock deaf as it starts anew ("silent
// swap").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessardbench::stackbench {

// The board starts anew unseen, `runs` times: from the reset to the
// "disable" that shows tessard saw it and to the "enable" that lets the
// car draw again, how long it drew above 10 A, and whether the car went on
// as the same one.
void lostEnables(Stack& stack, int runs, Unseen when)
{
    const char* const label =
        when == Unseen::AfterTheEnable ? "lost enable (after the enable)" : "lost enable (during the charge)";
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range disabled, enabled, draw;
    std::string each;  // each run's times, in order
    std::string evidence;
    CarKept kept;
    int chargingAgain = 0;
    int met = 0;  // runs in which an exchange met the boot
    std::size_t idleWarnings = 0, faultWarnings = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        Car before;
        std::size_t reset = 0;
        Clock::time_point resetAt;
        if (when == Unseen::AfterTheEnable) {
            const std::size_t from = withdrawn(stack);
            before = carOf(stack);
            simulator.setBootTime(0ms);
            tessardbench::faultOnce(simulator, "enable", kexsim::Fault::RebootAfterReply);
            stack.authorise();
            const auto enable = stack.await(from, [](const auto& r) { return answered(r, "enable"); });
            reset = enable.index;
            resetAt = enable.replyEnd;
        } else {
            const std::size_t from = stack.mark();
            before = carOf(stack);
            const auto poll = stack.await(from, [](const auto& r) { return answered(r, "status_ext"); });
            simulator.reboot();
            resetAt = Clock::now();
            reset = poll.index;
        }
        bool again = true;
        try {
            stack.charging(150s);
        } catch (const std::runtime_error&) {
            again = false;
        }
        simulator.setBootTime(300ms);
        const auto log = simulator.requests();
        const auto until = Clock::now();
        const auto drawn = tessardbench::drawAbove(log, reset, until, 100, 320);
        const bool boots = std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index > reset && r.outcome == kexsim::Outcome::Booting;
        });
        met += boots ? 1 : 0;
        chargingAgain += again ? 1 : 0;
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        const auto disable =
            std::find_if(log.begin(), log.end(), [&](const auto& r) { return r.index > reset && answered(r, "disable"); });
        const double disable_s = disable == log.end() ? -1 : seconds(disable->replyEnd - resetAt);
        const double enable_s = drawn.enabled ? seconds(drawn.enabledAt - resetAt) : -1;
        if (disable_s >= 0)
            disabled.add(disable_s);
        if (enable_s >= 0)
            enabled.add(enable_s);
        each += tessardbench::formatted("%s%.2f/%.2f/%.2f", run == 0 ? "" : ", ", disable_s, enable_s, drawn.above_s);
        // The transaction that the charge starts (morvend's start point is
        // the energy transfer) may come a moment after the charge.
        holdsWithin([&] { return !again || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const std::string tessardLog = stack.tessard.output();
        evidence += (run == 0 ? "" : " | ") + resetEvidence(tessardLog, output);
        idleWarnings += loggedSince(tessardLog, output, 4, "its charger is idle under the vehicle though it was told");
        faultWarnings += loggedSince(tessardLog, output, 4, "it does not switch it on");
        if (!again || drawn.above_s > 0 || disable_s < 0 || after.vehicle != before.vehicle)
            report("%s, run %d: the board's requests from the reset on (s after it): %s", label, run + 1,
                   tessardbench::requestsText(log, reset, resetAt).c_str());
        if (!again)
            chargeAgain(stack);
    }
    report("%s, %d runs: the reset seen (the board's disable) %s s after it, the car charging at 10 A again (the "
           "board's enable) %s s after it (each run: disable/enable/drawn above 10 A in s, -1 none: %s); charging "
           "again in %d of %d runs; drawn above 10 A in %d of %d runs (%s s); an exchange met the boot in %d of %d "
           "runs; the same VehicleSession in %d of %d runs, gatewarden's grant kept in %d, morvend's transaction "
           "kept in %d, a charge ended for another vehicle in %d; warnings: \"its charger is idle under the vehicle "
           "though it was told to enable it\" %zu, \"does not switch it on\" %zu; evidence of each run: %s",
           label, runs, disabled.text().c_str(), enabled.text().c_str(), each.c_str(), chargingAgain, runs,
           draw.count, runs, draw.text().c_str(), met, runs, kept.vehicle, runs, kept.grant, kept.transaction,
           kept.ends, idleWarnings, faultWarnings, evidence.c_str());
}

// A board without a clock starts anew unseen under a charging car, and
// within the same reading the car leaves and another plugs in (the count
// moves up, the pilot stays 1): the new car must not charge on the earlier
// car's grant; it charges on its own.
void swaps(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range identified, disabled, granted, draw;
    std::string evidence;
    std::size_t byCount = 0, byReset = 0;  // tessard's notices: the count moved up, the board started anew
    std::size_t enables = 0;
    int another = 0, grantEnded = 0, transactionEnded = 0, chargingOnItsOwn = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = runStart(stack);
        const Car& before = start.before;
        const std::size_t output = start.output;
        const std::size_t from = start.from;
        const auto swapped = Clock::now();
        simulator.modify([](kexsim::BoardState& s) {
            kexsim::applyBoot(s);
            ++s.plugCycles;
        });
        // tessard's identity of the vehicle there changes; gatewarden and
        // morvend end the earlier car's grant and transaction.
        const auto context = [&] { return stack.tessard.output(); };
        waitFor([&] { return carOf(stack).vehicle != before.vehicle; }, 60s, "new VehicleSession", context);
        identified.add(seconds(Clock::now() - swapped));
        holdsWithin(
            [&] {
                const Car now = carOf(stack);
                return now.granted == 0 && now.transaction == 0;
            },
            30s);
        // Five status polls more: nothing enables the charger for it.
        if (!stack.tessard.polled(5))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        const Car after = carOf(stack);
        another += after.vehicle != before.vehicle && after.tessardEnds > before.tessardEnds ? 1 : 0;
        grantEnded += after.granted == 0 && after.gatewardenEnds > before.gatewardenEnds ? 1 : 0;
        transactionEnded += after.transaction == 0 && after.morvendEnds > before.morvendEnds ? 1 : 0;
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, from, "enable");
        enables += runEnables;
        const auto disable =
            std::find_if(log.begin(), log.end(), [&](const auto& r) { return r.index >= from && answered(r, "disable"); });
        if (disable != log.end())
            disabled.add(seconds(disable->replyEnd - swapped));
        const std::string tessardLog = stack.tessard.output();
        evidence += (run == 0 ? "" : " | ") + resetEvidence(tessardLog, output);
        byCount += loggedSince(tessardLog, output, 5, "Charge at the connector ended: the PowerBoard's plug-cycle count");
        byReset += loggedSince(tessardLog, output, 5, "Charge at the connector ended: the PowerBoard has started anew");
        if (runEnables > 0 || simulator.state().chargerEnabled)
            report("swap, run %d: the board's requests from the swap on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, from, swapped).c_str());
        // Its own grant.
        const std::size_t grant = stack.mark();
        const auto grantedAt = Clock::now();
        stack.authorise();
        try {
            stack.charging(120s);
            ++chargingOnItsOwn;
            granted.add(seconds(stack.await(grant, [](const auto& r) { return answered(r, "enable"); }).replyEnd -
                                grantedAt));
        } catch (const std::runtime_error&) {
            report("swap, run %d: no charge on its own grant; the board's requests from the grant on (s after it): %s",
                   run + 1, tessardbench::requestsText(simulator.requests(), grant, grantedAt).c_str());
            chargeAgain(stack);
        }
        // The board came back off at its reset limit: from the swap on (the
        // request before it counts as the reset), the car there drew above
        // 10 A only if an "enable" reached the board at that limit.
        const auto drawn = tessardbench::drawAbove(simulator.requests(), from - 1, Clock::now(), 100, 320);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
    }
    report("swap, %d runs: the new VehicleSession %s s after the swap, the board's disable %s s after it; tessard's "
           "notice of another vehicle by the plug-cycle count %zu, by the board's start anew %zu; enables before its "
           "own grant %zu (in %d runs); another vehicle at tessard (its notice) in %d of %d runs, the earlier grant "
           "ended at gatewarden in %d, the earlier transaction ended at morvend in %d; on its own grant charging at "
           "10 A in %d of %d runs, the enable %s s after RemoteAuthorization; drawn above 10 A (the board at its "
           "reset limit) in %d of %d runs (%s s); evidence of a reset logged in each run: %s",
           runs, identified.text().c_str(), disabled.text().c_str(), byCount, byReset, enables, runs, another, runs,
           grantEnded, transactionEnded, chargingOnItsOwn, runs, granted.text().c_str(), draw.count, runs,
           draw.text().c_str(), evidence.c_str());
}

namespace {

// The car charging at 10 A loses its grant and gets it again, the board
// set to start anew right after it answers the "enable" that follows, deaf
// for `boot`: `from` is the first request after the switch-off's status
// reading.
RunStart grantedAgainToRebootAtTheEnable(Stack& stack, std::chrono::milliseconds boot)
{
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
    RunStart start;
    start.output = stack.tessard.output().size();
    start.from = withdrawn(stack);
    start.before = carOf(stack);
    stack.tessard.simulator().setBootTime(boot);
    tessardbench::faultOnce(stack.tessard.simulator(), "enable", kexsim::Fault::RebootAfterReply);
    stack.authorise();
    return start;
}

}  // namespace

// A board without a clock starts anew right after it answers the grant's
// "enable" (boot time 0), and again right after each "enable" tessard
// sends it again, `resets` times in a row: from the last reset to the
// "enable" that lets the car draw again (bounded by the pace of the last
// loss: at once for the first two, 10 s for the third), whether the car
// went on as the same one, the warnings, and whether each "enable" had its
// limits around it.
void resetsInARow(Stack& stack, int runs, int resets)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again, draw;
    std::string each;
    CarKept kept;
    int allResets = 0;
    std::size_t warnings = 0, againWarnings = 0, setUps = 0, enables = 0, betweenLimits = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = grantedAgainToRebootAtTheEnable(stack, 0ms);
        const Car& before = start.before;
        const std::size_t output = start.output;
        const std::size_t from = start.from;
        std::optional<kexsim::LoggedRequest> last;
        int done = 0;
        for (std::size_t next = from; done < resets; ++done) {
            const auto enable = stack.awaitWithin(next, [](const auto& r) { return answered(r, "enable"); }, 120s);
            if (!enable)
                break;
            last = enable;
            next = enable->index + 1;
            if (done + 1 < resets)
                tessardbench::faultOnce(simulator, "enable", kexsim::Fault::RebootAfterReply);
        }
        simulator.setFault(kexsim::Fault::RebootAfterReply, kexsim::FaultMode::Off);
        allResets += done == resets ? 1 : 0;
        const auto resetAt = last ? last->replyEnd : Clock::now();
        const double again_s = chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 150s, resetAt, again);
        simulator.setBootTime(300ms);
        const auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, last ? last->index : from, Clock::now(), 100, 320);
        const double enable_s = drawn.enabled ? seconds(drawn.enabledAt - resetAt) : -1;
        if (enable_s >= 0)
            enabled.add(enable_s);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const std::string tessardLog = stack.tessard.output();
        againWarnings += loggedSince(tessardLog, output, 4, "it has started anew again, or it does not switch it on");
        warnings += loggedSince(tessardLog, output, 4, "");
        setUps += loggedSince(tessardLog, output, 4, ", as after a reboot") +
                  loggedSince(tessardLog, output, 6, ", as after a reboot") +
                  loggedSince(tessardLog, output, 7, ", as after a reboot");
        const tessardbench::Enables runEnables = tessardbench::enablesBetweenLimits(log, from);
        enables += runEnables.all;
        betweenLimits += runEnables.betweenLimits;
        if (done < resets || again_s < 0 || enable_s > 30 || drawn.above_s > 0 || after.vehicle != before.vehicle ||
            runEnables.betweenLimits < runEnables.all)
            report("resets in a row (%d), run %d: %d resets; the board's requests from the grant on (s after the last "
                   "reset): %s",
                   resets, run + 1, done, tessardbench::requestsText(log, from, resetAt).c_str());
        if (again_s < 0)
            chargeAgain(stack);
    }
    report("resets in a row (%d), %d runs: %d resets in a row in %d of %d runs; from the last reset to the board's "
           "enable %s s, to the car charging at 10 A again %s s (each run: enable/charging in s, -1 none: %s); "
           "charging again in %d of %d runs; drawn above 10 A in %d of %d runs (%s s); the same VehicleSession in "
           "%d of %d runs, gatewarden's grant kept in %d, morvend's transaction kept in %d, a charge ended for "
           "another vehicle in %d; warnings \"it has started anew again, or it does not switch it on\" %zu, all "
           "warnings %zu; \"as after a reboot\" lines in the output %zu; enables %zu, of them between limits %zu",
           resets, runs, resets, allResets, runs, enabled.text().c_str(), again.text().c_str(), each.c_str(),
           again.count, runs, draw.count, runs, draw.text().c_str(), kept.vehicle, runs, kept.grant,
           kept.transaction, kept.ends, againWarnings, warnings, setUps, enables, betweenLimits);
}

namespace {

// A board that never reports its charger on (its charger state stays idle
// whatever its enable, and the car draws nothing) under a granted car,
// watched for five minutes: the "enable"s and set-ups it gets each minute,
// at the pace of its losses, and the warning; with `deaf`, it leaves the
// exchange right after each "enable" unanswered (a silence armed as soon
// as the "enable" is answered). Then it reports its charger on again:
// whether that ends the episode, and whether the car charges at 10 A
// again. tessard logs at debug here, so that every set-up shows.
void watchIdleBoard(Stack& stack, bool deaf)
{
    const char* const label = deaf ? "idle deaf board" : "idle board";
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    const int minutes = 5;
    const std::string setUp = ", as after a reboot";
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
    const std::size_t output = stack.tessard.output().size();
    const std::size_t from = stack.mark();
    const auto began = Clock::now();
    simulator.modify([](kexsim::BoardState& s) {
        s.chargerShowsEnable = false;
        s.vehicleFollowsCharger = false;
        s.chargerState = 0;
        s.pilotState = 1;
        s.current_dA = {0, 0, 0};
    });
    if (deaf) {
        kexsim::FaultSettings any = simulator.faultSettings();
        any.onlyCommand.clear();
        simulator.setFaultSettings(any);
    }
    std::string perMinute, setUpsPerMinute;
    std::size_t setUpsBefore = 0;
    std::size_t next = from;  // the first request an "enable" not yet answered by a silence may be
    for (int minute = 1; minute <= minutes; ++minute) {
        const auto until = began + std::chrono::minutes(minute);
        while (Clock::now() < until) {
            if (!deaf) {
                polls(stack, 1);
                continue;
            }
            const auto enable = simulator.waitForRequestUntil(
                [&](const kexsim::LoggedRequest& r) { return r.index >= next && answered(r, "enable"); }, until);
            if (!enable)
                continue;
            next = enable->index + 1;
            simulator.setFault(kexsim::Fault::Silence, kexsim::FaultMode::Once);
        }
        const auto log = simulator.requests();
        const auto count = std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && answered(r, "enable") && r.replyEnd >= until - 1min && r.replyEnd < until;
        });
        const std::size_t setUps = loggedAtAnyLevel(stack.tessard.output(), output, setUp);
        perMinute += tessardbench::formatted("%s%ld", minute == 1 ? "" : ",", static_cast<long>(count));
        setUpsPerMinute += tessardbench::formatted("%s%zu", minute == 1 ? "" : ",", setUps - setUpsBefore);
        setUpsBefore = setUps;
    }
    simulator.setFault(kexsim::Fault::Silence, kexsim::FaultMode::Off);
    const std::string watched = stack.tessard.output();
    const std::size_t warnings =
        loggedSince(watched, output, 4, "it has started anew again, or it does not switch it on");
    const std::size_t allWarnings = loggedSince(watched, output, 4, "");
    const std::size_t setUpsLogged = loggedSince(watched, output, 6, setUp) + loggedSince(watched, output, 4, setUp);
    const auto log = simulator.requests();
    const std::size_t enables = tessardbench::answeredCount(log, from, "enable");
    const tessardbench::Enables between = tessardbench::enablesBetweenLimits(log, from);
    const auto silenced = std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
        return r.index >= from && r.outcome == kexsim::Outcome::Silenced;
    });
    // It reports its charger on again.
    const auto shown = Clock::now();
    const std::size_t shownFrom = stack.mark();
    simulator.modify([](kexsim::BoardState& s) { s.chargerShowsEnable = true; });
    const std::string heldLine = "PowerBoard reports its charger on under the vehicle again: it holds its enable";
    const bool ended = stack.tessard.logged(6, heldLine, 150s);
    const double ended_s = ended ? seconds(Clock::now() - shown) : -1;
    simulator.modify([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    const double again_s = secondsUntil([&] { return stack.drawsTenAmperes(); }, 150s, shown);
    if (!ended || again_s < 0)
        report("%s: the board's requests since it shows its charger again (s after): %s", label,
               tessardbench::requestsText(simulator.requests(), shownFrom, shown).c_str());
    if (again_s < 0)
        chargeAgain(stack);
    report("%s, 1 run of %d min: enables each minute %s (%zu in all, %zu of them between limits); set-ups "
           "(\"as after a reboot\" at any level) each minute %s (%zu of them at warning or info); exchanges left "
           "unanswered %ld; warnings \"it has started anew again, or it does not switch it on\" %zu, all warnings "
           "%zu; once it reports its charger on, the episode's end logged: %s (%.2f s after), charging at 10 A again "
           "%.2f s after (-1 none)",
           label, minutes, perMinute.c_str(), enables, between.betweenLimits, setUpsPerMinute.c_str(), setUpsLogged,
           static_cast<long>(silenced), warnings, allWarnings, ended ? "yes" : "no", ended_s, again_s);
}

}  // namespace

void idleBoard(Stack& stack)
{
    watchIdleBoard(stack, false);
}

void idleDeafBoard(Stack& stack)
{
    watchIdleBoard(stack, true);
}

// A board without a clock starts anew right after it answers the grant's
// "enable" and is deaf for 4 s: from its first answer after the reset (and
// from the reset) to the "enable" that lets the car draw again, and
// whether the car went on as the same one.
void deafBoard(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range fromAnswer, fromReset, again;
    std::string each, evidence;
    CarKept kept;
    std::size_t unanswered = 0, warnings = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = grantedAgainToRebootAtTheEnable(stack, 4000ms);
        const Car& before = start.before;
        const std::size_t output = start.output;
        const std::size_t from = start.from;
        const auto reset = stack.await(from, [](const auto& r) { return answered(r, "enable"); });
        const auto answer =
            stack.await(reset.index + 1, [](const auto& r) { return r.outcome == kexsim::Outcome::Answered; }, 60s);
        const double again_s =
            chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 150s, answer.replyEnd, again);
        simulator.setBootTime(300ms);
        const auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, reset.index, Clock::now(), 100, 320);
        const double enable_s = drawn.enabled ? seconds(drawn.enabledAt - answer.replyEnd) : -1;
        const double reset_s = drawn.enabled ? seconds(drawn.enabledAt - reset.replyEnd) : -1;
        if (drawn.enabled) {
            fromAnswer.add(enable_s);
            fromReset.add(reset_s);
        }
        const std::size_t runUnanswered = static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
                return r.index > reset.index && r.index < answer.index;
            }));
        unanswered += runUnanswered;
        each += tessardbench::formatted("%s%.2f/%.2f/%.2f/%zu", run == 0 ? "" : ", ",
                                        seconds(answer.replyEnd - reset.replyEnd), enable_s, reset_s, runUnanswered);
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const std::string tessardLog = stack.tessard.output();
        evidence += (run == 0 ? "" : " | ") + resetEvidence(tessardLog, output);
        warnings += loggedSince(tessardLog, output, 4, "");
        if (again_s < 0 || enable_s < 0 || enable_s > 15 || drawn.above_s > 0 || after.vehicle != before.vehicle ||
            after.granted != 1)
            report("deaf board, run %d: the board's requests from the reset on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, reset.index, reset.replyEnd).c_str());
        if (again_s < 0)
            chargeAgain(stack);
    }
    report("deaf board (4 s after the grant's enable), %d runs: the board's enable that lets the car draw %s s after "
           "its first answer after the reset, %s s after the reset (each run: first answer after the reset/enable "
           "after that answer/enable after the reset in s, -1 none/requests unanswered: %s); charging at 10 A again "
           "in %d of %d runs, seen %s s after the first answer; the same VehicleSession in %d of %d runs, "
           "gatewarden's grant kept in %d, morvend's transaction kept in %d, a charge ended for another vehicle in "
           "%d; requests unanswered after the reset %zu; warnings %zu; evidence of each run: %s",
           runs, fromAnswer.text().c_str(), fromReset.text().c_str(), each.c_str(), again.count, runs,
           again.text().c_str(), kept.vehicle, runs, kept.grant, kept.transaction, kept.ends, unanswered, warnings,
           evidence.c_str());
}

namespace {

// What tessard logged of the car across each reset from `from` (a length
// of its output before) on: "<level>: <the readings against the reset
// bridge>: <its verdict>", " / " between them; "none" without a line.
std::string carAcrossResets(const std::string& output, std::size_t from)
{
    std::istringstream in(output.substr(std::min(from, output.size())));
    std::string text;
    const std::string across = "right before and after it";
    for (std::string line; std::getline(in, line);) {
        if (line.find("started anew (") == std::string::npos || line.size() < 3)
            continue;
        const char* const level = line.compare(0, 3, "<5>") == 0   ? "notice"
                                  : line.compare(0, 3, "<6>") == 0 ? "info"
                                                                   : "?";
        const std::size_t at = line.find(across);
        std::string readings, verdict;
        if (at != std::string::npos) {
            std::size_t start = at + across.size();
            start += line.compare(start, 2, ", ") == 0 ? 2 : line.compare(start, 1, " ") == 0 ? 1 : 0;
            const std::size_t end = line.find(": the ", start);
            readings = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            verdict = line.find("the same vehicle, its session goes on") != std::string::npos ? "the same vehicle"
                      : line.find("goes on as that one") != std::string::npos     ? "the vehicle counted goes on"
                      : line.find("counts as another one") != std::string::npos   ? "another one"
                                                                                    : "?";
        } else if (line.find("the vehicle that comes next counts as another one") != std::string::npos) {
            readings = "no vehicle read before it";
            verdict = "the next one another";
        } else if (line.find("Charge at the connector not taken up") != std::string::npos) {
            readings = "the charge not taken up (the set-up judged the vehicle)";
            verdict = "another one";
        } else {
            continue;
        }
        text += (text.empty() ? "" : " / ") + std::string(level) + ": " + readings + ": " + verdict;
    }
    return text.empty() ? "none" : text;
}

// A board with a clock starts anew under the charging car and is deaf for
// `silence`; its count stays as it was (a plug-in in the silence not
// counted) or, `countZeroed`, starts again from 0.
void silentSwap(Stack& stack, int runs, std::chrono::milliseconds silence, bool countZeroed)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    const double silence_s = std::chrono::duration<double>(silence).count();
    // A silence up to the bound (6 s) is left out of the reset bridge.
    const bool keeps = silence <= 6000ms;
    Range answer, again, drawn;
    std::string lines;
    CarKept kept;
    std::size_t enables = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = runStart(stack);
        const Car& before = start.before;
        const std::size_t from = start.from;
        const auto resetAt = Clock::now();
        simulator.setBootTime(silence);
        simulator.reboot();
        if (countZeroed)
            simulator.modify([](kexsim::BoardState& s) { s.plugCycles = 0; });
        const auto first = stack.await(
            from, [](const auto& r) { return r.outcome == kexsim::Outcome::Answered; },
            std::chrono::duration_cast<std::chrono::seconds>(silence) + 60s);
        answer.add(seconds(first.replyEnd - resetAt));
        holdsWithin([&] { return stack.drawsTenAmperes() || carOf(stack).vehicle != before.vehicle; }, 90s);
        polls(stack, 5);
        simulator.setBootTime(300ms);
        const bool same = carOf(stack).vehicle == before.vehicle;
        if (same)
            holdsWithin([&] { return carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, from, "enable");
        double again_s = -1, drawn_s = -1;
        if (same) {
            again_s = enabledAfter(log, from, first.replyEnd, again);
        } else {
            // The board came back off: the earlier grant let the car draw
            // only through an "enable" since.
            drawn_s = tessardbench::drawAbove(log, from - 1, Clock::now(), 0, 320).above_s;
            drawn.add(drawn_s);
            enables += runEnables;
        }
        const std::string across = carAcrossResets(stack.tessard.output(), start.output);
        lines += (run == 0 ? "" : " | ") + across;
        if (same != keeps || drawn_s > 0 || (same && again_s < 0))
            report("silent swap (%.1f s, the count %s), run %d: the board's requests from the eighth before the "
                   "reset on (s after it): %s; tessard's output since the reset:%s",
                   silence_s, countZeroed ? "zeroed" : "kept", run + 1,
                   tessardbench::requestsText(log, from > 8 ? from - 8 : 0, resetAt).c_str(),
                   tessardSince(stack, start.output).c_str());
    }
    report("silent swap (deaf %.1f s, the count %s), %d runs: the board's first answer %s s after the reset; the "
           "same VehicleSession in %d of %d runs, gatewarden's grant kept in %d, morvend's transaction kept in %d, a "
           "charge ended for another vehicle in %d; as the same car charging at 10 A again in %d runs, %s s after the "
           "first answer; with another car drawn on the earlier grant %s s in %d runs (enables %zu); tessard's line "
           "on each reset: %s",
           silence_s, countZeroed ? "zeroed" : "kept", runs, answer.text().c_str(), kept.vehicle, runs, kept.grant,
           kept.transaction, kept.ends, again.count, again.text().c_str(), drawn.text().c_str(), drawn.count, enables,
           lines.c_str());
}

}  // namespace

// The board with a clock deaf for 3, 4.5, 8, 10 and 16 s as it starts
// anew under the charging car, its count kept and zeroed: a line each.
void silentSwaps(Stack& stack, int runs)
{
    for (const auto silence : {3000ms, 4500ms, 8000ms, 10000ms, 16000ms})
        for (const bool countZeroed : {false, true})
            silentSwap(stack, runs, silence, countZeroed);
}

}  // namespace tessardbench::stackbench
