// The cases of tessard_stack_benchmark with a car that reports more current
// than the limit the board holds ("draw once", "hang with a draw").

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace tessardbench::stackbench {

namespace {

const char* const drawRead = "longer than a vehicle takes to follow a lower limit: reading its current limit";

// The board's answers to `command` in `log` from request `from` on, before
// `until`: how many, and their times in seconds after `since` ("1.02,47.5").
std::size_t answersBefore(const std::vector<kexsim::LoggedRequest>& log, std::size_t from, const std::string& command,
                          Clock::time_point since, Clock::time_point until, std::string& times)
{
    std::size_t count = 0;
    for (const auto& r : log)
        if (r.index >= from && answered(r, command) && r.replyEnd < until) {
            times += tessardbench::formatted("%s%.2f", count == 0 ? "" : ",", seconds(r.replyEnd - since));
            ++count;
        }
    return count;
}

}  // namespace

// The car charging at 10 A reports 16 A on every phase while the board
// holds its 10 A, for a minute: tessard's reads of the limit ("getcfg_ext",
// the configuration poll among them) and its lines on the draw; then the
// car follows the board again.
void drawOnce(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range reads, lines, statusPolls;
    std::string each;
    std::size_t disables = 0;
    int on = 0;
    for (int run = 0; run < runs; ++run) {
        const RunStart start = runStart(stack);
        const std::size_t from = start.from;
        const auto began = Clock::now();
        carReports(stack, 160);
        const auto until = began + 60s;
        std::this_thread::sleep_until(until);
        const auto log = simulator.requests();
        std::string times, unused;
        const std::size_t runReads = answersBefore(log, from, "getcfg_ext", began, until, times);
        const std::size_t runLines = loggedSince(stack.tessard.output(), start.output, 6, drawRead);
        const std::size_t runDisables = tessardbench::answeredCount(log, from, "disable");
        reads.add(static_cast<double>(runReads));
        lines.add(static_cast<double>(runLines));
        statusPolls.add(static_cast<double>(answersBefore(log, from, "status_ext", began, until, unused)));
        disables += runDisables;
        const bool stayedOn = simulator.state().chargerEnabled;
        on += stayedOn ? 1 : 0;
        each += (run == 0 ? "" : " | ") + times;
        if (runReads > 2 || runLines != 1 || runDisables > 0 || !stayedOn)
            report("draw once, run %d: the board's requests from the car's 16 A on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, from, began).c_str());
        followsAndCharges(stack, 120s);
    }
    report("draw once (the car reports 16 A under the held 10 A for 60 s), %d runs: getcfg_ext %s per run (s after "
           "the car's 16 A, each run, the configuration poll every 60 s among them: %s); \"reading its current "
           "limit\" %s per run; status polls %s per run; disables %zu; the charger on throughout in %d of %d runs",
           runs, reads.text(0).c_str(), each.c_str(), lines.text(0).c_str(), statusPolls.text(0).c_str(), disables,
           on, runs);
}

// As a hang of 5 s (the station's maximum to 12 A, 6 A and 7 A while
// tessard is stopped), with the car reporting 16 A under the held 10 A:
// from SIGCONT to the board's 7 A, the limits it got, and the reads of
// the limit between the first of them and the 7 A.
void hangDraw(Stack& stack, int runs)
{
    const int hang_s = 5;
    Range latest, limits, between;
    std::string sequences;
    std::size_t lines = 0;
    int inTime = 0;
    for (int run = 0; run < runs; ++run) {
        stack.charging();
        const std::size_t output = stack.tessard.output().size();
        carReports(stack, 160);
        polls(stack, 3);
        const std::size_t from = stack.mark();
        const Clock::time_point resumed = hungWhileTheMaximumChanges(stack, hang_s);
        const auto reached = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "70"); });
        const auto log = stack.tessard.simulator().requests();
        const auto held = tessardbench::heldLimits(log, from, reached.replyEnd, 100, 70);
        const auto first = tessardbench::firstAnswered(log, from, "curr_lim");
        const std::size_t reads = static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
                return first && r.index > first->index && r.index < reached.index && answered(r, "getcfg_ext");
            }));
        const double latest_s = seconds(reached.replyEnd - resumed);
        latest.add(latest_s);
        limits.add(static_cast<double>(held.limits));
        between.add(static_cast<double>(reads));
        inTime += latest_s <= 1.5 ? 1 : 0;
        sequences += (run == 0 ? "" : " ") + held.sequence;
        lines += loggedSince(stack.tessard.output(), output, 6, drawRead);
        if (latest_s > 1.5 || reads > 0)
            report("hang with a draw, run %d: the board's requests from the stop on (s after SIGCONT): %s; tessard's "
                   "output since the car's 16 A:%s",
                   run + 1, tessardbench::requestsText(log, from, resumed).c_str(),
                   tessardSince(stack, output).c_str());
        carFollows(stack);
        stack.stationMaximum(10000);
        stack.settle(100);
    }
    report("hang %d s with the car reporting 16 A under the held 10 A, %d runs: the board's 7 A %s s after SIGCONT "
           "(within 1.5 s in %d of %d runs); curr_lim %s per run (the limits of each run, dA: %s); getcfg_ext between "
           "the first limit and the 7 A %s per run; \"reading its current limit\" from the car's 16 A on %zu",
           hang_s, runs, latest.text().c_str(), inTime, runs, limits.text(0).c_str(), sequences.c_str(),
           between.text(0).c_str(), lines);
}

}  // namespace tessardbench::stackbench
