// Readings into task states: the threshold analyser with hysteresis and
// delay (temperature task), the two-state analyser (delay 10) and the flags
// they raise for the logger and the notifier.

#include <gtest/gtest.h>

#include <vector>

#include "analyzer.h"
#include "support/Capture.hpp"

namespace {

// Limits on both sides with hysteresis 5: a warning above 70 holds until the reading is under
// about 65, a failure above 80 until under about 75. A change needs five readings.
task temperatureTask()
{
    task t{};
    t.name = "temperature";
    t.flags = TASK_ENABLED | TASK_HAS_MINFAIL | TASK_HAS_MINWARN | TASK_HAS_MAXWARN | TASK_HAS_MAXFAIL |
              TASK_HAS_HYSTERESIS | TASK_HAS_DELAY;
    t.minfail = -40;
    t.minwarn = -30;
    t.maxwarn = 70;
    t.maxfail = 80;
    t.hysteresis = 5;
    t.delay = 5;
    t.do_analyze = 1;
    t.analyzer = common_analyzer;
    return t;
}

// Has one limit only, so its states go straight between 0 and 2 with no warning in between. The
// hysteresis flag is set while the value stays 0 from the initialiser.
task twoStateTask()
{
    task t{};
    t.name = "bluetooth";
    t.flags = TASK_ENABLED | TASK_HAS_MAXFAIL | TASK_HAS_HYSTERESIS | TASK_HAS_DELAY;
    t.maxfail = 1;
    t.delay = 10;
    t.do_analyze = 1;
    t.analyzer = bool_analyzer;
    return t;
}

std::vector<int> repeat(int reading, int times)
{
    return std::vector<int>(static_cast<std::size_t>(times), reading);
}

// Lets the table below state long runs briefly: join({repeat(1, 9), {0}}) is nine 1s followed by a
// 0.
std::vector<int> join(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One run of readings from a given state. Both vectors must have the same length.
struct Case {
    const char* name;
    bool twoState;
    int startState;
    std::vector<int> readings;
    std::vector<int> states;  // after each reading
    bool logged;              // do_log after the last reading
    bool notified;            // do_notify after the last reading
};

// Runs the readings as the scheduler would: the logger and the notifier
// consume the flags after every reading.
void runCase(const Case& c)
{
    SCOPED_TRACE(c.name);
    // Protects the index into states below. A failed ASSERT leaves only this function, so the
    // remaining cases still run.
    ASSERT_EQ(c.readings.size(), c.states.size());
    // A new task for each case, so no counters carry over from the one before.
    task t = c.twoState ? twoStateTask() : temperatureTask();
    t.state = static_cast<int8_t>(c.startState);
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
        SCOPED_TRACE("reading " + std::to_string(i + 1) + ": " + std::to_string(c.readings[i]));
        // Cleared before every reading, so the two checks after the loop tell what the last
        // reading alone raised.
        t.do_log = 0;
        t.do_notify = 0;
        t.value = c.readings[i];
        t.flags |= TASK_VALUE_VALID;
        EXPECT_EQ(analyzer(&t), 0);
        EXPECT_EQ(t.state, c.states[i]);
    }
    EXPECT_EQ(t.do_log, c.logged ? 1 : 0);
    EXPECT_EQ(t.do_notify, c.notified ? 1 : 0);
}

TEST(Analyzer, TurnsReadingRunsIntoStatesWithHysteresisAndDelay)
{
    vigildtest::TraceCapture quiet;
    // States are 0 for OK, 1 and 2 for warning and failure above the maximum, -1 for a warning
    // below the minimum. Entering or leaving OK notifies; moves between 1 and 2 are only logged.
    // In the climbing case the fifth reading is already the fifth above 70, yet the state stays 0
    // until five readings of 85 are in. Four 85s and one 72 do end as a warning. On the low side
    // -27 holds the warning, because it is not yet past -30 + 5 = -25, and -20 clears it.
    const std::vector<Case> cases = {
        {"the fifth 72 enters the warning state", false, 0, repeat(72, 5), {0, 0, 0, 0, 1}, true, true},
        {"66 holds the warning, five 64 return to OK", false, 1, join({repeat(66, 5), repeat(64, 5)}),
         join({repeat(1, 9), {0}}), true, true},
        {"warning to failure is logged but not notified", false, 1, repeat(85, 5), {1, 1, 1, 1, 2}, true, false},
        {"77 holds the failure, five 70 fall back to warning", false, 2, join({repeat(77, 5), repeat(70, 5)}),
         join({repeat(2, 9), {1}}), true, false},
        {"alternating 72 and 60 never changes the state", false, 0, {72, 60, 72, 60, 72, 60, 72, 60, 72, 60},
         repeat(0, 10), false, false},
        {"a failure run that drops into the warning band ends as warning", false, 0, {85, 85, 85, 85, 72},
         {0, 0, 0, 0, 1}, true, true},
        {"a warning run climbing into failure needs the full delay beyond failure", false, 0,
         join({{72, 72}, repeat(85, 5)}), join({repeat(0, 6), {2}}), true, true},
        {"below the minimum warning and back with hysteresis", false, 0,
         join({repeat(-35, 5), repeat(-27, 5), repeat(-20, 5)}), join({repeat(0, 4), repeat(-1, 10), {0}}),
         true, true},
        {"nine readings of 1 keep OK, the tenth fails", true, 0, repeat(1, 10), join({repeat(0, 9), {2}}), true,
         true},
        {"a single 1 restarts the run of zeros", true, 2, join({repeat(0, 9), {1}, repeat(0, 10)}),
         join({repeat(2, 19), {0}}), true, true},
        {"other readings neither count nor break a run", true, 0, join({repeat(1, 5), {5, -1}, repeat(1, 5)}),
         join({repeat(0, 11), {2}}), true, true},
    };
    for (const auto& c : cases)
        runCase(c);
}

TEST(Analyzer, IgnoresInvalidReadingsAndTasksNotToBeAnalysed)
{
    vigildtest::TraceCapture quiet;
    for (const bool twoState : {false, true}) {
        SCOPED_TRACE(twoState ? "two-state" : "threshold");
        task invalid = twoState ? twoStateTask() : temperatureTask();
        // With a delay of 1 a single counted reading would change the state, so a reading taken by
        // mistake shows up at once.
        invalid.delay = 1;
        // Either value is a failure for its analyser, so state 0 can only mean that it was
        // ignored.
        invalid.value = twoState ? 1 : 100;
        invalid.flags &= ~TASK_VALUE_VALID;
        analyzer(&invalid);
        EXPECT_EQ(invalid.state, 0);
        EXPECT_EQ(invalid.do_log, 0);
        // The state alone is not enough: an invalid reading must not start a run either.
        for (auto count : invalid.counter)
            EXPECT_EQ(count, 0);

        // The copy gets a valid reading, so do_analyze is the only thing left to stop the
        // analysis.
        task off = invalid;
        off.flags |= TASK_VALUE_VALID;
        off.do_analyze = 0;
        analyzer(&off);
        EXPECT_EQ(off.state, 0);
        EXPECT_EQ(off.do_notify, 0);
    }
}

TEST(Analyzer, ChangesAtOnceWithoutDelay)
{
    vigildtest::TraceCapture quiet;
    task t = temperatureTask();
    // The delay field still holds 5; the cleared flag is what turns it off. One reading of 90 then
    // goes from OK to failure without passing through warning.
    t.flags &= ~TASK_HAS_DELAY;
    t.value = 90;
    t.flags |= TASK_VALUE_VALID;
    analyzer(&t);
    EXPECT_EQ(t.state, 2);
    EXPECT_EQ(t.do_notify, 1);
}

TEST(Analyzer, ReportsMissingAnalyzer)
{
    // The zeroed task has a null analyzer pointer, which analyzer() must report instead of
    // calling.
    task t{};
    t.name = "none";
    EXPECT_EQ(analyzer(&t), -1);
}

}  // namespace
