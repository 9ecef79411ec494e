// The cases of tessard_stack_benchmark with a pause at 0 A and its end
// ("raise after a pause", "pause end").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tessardbench::stackbench {

namespace {

// The station's maximum to 0 A under the car charging at 10 A: once the
// board has acknowledged the 0, `stops` has the car stop; then lumend's
// calls done and a few status polls. The board's next request before the
// 0 A was asked for (its requests from there on show the pause).
std::size_t paused(Stack& stack, const std::function<void()>& stops)
{
    const std::size_t from = stack.mark();
    stack.stationMaximum(0);
    stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "0"); });
    stops();
    stack.settle(0);
    polls(stack, 1);
    return from;
}

// How the station's maximum comes back after a pause at 0 A.
struct Raise {
    const char* label;
    bool removed;       // the station's profile removed at lumend, else a maximum of
    std::int32_t mA;    // ... this
    std::uint32_t dA;   // the board's limit then (the highest allowed current once removed)
};

const char* const lumendRemoves = "PowerBoard.RemoveChargingLimitations (";

void raiseAfterPause(Stack& stack, int runs, const Raise& raise)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range exchanges, exchangesFromLast, shown, charging, limits, removes;
    std::string each, statuses;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        // The car waits under the charger that offers nothing (its pilot 1,
        // the charger ready): morvend's SuspendedEVSE.
        const std::size_t pause = paused(stack, [&] { carReports(stack, 0, 1, 1); });
        holdsWithin([&] { return stack.connectorStatus() != 3; }, 20s);
        statuses += tessardbench::formatted("%s%u", run == 0 ? "" : ",", stack.connectorStatus());
        const std::size_t calls = stack.lumend.countInOutput(lumendRemoves);
        const std::size_t from = stack.mark();
        // The car draws again as soon as the board offers it current.
        carFollows(stack);
        if (raise.removed)
            stack.removeStationMaximum();
        else
            stack.stationMaximum(raise.mA);
        const auto seen = firstHeld(
            {[&] { return stack.currentLimitShown() == static_cast<std::int32_t>(raise.dA) * 100; },
             [&] { return stack.connectorStatus() == 3; }},
            90s);
        const std::string argument = std::to_string(raise.dA);
        const auto limit =
            stack.awaitWithin(from, [&](const auto& r) { return answered(r, "curr_lim", argument); }, 10s);
        const auto readBack =
            limit ? stack.awaitWithin(limit->index + 1, [](const auto& r) { return answered(r, "getcfg_ext"); }, 90s)
                  : std::nullopt;
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        const auto log = simulator.requests();
        // lumend's two calls (the station's and the board's) may each send
        // the limit: the read-back of the last covers both.
        std::size_t last = limit ? limit->index : 0;
        for (const auto& r : log)
            if (limit && readBack && r.index > limit->index && r.index < readBack->index &&
                answered(r, "curr_lim", argument))
                last = r.index;
        const std::size_t runExchanges = limit && readBack ? readBack->index - limit->index : 0;
        const std::size_t fromLast = limit && readBack ? readBack->index - last : 0;
        const auto after = [&](const std::optional<Clock::time_point>& at) {
            return limit && at ? seconds(*at - limit->replyEnd) : -1.0;
        };
        const double shown_s = after(seen[0]);
        const double charging_s = after(seen[1]);
        if (limit && readBack) {
            exchanges.add(static_cast<double>(runExchanges));
            exchangesFromLast.add(static_cast<double>(fromLast));
        }
        if (shown_s >= 0)
            shown.add(shown_s);
        if (charging_s >= 0)
            charging.add(charging_s);
        limits.add(static_cast<double>(tessardbench::answeredCount(log, from, "curr_lim")));
        removes.add(static_cast<double>(stack.lumend.countInOutput(lumendRemoves) - calls));
        each += tessardbench::formatted("%s%zu/%zu/%.2f/%.2f", run == 0 ? "" : ", ", runExchanges, fromLast, shown_s,
                                        charging_s);
        if (!limit || !readBack || fromLast != 1 || shown_s < 0 || charging_s < 0)
            report("raise after a pause (%s), run %d: the board's requests from the 0 A on (s after the first "
                   "acknowledgement of the raised limit): %s",
                   raise.label, run + 1,
                   tessardbench::requestsText(log, pause, limit ? limit->replyEnd : Clock::now()).c_str());
        stack.stationMaximum(10000);
        stack.settle(100);
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
    }
    report("raise after a pause (%s), %d runs: from the board's first acknowledgement of curr_lim,%u to the next "
           "getcfg_ext %s exchanges, from the last acknowledgement of it before that getcfg_ext %s; tessard's "
           "CurrentLimit %d mA %s s after the first acknowledgement, morvend's Charging again %s s after it (each "
           "run: exchanges from the first/from the last/CurrentLimit/Charging in s, -1 none: %s); the new "
           "CurrentLimit shown in %d of %d runs, Charging again in %d; curr_lim per raise %s; morvend's Status in "
           "the pause, each run: %s; lumend's RemoveChargingLimitations calls per raise %s",
           raise.label, runs, raise.dA, exchanges.text(0).c_str(), exchangesFromLast.text(0).c_str(),
           static_cast<int>(raise.dA) * 100, shown.text().c_str(), charging.text().c_str(), each.c_str(),
           shown.count, runs, charging.count, limits.text(0).c_str(), statuses.c_str(), removes.text(0).c_str());
}

}  // namespace

// The car charging at 10 A under the station's maximum, which goes to 0 A
// (the car waits) and, a few status polls later, back: by the station's
// profile removed at lumend, and by a higher maximum (16 A).
void raisesAfterPause(Stack& stack, int runs)
{
    for (const Raise& raise :
         {Raise{"the station's profile removed", true, 0, 320}, Raise{"16 A", false, 16000, 160}})
        raiseAfterPause(stack, runs, raise);
}

// A board that reports its charger idle while the car draws nothing (it
// does not show its enable; the car driven by hand): the car charging at
// 10 A stops as the station's maximum goes to 0 A, and resumes 1, 3 and
// 5 s after the board acknowledged the 10 A again. Its idle charger before
// is no sign of a lost enable within the car's follow time (5 s).
void pauseEnds(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    for (const int delay_s : {1, 3, 5}) {
        Range again;
        std::string evidence;
        std::size_t disables = 0, idleLines = 0;
        int resets = 0;
        for (int run = 0; run < runs; ++run) {
            if (!stack.drawsTenAmperes())
                chargeAgain(stack);
            simulator.modify([](kexsim::BoardState& s) { s.chargerShowsEnable = false; });
            carReports(stack, 100, 2, 2);
            polls(stack, 2);
            const std::size_t output = stack.tessard.output().size();
            // The car stops: the charger idle, nothing drawn.
            const std::size_t pause = paused(stack, [&] { carReports(stack, 0, 0); });
            const std::size_t from = stack.mark();
            stack.stationMaximum(10000);
            const auto limit = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "100"); });
            std::this_thread::sleep_until(limit.replyEnd + std::chrono::seconds(delay_s));
            carReports(stack, 100, 2);
            const auto resumed = Clock::now();
            polls(stack, 5);
            const auto log = simulator.requests();
            const std::size_t runDisables = tessardbench::answeredCount(log, from, "disable");
            disables += runDisables;
            const std::string tessardLog = stack.tessard.output();
            const std::size_t runIdle = loggedAtAnyLevel(tessardLog, output, "its charger is idle under the vehicle");
            idleLines += runIdle;
            const std::string runEvidence = resetEvidence(tessardLog, output);
            resets += runEvidence != "none" ? 1 : 0;
            evidence += (run == 0 ? "" : " | ") + runEvidence;
            // Drawing again: at the resume, or with the "enable" after the
            // last "disable".
            double again_s = seconds(resumed - limit.replyEnd);
            for (const auto& r : log)
                if (r.index >= from && answered(r, "disable"))
                    again_s = -1;
                else if (r.index >= from && answered(r, "enable") && again_s < 0)
                    again_s = seconds(std::max(r.replyEnd, resumed) - limit.replyEnd);
            if (again_s >= 0)
                again.add(again_s);
            if (runDisables > 0 || runIdle > 0 || runEvidence != "none")
                report("pause end (%d s), run %d: the board's requests from the 0 A on (s after the 10 A's "
                       "acknowledgement): %s; tessard's output since the pause:%s",
                       delay_s, run + 1, tessardbench::requestsText(log, pause, limit.replyEnd).c_str(),
                       tessardSince(stack, output).c_str());
            followsAndCharges(stack, 60s);
        }
        report("pause end (the car resumes %d s after the board acknowledged the 10 A), %d runs: disables %zu; "
               "\"its charger is idle under the vehicle\" lines %zu; taken for a reset in %d of %d runs (evidence of "
               "each run: %s); from the limit's acknowledgement to the car drawing again %s s in %d of %d runs",
               delay_s, runs, disables, idleLines, resets, runs, evidence.c_str(), again.text().c_str(), again.count,
               runs);
    }
}

}  // namespace tessardbench::stackbench
