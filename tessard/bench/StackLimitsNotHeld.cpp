// The cases of tessard_stack_benchmark with a board that does not hold the
// limit it acknowledged ("above its limit", "rises", "late", "reset in
// the episode", "not taken").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessardbench::stackbench {

namespace {

// The car charges at 12 A, lumend's station maximum.
void chargingAtTwelve(Stack& stack)
{
    stack.stationMaximum(12000);
    stack.settle(120);
    chargingAt(stack, 120, 120s);
}

// The station's maximum back at 10 A, and the car charging at it.
void backToTen(Stack& stack)
{
    stack.stationMaximum(10000);
    stack.settle(100);
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
}

// The board stops taking its limits (it acknowledges each and keeps what
// it has), and the station's maximum goes to 8 A: the length of tessard's
// output and the board's next request before it.
struct Untaken {
    std::size_t output;
    std::size_t from;
};
Untaken eightAmperesUntaken(Stack& stack)
{
    const std::size_t output = stack.tessard.output().size();
    stack.tessard.simulator().modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
    const std::size_t from = stack.mark();
    stack.stationMaximum(8000);
    return {output, from};
}

}  // namespace

// The car charges at 12 A (lumend's station maximum), the board keeps its
// limit (it acknowledges every one and holds 12 A), and the station's
// maximum goes to 8 A: from the board's acknowledgement of the 8 A to its
// "disable", how long the car drew above 8 A, the warnings; then the board
// takes its limits again, and the car charges at 8 A once a reading shows
// it (the configuration poll).
void aboveLimit(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range off, exchanges, draw, again;
    std::string each;
    std::size_t warnings = 0, lines = 0, taken = 0, enablesWhileKept = 0;
    int chargingAgain = 0;
    for (int run = 0; run < runs; ++run) {
        chargingAtTwelve(stack);
        const Untaken untaken = eightAmperesUntaken(stack);
        const std::size_t output = untaken.output;
        const std::size_t from = untaken.from;
        const auto limit = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        const auto disable = stack.await(from, [](const auto& r) { return answered(r, "disable"); });
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        // A few status polls more with the board at 12 A: the charger stays off.
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, limit.index, Clock::now(), 80,
                                                   tessardbench::BoardAfter{limit.replyEnd, true, 120, false});
        const double off_s = seconds(disable.replyEnd - limit.replyEnd);
        const std::size_t exchangesToOff = disable.index - limit.index;
        const std::size_t runEnables = tessardbench::answeredCount(log, disable.index, "enable");
        enablesWhileKept += runEnables;
        off.add(off_s);
        exchanges.add(static_cast<double>(exchangesToOff));
        draw.add(drawn.above_s);
        if (disable.index < limit.index || exchangesToOff > 2 || runEnables > 0)
            report("above its limit, run %d: the board's requests from the 8 A on (s after its acknowledgement): %s",
                   run + 1, tessardbench::requestsText(log, from, limit.replyEnd).c_str());
        // The board takes its limits again.
        const std::size_t taking = stack.mark();
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        double again_s = -1;
        try {
            chargingAt(stack, 80, 200s);
            ++chargingAgain;
            again_s = seconds(stack.await(taking, [](const auto& r) { return answered(r, "enable"); }).replyEnd -
                              takenAt);
            again.add(again_s);
        } catch (const std::runtime_error&) {
            report("above its limit, run %d: no charge at 8 A; the board's requests since it takes its limits (s "
                   "after): %s",
                   run + 1, tessardbench::requestsText(simulator.requests(), taking, takenAt).c_str());
        }
        each += tessardbench::formatted("%s%.2f/%zu/%.2f/%.2f", run == 0 ? "" : ", ", off_s, exchangesToOff,
                                        drawn.above_s, again_s);
        const std::string tessardLog = stack.tessard.output();
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        lines += loggedSince(tessardLog, output, 4, "it does not hold its limit") +
                 loggedSince(tessardLog, output, 6, "it does not hold its limit") +
                 loggedSince(tessardLog, output, 7, "it does not hold its limit");
        taken += loggedSince(tessardLog, output, 6, "it takes its limits again");
        backToTen(stack);
    }
    report("above its limit, %d runs: from the board's acknowledgement of curr_lim,80 to its disable %s s (%s "
           "exchanges; each run: s/exchanges/drawn above 8 A in s/s to the enable at 8 A after it takes its limits, "
           "-1 none: %s); drawn above 8 A %s s; enables while it kept 12 A %zu; warnings \"it does not hold its "
           "limit\" %zu (lines of it at any level in the output %zu), \"it takes its limits again\" %zu; charging "
           "at 8 A again in %d of %d runs, the enable %s s after the board takes its limits",
           runs, off.text().c_str(), exchanges.text(0).c_str(), each.c_str(), draw.text().c_str(), enablesWhileKept,
           warnings, lines, taken, chargingAgain, runs, again.text().c_str());
}

// The car charging at 12 A (lumend's station maximum), while the board
// acknowledges every limit and keeps its 12 A: the grant withdrawn, the
// station's maximum to 8 A, the grant again: no "enable" while the board
// keeps 12 A; then it takes its limits again, and the car charges at 8 A.
void notTakenAroundEnable(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range again;
    std::size_t enables = 0, disables = 0, warnings = 0;
    int off = 0;
    for (int run = 0; run < runs; ++run) {
        chargingAtTwelve(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = withdrawn(stack);
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        stack.stationMaximum(8000);
        stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        polls(stack, 2);
        const std::size_t grant = stack.mark();
        const auto grantedAt = Clock::now();
        stack.authorise();
        polls(stack, 5);
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, grant, "enable");
        enables += runEnables;
        disables += tessardbench::answeredCount(log, from, "disable");
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        warnings += loggedSince(stack.tessard.output(), output, 4, "it does not hold its limit");
        if (runEnables > 0 || !stayedOff)
            report("not taken (around an enable), run %d: the board's requests from the 8 A on (s after the grant): "
                   "%s",
                   run + 1, tessardbench::requestsText(log, from, grantedAt).c_str());
        const std::size_t taking = stack.mark();
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        const double again_s = chargingAgainAfter(stack, [&] { return drawsAt(stack, 80); }, 200s, takenAt, again);
        if (again_s < 0) {
            report("not taken (around an enable), run %d: no charge at 8 A; the board's requests since it takes its "
                   "limits (s after): %s",
                   run + 1, tessardbench::requestsText(simulator.requests(), taking, takenAt).c_str());
        }
    }
    backToTen(stack);
    report("not taken (around an enable), %d runs: enables after the grant while the board kept 12 A %zu; disables "
           "from the 8 A on %zu; the charger off over 5 status polls after the grant in %d of %d runs; warnings \"it "
           "does not hold its limit\" %zu; charging at 8 A again in %d of %d runs, %s s after the board takes its "
           "limits",
           runs, enables, disables, off, runs, warnings, again.count, runs, again.text().c_str());
}

// The car charging at 12 A, the board keeping its 12 A, and the station's
// maximum to 10 A and, as soon as lumend calls tessard for it, to 8 A:
// from the board's last acknowledgement of a limit before its "disable" to
// the "disable", and how long the car drew above the limit wanted.
void notTakenTwoLimits(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range exchanges, draw, again;
    std::string each;
    std::size_t enablesWhileKept = 0, warnings = 0;
    int disabled = 0;
    for (int run = 0; run < runs; ++run) {
        chargingAtTwelve(stack);
        const std::size_t output = stack.tessard.output().size();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        const std::size_t from = stack.mark();
        // The 8 A as soon as lumend calls tessard for the 10 A: both reach
        // the board (lumend would pass on only the latest of two given
        // within one of its passes).
        const std::size_t calls = stack.lumendsCalls();
        stack.stationMaximum(10000);
        waitFor([&] { return stack.lumendsCalls() > calls; }, 60s, "lumend's call for 10 A",
                [&] { return stack.lumend.output(); });
        stack.stationMaximum(8000);
        const auto disable = stack.awaitWithin(from, [](const auto& r) { return answered(r, "disable"); }, 60s);
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        polls(stack, 3);
        const auto log = simulator.requests();
        const auto first = tessardbench::firstAnswered(log, from, "curr_lim");
        std::optional<kexsim::LoggedRequest> last;
        std::string limits;
        for (const auto& r : log)
            if (r.index >= from && answered(r, "curr_lim")) {
                limits += (limits.empty() ? "" : ",") + r.argument;
                if (disable && r.index < disable->index)
                    last = r;
            }
        const std::size_t runExchanges = disable && last ? disable->index - last->index : 0;
        const double drawn =
            first ? tessardbench::drawAbove(log, first->index, Clock::now(), 80,
                                            tessardbench::BoardAfter{first->replyEnd, true, 120, false})
                        .above_s
                  : -1;
        if (disable && last) {
            ++disabled;
            exchanges.add(static_cast<double>(runExchanges));
        }
        if (drawn >= 0)
            draw.add(drawn);
        const std::size_t runEnables = disable ? tessardbench::answeredCount(log, disable->index, "enable") : 0;
        enablesWhileKept += runEnables;
        warnings += loggedSince(stack.tessard.output(), output, 4, "it does not hold its limit");
        each += tessardbench::formatted("%s%s/%zu/%.2f", run == 0 ? "" : ", ", limits.c_str(), runExchanges, drawn);
        if (!disable || !last || runExchanges > 2 || runEnables > 0)
            report("not taken (two lower limits), run %d: the board's requests from the 10 A on (s after the first "
                   "acknowledgement): %s",
                   run + 1, tessardbench::requestsText(log, from, first ? first->replyEnd : Clock::now()).c_str());
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        (void)chargingAgainAfter(stack, [&] { return drawsAt(stack, 80); }, 200s, takenAt, again);
    }
    backToTen(stack);
    report("not taken (two lower limits), %d runs: the board's disable in %d of %d runs, %s exchanges after its last "
           "acknowledgement of a limit before it; drawn above the limit wanted from the first acknowledgement %s s "
           "(each run: limits acknowledged in dA/exchanges/drawn in s: %s); enables while it kept 12 A %zu; "
           "warnings \"it does not hold its limit\" %zu; charging at 8 A again in %d of %d runs, %s s after it takes "
           "its limits",
           runs, disabled, runs, exchanges.text(0).c_str(), draw.text().c_str(), each.c_str(), enablesWhileKept,
           warnings, again.count, runs, again.text().c_str());
}

// tessard stopped until the board gives it up (its communication time-out,
// counted shorter on this stack) and falls back to its lost-link settings
// (charger on, its default limit 32 A) under the car charging at 10 A; the
// board then stops taking limits. Once tessard goes on: from the board's
// acknowledgement of the limit to its "disable", and how long the car drew
// above 10 A after tessard went on.
void notTakenAfterFallback(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range exchanges, draw, again, fellBack;
    std::string each;
    std::size_t enables = 0, warnings = 0, resets = 0;
    int disabled = 0, sameVehicle = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::string vehicle = carOf(stack).vehicle;
        const std::size_t output = stack.tessard.output().size();
        const std::uint32_t lostLinks = simulator.state().lostLinks;
        std::size_t from = 0;
        Clock::time_point resumed;
        {
            const auto stopped = Clock::now();
            testtools::Hung hung(stack.tessard);
            waitFor([&] { return simulator.state().lostLinks > lostLinks; }, 60s, "fallback of the board",
                    [&] { return stack.tessard.output(); });
            fellBack.add(seconds(Clock::now() - stopped));
            simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
            from = stack.mark();
            resumed = Clock::now();
            hung.resume();
        }
        const auto disable = stack.awaitWithin(from, [](const auto& r) { return answered(r, "disable"); }, 60s);
        polls(stack, 3);
        const auto log = simulator.requests();
        const auto limit = tessardbench::firstAnswered(log, from, "curr_lim");
        const std::size_t runExchanges = disable && limit ? disable->index - limit->index : 0;
        if (disable && limit && disable->index > limit->index) {
            ++disabled;
            exchanges.add(static_cast<double>(runExchanges));
        }
        const auto drawn = tessardbench::drawAbove(log, from == 0 ? 0 : from - 1, Clock::now(), 100,
                                                   tessardbench::BoardAfter{resumed, true, 320, false});
        draw.add(drawn.above_s);
        const std::size_t runEnables = tessardbench::answeredCount(log, from, "enable");
        enables += runEnables;
        const std::string tessardLog = stack.tessard.output();
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        const std::size_t runResets = loggedSince(tessardLog, output, 4, ", as after a reboot") +
                                      loggedSince(tessardLog, output, 6, ", as after a reboot");
        resets += runResets;
        sameVehicle += carOf(stack).vehicle == vehicle ? 1 : 0;
        each += tessardbench::formatted("%s%zu/%.2f", run == 0 ? "" : ", ", runExchanges, drawn.above_s);
        if (!disable || !limit || runExchanges > 2 || runEnables > 0 || runResets > 0)
            report("not taken (after a fallback), run %d: the board's requests since tessard went on (s after): %s",
                   run + 1, tessardbench::requestsText(log, from, resumed).c_str());
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        (void)chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 200s, takenAt, again);
    }
    report("not taken (after a fallback), %d runs: the board fell back %s s after tessard stopped; its disable in %d "
           "of %d runs, %s exchanges after its acknowledgement of the limit; drawn above 10 A after tessard went on "
           "%s s (each run: exchanges/drawn in s: %s); enables %zu; warnings \"it does not hold its limit\" %zu; "
           "\"as after a reboot\" lines %zu; the same VehicleSession in %d of %d runs; charging at 10 A again in %d "
           "of %d runs, %s s after it takes its limits",
           runs, fellBack.text().c_str(), disabled, runs, exchanges.text(0).c_str(), draw.text().c_str(), each.c_str(),
           enables, warnings, resets, sameVehicle, runs, again.count, runs, again.text().c_str());
}

// The board's limit rises on its own from 10 A to 16 A under the charging
// car, which follows it: how long the car drew above 10 A, and when it
// charges at 10 A again.
void rises(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range draw, disabled, again;
    std::string each;
    std::size_t reads = 0, warnings = 0, taken = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = stack.mark();
        const auto risen = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimit_dA = 160; });
        const double again_s = chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 150s, risen, again);
        const auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, from == 0 ? 0 : from - 1, Clock::now(), 100,
                                                   tessardbench::BoardAfter{risen, true, 160, true});
        draw.add(drawn.above_s);
        const auto disable = tessardbench::firstAnswered(log, from, "disable");
        const double disable_s = disable ? seconds(disable->replyEnd - risen) : -1;
        if (disable)
            disabled.add(disable_s);
        const std::string tessardLog = stack.tessard.output();
        reads += loggedSince(tessardLog, output, 6, "longer than a vehicle takes to follow a lower limit");
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        taken += loggedSince(tessardLog, output, 6, "it takes its limits again");
        each += tessardbench::formatted("%s%.2f/%.2f/%.2f", run == 0 ? "" : ", ", drawn.above_s, disable_s, again_s);
        if (again_s < 0 || drawn.above_s > 10)
            report("rises, run %d: the board's requests from the rise on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, from, risen).c_str());
        if (again_s < 0) {
            simulator.modify([](kexsim::BoardState& s) { s.currentLimit_dA = 100; });
            chargeAgain(stack);
        }
    }
    report("rises (the board's limit to 16 A on its own), %d runs: drawn above 10 A %s s; the board's disable %s s "
           "after the rise; charging at 10 A again in %d of %d runs, %s s after the rise (each run: drawn/disable/"
           "charging again in s, -1 none: %s); \"reading its current limit\" %zu, warnings \"it does not hold its "
           "limit\" %zu, \"it takes its limits again\" %zu",
           runs, draw.text().c_str(), disabled.text().c_str(), again.count, runs, again.text().c_str(), each.c_str(),
           reads, warnings, taken);
}

// The board applies an acknowledged lower limit one exchange late: the car
// charging at 12 A, the board keeping its limit as the station's maximum
// goes to 8 A, and taking the 8 A right after the read-back of it: from
// then to its "enable" at 8 A (one status poll shows the limit) and to the
// car charging at 8 A again.
void late(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again;
    std::string each;
    std::size_t warnings = 0, taken = 0, disables = 0;
    int readBackNext = 0;
    for (int run = 0; run < runs; ++run) {
        chargingAtTwelve(stack);
        const Untaken untaken = eightAmperesUntaken(stack);
        const std::size_t output = untaken.output;
        const std::size_t from = untaken.from;
        const auto limit = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        const auto readBack = stack.await(limit.index + 1, [](const auto& r) { return answered(r, "getcfg_ext"); });
        simulator.modify([](kexsim::BoardState& s) {
            s.currentLimit_dA = 80;
            s.currentLimitTaken = true;
        });
        const auto appliedAt = Clock::now();
        const std::size_t applied = stack.mark();
        readBackNext += readBack.index == limit.index + 1 ? 1 : 0;
        // The car follows the 8 A at once, until the "disable" for the 12 A
        // read back: charging again is what the board's "enable" brings.
        const double again_s = chargingAgainAfter(
            stack,
            [&] { return tessardbench::firstAnswered(simulator.requests(), applied, "enable") && drawsAt(stack, 80); },
            150s, appliedAt, again);
        const auto log = simulator.requests();
        const double enable_s = enabledAfter(log, applied, appliedAt, enabled);
        const std::size_t runDisables = tessardbench::answeredCount(log, from, "disable");
        disables += runDisables;
        const std::string tessardLog = stack.tessard.output();
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        taken += loggedSince(tessardLog, output, 6, "it takes its limits again");
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        if (again_s < 0 || enable_s < 0 || enable_s > 5 || readBack.index != limit.index + 1)
            report("late, run %d: the board's requests from the 8 A on (s after it took the 8 A): %s", run + 1,
                   tessardbench::requestsText(log, from, appliedAt).c_str());
        backToTen(stack);
    }
    report("late (the board takes the 8 A right after its read-back), %d runs: the read-back the exchange after the "
           "acknowledgement in %d of %d runs; from the board taking it to its enable %s s, to the car charging at 8 A "
           "again %s s (each run: enable/charging in s, -1 none: %s); charging again in %d of %d runs; disables "
           "%zu; warnings \"it does not hold its limit\" %zu, \"it takes its limits again\" %zu",
           runs, readBackNext, runs, enabled.text().c_str(), again.text().c_str(), each.c_str(), again.count,
           runs, disables, warnings, taken);
}

// A board without a clock keeps a higher limit (12 A for the 8 A it
// acknowledged; the charger off for it) and starts anew, taking its limits
// again: from the reset to the car charging at 8 A again, and whether it
// is the same car.
void resetInEpisode(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again;
    std::string each, evidence;
    CarKept kept;
    for (int run = 0; run < runs; ++run) {
        chargingAtTwelve(stack);
        const Car before = carOf(stack);
        const Untaken untaken = eightAmperesUntaken(stack);
        const std::size_t output = untaken.output;
        const std::size_t from = untaken.from;
        stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        stack.await(from, [](const auto& r) { return answered(r, "disable"); });
        polls(stack, 2);
        const std::size_t reset = stack.mark();
        const auto resetAt = Clock::now();
        simulator.reboot();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        const double again_s = chargingAgainAfter(stack, [&] { return drawsAt(stack, 80); }, 150s, resetAt, again);
        const auto log = simulator.requests();
        const double enable_s = enabledAfter(log, reset, resetAt, enabled);
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        evidence += (run == 0 ? "" : " | ") + resetEvidence(stack.tessard.output(), output);
        if (again_s < 0 || again_s > 15 || after.vehicle != before.vehicle)
            report("reset in the episode, run %d: the board's requests from the 8 A on (s after the reset): %s",
                   run + 1, tessardbench::requestsText(log, from, resetAt).c_str());
        backToTen(stack);
    }
    report("reset in the episode (a board without a clock keeping 12 A for its 8 A starts anew), %d runs: from the "
           "reset to the board's enable %s s, to the car charging at 8 A again %s s (each run: enable/charging in s, "
           "-1 none: %s); charging again in %d of %d runs; the same VehicleSession in %d of %d runs, gatewarden's "
           "grant kept in %d, morvend's transaction kept in %d, a charge ended for another vehicle in %d; evidence of "
           "each run: %s",
           runs, enabled.text().c_str(), again.text().c_str(), each.c_str(), again.count, runs, kept.vehicle, runs,
           kept.grant, kept.transaction, kept.ends, evidence.c_str());
}

}  // namespace tessardbench::stackbench
