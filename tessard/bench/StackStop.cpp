// The case of tessard_stack_benchmark with tessard stopped right after the
// board counted another car ("stop-swap").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace tessardbench::stackbench {

// Under the charging car the board counts another car at the connector
// (its plug-cycle count one up, the pilot staying), and tessard is stopped
// (SIGTERM) right after the board answered the count: whether the board's
// charger was off once tessard had ended, whether a "disable" was the last
// switch it got, and whether tessard logged its switch-off at the stop.
// tessard is started again, and the car there charges on its own grant.
void stopSwaps(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range counted, disabled, exited, again;
    std::string statuses;
    int off = 0, lastDisable = 0, another = 0;
    std::size_t stopLines = 0, stopFailures = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = runStart(stack);
        const Car& before = start.before;
        const std::size_t output = start.output;
        const std::size_t from = start.from;
        const auto swapped = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { ++s.plugCycles; });
        const auto count = stack.await(from, [](const auto& r) { return answered(r, "statistics"); }, 30s);
        const auto stopped = Clock::now();
        const testtools::ExitStatus status = stack.tessard.stop();
        exited.add(seconds(Clock::now() - stopped));
        counted.add(seconds(count.replyEnd - swapped));
        const std::string tessardLog = stack.tessard.output();
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        const auto log = simulator.requests();
        const auto lastSwitch =
            std::find_if(log.rbegin(), log.rend(), [&](const kexsim::LoggedRequest& r) {
                return r.index >= from && (answered(r, "enable") || answered(r, "disable"));
            });
        const bool lastIsDisable = lastSwitch != log.rend() && lastSwitch->command == "disable";
        lastDisable += lastIsDisable ? 1 : 0;
        if (lastIsDisable)
            disabled.add(seconds(lastSwitch->replyEnd - stopped));
        stopLines += loggedSince(tessardLog, output, 6,
                                 "The charger is switched off before tessard stops, as the latest inputs ask");
        stopFailures += loggedSince(tessardLog, output, 4, "Switching the charger off before tessard stops failed");
        statuses += tessardbench::formatted("%s%d", run == 0 ? "" : ",", static_cast<int>(status));
        if (!stayedOff || !lastIsDisable)
            report("stop-swap, run %d: the board's requests from the swap on (s after SIGTERM): %s", run + 1,
                   tessardbench::requestsText(log, from, stopped).c_str());
        // tessard again; the car there is another one, on a grant of its own.
        stack.tessard.start({});
        another += holdsWithin(
                       [&] {
                           const Car now = carOf(stack);
                           return !now.vehicle.empty() && now.vehicle != before.vehicle && now.granted == 0;
                       },
                       60s)
                       ? 1
                       : 0;
        const auto grantedAt = Clock::now();
        stack.authorise();
        const double again_s =
            chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 120s, grantedAt, again);
        if (again_s < 0) {
            report("stop-swap, run %d: no charge on its own grant after tessard's restart:\n%s", run + 1,
                   stack.tessard.output().c_str());
            chargeAgain(stack);
        }
    }
    report("stop-swap, %d runs: the count answered %s s after the swap, tessard stopped (SIGTERM) at once and ended %s "
           "s after it (exit statuses %s); the board's charger off after tessard ended in %d of %d runs; a disable the "
           "last switch the board got in %d of %d runs (%s s after SIGTERM, negative: before); \"The charger is "
           "switched off before tessard stops\" logged %zu times, its failure %zu; after the restart another vehicle "
           "without a grant in %d of %d runs, charging at 10 A on its own grant in %d of %d runs, %s s after "
           "RemoteAuthorization",
           runs, counted.text().c_str(), exited.text().c_str(), statuses.c_str(), off, runs, lastDisable, runs,
           disabled.text().c_str(), stopLines, stopFailures, another, runs, again.count, runs, again.text().c_str());
}

}  // namespace tessardbench::stackbench
