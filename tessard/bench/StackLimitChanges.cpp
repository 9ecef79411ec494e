// The cases of tessard_stack_benchmark with limits that change ("change",
// "hang") and a reset in the gap before a grant's "enable" ("in the gap").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessardbench::stackbench {

// The station's maximum from 10 A to 9 A and back, `runs` times.
void changes(Stack& stack, int runs)
{
    Range limits, calls;
    int once = 0;
    int changed = 0;
    for (int run = 0; run < runs; ++run) {
        for (const std::int32_t mA : {9000, 10000}) {
            const std::size_t from = stack.mark();
            const std::size_t before = stack.lumendsCalls();
            stack.stationMaximum(mA);
            stack.settle(static_cast<std::uint32_t>(mA / 100));
            std::size_t count = 0;
            for (const auto& r : stack.tessard.simulator().requests())
                count += r.index >= from && answered(r, "curr_lim") ? 1 : 0;
            limits.add(static_cast<double>(count));
            calls.add(static_cast<double>(stack.lumendsCalls() - before));
            once += count == 1 ? 1 : 0;
            ++changed;
        }
    }
    stack.charging();
    report("change     %d changes of lumend's limit (10 A to 9 A and back): curr_lim %s per change, a single one "
           "in %d of %d changes; lumend's calls of tessard %s per change",
           changed, limits.text(0).c_str(), once, changed, calls.text(0).c_str());
}

// A grant right after a status poll, the board starting anew right after
// it answers the read-back of the limit before the grant's "enable" (the
// last exchange before the "enable").
void gap(Stack& stack, int runs, const char* board)
{
    Range draw, enabled;
    std::string draws;  // each run's, in order
    int chargingAgain = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes()) {
            stack.authorise();
            stack.charging();
        }
        std::size_t from = stack.mark();
        stack.deauthorise();
        from = stack.await(from, [](const auto& r) { return answered(r, "disable"); }).index + 1;
        const std::size_t poll = stack.await(from, [](const auto& r) { return answered(r, "status_ext"); }).index;
        kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
        simulator.setBootTime(0ms);
        kexsim::FaultSettings only = simulator.faultSettings();
        only.onlyCommand = "getcfg_ext";
        simulator.setFaultSettings(only);
        simulator.setFault(kexsim::Fault::RebootAfterReply, kexsim::FaultMode::Once);
        stack.authorise();
        const auto reset = stack.await(poll + 1, [](const auto& r) { return answered(r, "getcfg_ext"); });
        // Without a clock the reset shows at the configuration poll (60 s),
        // and the set-up follows.
        try {
            stack.charging(150s);
            ++chargingAgain;
        } catch (const std::runtime_error&) {
            // The car there counts as another one (the next run grants
            // anew): the draw has ended once the board is off or at 10 A.
            waitFor(
                [&] {
                    const kexsim::BoardState s = simulator.state();
                    return !s.chargerEnabled || s.currentLimit_dA <= 100;
                },
                60s, "end of the draw", [&] { return stack.tessard.output(); });
            if (!stack.tessard.polled(3))
                throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        }
        simulator.setBootTime(300ms);
        const auto drawn = tessardbench::drawAbove(simulator.requests(), reset.index, Clock::now(), 100, 320);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        draws += tessardbench::formatted(run == 0 ? "%.2f" : ",%.2f", drawn.above_s);
        if (drawn.enabled)
            enabled.add(seconds(drawn.enabledAt - reset.replyEnd));
    }
    report("in the gap (%s), %d runs: drawn above 10 A (at the reset limit 32 A) in %d of %d runs (%s s; each run: "
           "%s); enabled %s s after the reset; charging at 10 A again in %d of %d runs",
           board, runs, draw.count, runs, draw.text().c_str(), draws.c_str(), enabled.text().c_str(), chargingAgain,
           runs);
}

// tessard stopped for each hang while the station's maximum goes from 10 A
// to 12 A, 6 A and 7 A.
void hangs(Stack& stack, int runs, const std::vector<int>& hangs_s)
{
    for (const int hang_s : hangs_s) {
        tessardbench::HangFigures figures;
        for (int run = 0; run < runs; ++run) {
            stack.charging();
            const std::size_t from = stack.mark();
            const Clock::time_point resumed = hungWhileTheMaximumChanges(stack, hang_s);
            const auto reached = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "70"); });
            stack.settle(70);
            const auto held =
                tessardbench::heldLimits(stack.tessard.simulator().requests(), from, Clock::now(), 100, 70);
            figures.add(held, seconds(reached.replyEnd - resumed));
            report("hang %2d s, run %d: curr_lim %zu (%s dA); a stale limit %.2f s; above both the held and the "
                   "latest %.2f s; the latest %.2f s after SIGCONT",
                   hang_s, run + 1, held.limits, held.sequence.c_str(), held.stale_s, held.above_s,
                   seconds(reached.replyEnd - resumed));
            stack.stationMaximum(10000);
            stack.settle(100);
        }
        report("hang %2d s, %d runs: curr_lim %s per run; a stale limit held in %d of %d runs (%s s); a limit above "
               "both the held and the latest in %d of %d runs (%s s); the latest %s s after SIGCONT; highest limit "
               "%d dA; the limits of each run (dA): %s",
               hang_s, runs, figures.limits.text(0).c_str(), figures.stale.count, runs, figures.stale.text().c_str(),
               figures.above.count, runs, figures.above.text().c_str(), figures.latest.text().c_str(), figures.highest,
               figures.sequences.c_str());
    }
}

}  // namespace tessardbench::stackbench
