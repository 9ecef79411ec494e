// What the board's status readings say of the "enable" it acknowledged
// last, one row each: enables, readings and silences in, and the verdict of
// each reading out.

#include "tessard/src/availability/EnableWatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using PowerBoardManager::EnableWatch;
using namespace std::chrono_literals;

namespace {

// One input, at `at` ms after the row's start.
struct Step {
    enum Kind {
        Enable,      // the board acknowledged an "enable"
        Disable,     // ... something else: no "enable" it has
        Unanswered,  // an exchange went unanswered
        Idle,        // a reading: the charger idle under a vehicle
        On,          // ... the charger on under a vehicle
        Empty,       // ... no vehicle
    } kind;
    int at;
};

// The verdict of a reading, in short: "-" kept, "L<n>" the n-th loss,
// "W" a loss that waits for its turn (said at its first reading), "E" an
// episode ended.
std::string shortly(const EnableWatch::Verdict& verdict)
{
    switch (verdict.kind) {
    case EnableWatch::Verdict::Lost:
        return "L" + std::to_string(verdict.loss);
    case EnableWatch::Verdict::Ended:
        return "E";
    case EnableWatch::Verdict::Kept:
        break;
    }
    return verdict.waitsUntil ? "W" : "-";
}

struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> verdicts;  // of the readings, in order
};

// Settle 100 ms; the third loss after 1 s, every later one after 5 s.
const EnableWatch::Pace pace{100ms, 1000ms, 5000ms};

Step enable(int at) { return {Step::Enable, at}; }
Step disable(int at) { return {Step::Disable, at}; }
Step unanswered(int at) { return {Step::Unanswered, at}; }
Step idle(int at) { return {Step::Idle, at}; }
Step on(int at) { return {Step::On, at}; }
Step empty(int at) { return {Step::Empty, at}; }

const Row rows[] = {
    {"IdleWithinTheBoardsOwnStepTellsNothing", {enable(0), idle(50), idle(150)}, {"-", "L1"}},
    {"NothingIsJudgedWithoutAnEnable", {idle(1000), enable(2000), disable(2001), idle(3000)}, {"-", "-"}},
    {"TheChargerOnOrNoVehicleIsNoLoss", {enable(0), on(200), empty(300), on(400)}, {"-", "-", "-"}},
    {"ALossIsTakenOnceUntilTheEnableGoesAgain", {enable(0), idle(200), idle(400), idle(10000)},
     {"L1", "-", "-"}},
    {"TheSecondLossIsTakenAtOnce", {enable(0), idle(200), enable(300), idle(500)}, {"L1", "L2"}},
    {"TheThirdWaitsAndTheLaterOnesWaitLonger",
     {enable(0), idle(200), enable(300), idle(500), enable(600), idle(800), idle(1700), idle(1900), enable(2000),
      idle(2200), idle(7100), idle(7300)},
     {"L1", "L2", "W", "-", "L3", "W", "-", "L4"}},
    {"ALossAfterTheBoardWasDeafIsTakenAtOnce",
     {enable(0), idle(200), enable(300), idle(500), enable(600), unanswered(650), idle(800)},
     {"L1", "L2", "L3"}},
    {"... also one that waits for its turn",
     {enable(0), idle(200), enable(300), idle(500), enable(600), idle(800), unanswered(900), idle(1000)},
     {"L1", "L2", "W", "L3"}},
    {"... but not the fourth: a board deaf after every enable keeps the later pace",
     {enable(0), idle(200), enable(300), unanswered(350), idle(500), enable(600), unanswered(650), idle(800),
      enable(900), unanswered(950), idle(1100), idle(6000), idle(6200)},
     {"L1", "L2", "L3", "W", "-", "L4"}},
    {"ASilenceBeforeTheEnableCountsForNothing",
     {enable(0), idle(200), enable(300), idle(500), unanswered(550), enable(600), idle(800)},
     {"L1", "L2", "W"}},
    {"TheChargerSeenOnEndsTheEpisode",
     {enable(0), idle(200), enable(300), idle(500), enable(600), on(800), idle(900)}, {"L1", "L2", "E", "L1"}},
    {"NoVehicleEndsItToo", {enable(0), idle(200), enable(300), idle(500), empty(600)}, {"L1", "L2", "E"}},
    {"AnEpisodeOfOneLossEndsQuietly", {enable(0), idle(200), enable(300), on(500), idle(600)}, {"L1", "-", "L1"}},
    {"AnEpisodeWithoutALossForTwiceTheLaterPaceIsOver",
     {enable(0), idle(200), enable(300), idle(500), disable(600), enable(20000), idle(20200)}, {"L1", "L2", "L1"}},
};

}  // namespace

TEST(EnableWatchRules, ALostEnableIsAResetAndLossesAgainComeAtThePace)
{
    const auto start = EnableWatch::Clock::now();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EnableWatch watch(pace);
        std::vector<std::string> verdicts;
        for (const Step& step : row.steps) {
            const auto at = start + std::chrono::milliseconds(step.at);
            switch (step.kind) {
            case Step::Enable:
                watch.enabled(at);
                break;
            case Step::Disable:
                watch.notEnabled();
                break;
            case Step::Unanswered:
                watch.unanswered();
                break;
            default:
                verdicts.push_back(shortly(watch.onReading({step.kind == Step::Idle, step.kind != Step::Empty, at})));
                break;
            }
        }
        EXPECT_EQ(verdicts, row.verdicts);
    }
}

// A loss's window begins where the board last showed its "enable": the
// reading of the charger on after it, or the "enable" itself.
TEST(EnableWatchRules, ALossIsSinceTheBoardLastShowedItsEnable)
{
    const auto start = EnableWatch::Clock::now();
    EnableWatch watch(pace);
    watch.enabled(start);
    EXPECT_EQ(watch.onReading({true, true, start + 200ms}).since, start);
    watch.enabled(start + 300ms);
    (void)watch.onReading({false, true, start + 500ms});
    const auto lost = watch.onReading({true, true, start + 700ms});
    EXPECT_EQ(lost.kind, EnableWatch::Verdict::Lost);
    EXPECT_EQ(lost.since, start + 500ms);
}
