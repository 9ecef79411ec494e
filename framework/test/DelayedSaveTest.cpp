// The delayed save of gatewarden's configuration and lists (polled) and of
// morvend's error counter (timed), both from the first change; and from the
// last change.

#include "framework/DelayedSave.hpp"
#include "framework/TimerTask.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

using framework::DelayedSave;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A save that counts its writes and answers what the test asks; a clock
// and a timer task that move only when the test says so (a pass is 10 ms).
struct DelayedSaveTest : ::testing::Test {
    DelayedSave::Save save()
    {
        return [this] {
            ++calls;
            if (outcome == DelayedSave::Outcome::Written)
                ++writes;
            return outcome;
        };
    }
    DelayedSave::Now now()
    {
        return [this] { return clock; };
    }
    void passSeconds(int count)
    {
        for (int i = 0; i < count * 100; ++i)
            timers.pass();
    }

    DelayedSave::Clock::time_point clock{seconds(1000)};
    framework::TimerTask timers;
    DelayedSave::Outcome outcome = DelayedSave::Outcome::Written;
    int calls = 0;
    int writes = 0;
};

struct CountCase {
    const char* name;
    DelayedSave::CountFrom countFrom;
    int dueAfter_s;  // after the first of two changes 10 s apart, delay 30 s
};
const CountCase countCases[] = {
    {"from the first change", DelayedSave::CountFrom::FirstChange, 30},
    {"from the last change", DelayedSave::CountFrom::LastChange, 40},
};

TEST_F(DelayedSaveTest, PolledSaveWritesOnceTheChangeHasWaitedTheDelay)
{
    for (const CountCase& c : countCases) {
        SCOPED_TRACE(c.name);
        writes = 0;
        DelayedSave delayed(save(), seconds(30), c.countFrom, now());
        const auto start = clock;
        EXPECT_FALSE(delayed.saveIfDue()) << "nothing pending";
        delayed.markDirty();
        clock += seconds(10);
        delayed.markDirty();
        clock = start + seconds(c.dueAfter_s) - milliseconds(1);
        EXPECT_FALSE(delayed.saveIfDue());
        EXPECT_TRUE(delayed.isPending());
        clock += milliseconds(1);
        EXPECT_TRUE(delayed.saveIfDue());
        EXPECT_FALSE(delayed.isPending());
        EXPECT_FALSE(delayed.saveIfDue()) << "written twice";
        EXPECT_EQ(writes, 1);
    }
}

TEST_F(DelayedSaveTest, TimedSaveWritesOnceWhenItsTimerFires)
{
    for (const CountCase& c : countCases) {
        SCOPED_TRACE(c.name);
        writes = 0;
        DelayedSave delayed(save(), seconds(30), c.countFrom, timers, now());
        delayed.markDirty();
        passSeconds(10);
        delayed.markDirty();
        passSeconds(c.dueAfter_s - 10 - 1);
        EXPECT_EQ(writes, 0) << "written before the delay";
        passSeconds(1);
        EXPECT_EQ(writes, 1);
        EXPECT_FALSE(delayed.isPending());
        passSeconds(60);
        EXPECT_EQ(writes, 1);
    }
}

// A failed write stays pending from its first change; a change with nowhere
// to go is dropped; a save that throws leaves the change pending too.
TEST_F(DelayedSaveTest, FailedSaveStaysPendingAndNothingToWriteDropsTheChange)
{
    DelayedSave delayed(save(), seconds(30), DelayedSave::CountFrom::FirstChange, now());
    delayed.markDirty();
    clock += seconds(30);
    outcome = DelayedSave::Outcome::Failed;
    EXPECT_FALSE(delayed.saveIfDue());
    EXPECT_TRUE(delayed.isPending());
    delayed.markDirty();  // a later change keeps the first one's due time
    outcome = DelayedSave::Outcome::Written;
    clock += seconds(1);  // the back-off after one failure
    EXPECT_TRUE(delayed.saveIfDue());
    EXPECT_EQ(calls, 2);

    delayed.markDirty();
    outcome = DelayedSave::Outcome::NothingToWrite;
    EXPECT_FALSE(delayed.flush());
    EXPECT_FALSE(delayed.isPending());

    DelayedSave throwing([]() -> DelayedSave::Outcome { throw std::runtime_error("disk gone"); }, seconds(30),
                         DelayedSave::CountFrom::FirstChange, now());
    throwing.markDirty();
    EXPECT_THROW(throwing.flush(), std::runtime_error);
    EXPECT_TRUE(throwing.isPending());
}

// A change is pending until the save that took it has written it: a reader
// that sees it no longer pending finds it on disk (the save is where the
// write happens, seen from inside it). A change made while the save runs
// stays pending after it; a save that fails leaves the change pending
// throughout.
TEST_F(DelayedSaveTest, AChangeIsPendingUntilItsSaveHasWrittenIt)
{
    const struct {
        const char* name;
        DelayedSave::Outcome outcome;
        bool changeMeanwhile;
        bool pendingAfter;
    } cases[] = {
        {"written", DelayedSave::Outcome::Written, false, false},
        {"written, changed meanwhile", DelayedSave::Outcome::Written, true, true},
        {"failed", DelayedSave::Outcome::Failed, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DelayedSave* self = nullptr;
        std::optional<bool> pendingDuringSave;
        DelayedSave delayed(
            [&] {
                pendingDuringSave = self->isPending();
                if (c.changeMeanwhile)
                    self->markDirty();
                return c.outcome;
            },
            seconds(30), DelayedSave::CountFrom::FirstChange, now());
        self = &delayed;
        delayed.markDirty();
        clock += seconds(30);
        EXPECT_EQ(delayed.saveIfDue(), c.outcome == DelayedSave::Outcome::Written);
        EXPECT_EQ(pendingDuringSave, std::optional<bool>(true)) << "reported saved before it was written";
        EXPECT_EQ(delayed.isPending(), c.pendingAfter);
    }
}

// A disk that keeps failing is tried after 1 s, 2 s, 4 s ... (at most the
// longest back-off), not at every poll; a flush tries at once; a write that
// works again starts the back-off anew. Timed, the retry comes by itself.
TEST_F(DelayedSaveTest, FailedSavesAreRetriedAfterADoublingBackoff)
{
    DelayedSave polled(save(), seconds(0), DelayedSave::CountFrom::FirstChange, now());
    polled.setBackoff({seconds(1), seconds(4)});
    outcome = DelayedSave::Outcome::Failed;
    polled.markDirty();
    EXPECT_FALSE(polled.saveIfDue());
    const int waits_s[] = {1, 2, 4, 4};
    for (int wait_s : waits_s) {
        SCOPED_TRACE(wait_s);
        const int before = calls;
        clock += seconds(wait_s) - milliseconds(1);
        EXPECT_FALSE(polled.saveIfDue());
        EXPECT_EQ(calls, before) << "tried before the back-off passed";
        clock += milliseconds(1);
        EXPECT_FALSE(polled.saveIfDue());
        EXPECT_EQ(calls, before + 1);
    }
    EXPECT_EQ(polled.failuresInARow(), 5u);
    EXPECT_FALSE(polled.flush()) << "a flush tries at once";
    EXPECT_EQ(calls, 6);
    outcome = DelayedSave::Outcome::Written;
    EXPECT_TRUE(polled.flush());
    EXPECT_EQ(polled.failuresInARow(), 0u);

    calls = 0;
    outcome = DelayedSave::Outcome::Failed;
    DelayedSave timed(save(), seconds(30), DelayedSave::CountFrom::FirstChange, timers, now());
    timed.setBackoff({seconds(1), seconds(60)});
    timed.markDirty();
    passSeconds(30);
    EXPECT_EQ(calls, 1);
    timed.markDirty();  // changes meanwhile do not hurry the retry
    passSeconds(1);
    EXPECT_EQ(calls, 2);
    passSeconds(1);
    EXPECT_EQ(calls, 2) << "the second retry waits 2 s";
    outcome = DelayedSave::Outcome::Written;
    passSeconds(1);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(timed.isPending());
    passSeconds(60);
    EXPECT_EQ(calls, 3);

    // A change written at once (saveChange) that fails is retried as well.
    calls = 0;
    outcome = DelayedSave::Outcome::Failed;
    DelayedSave atOnce(save(), seconds(30), DelayedSave::CountFrom::FirstChange, timers, now());
    EXPECT_FALSE(atOnce.saveChange());
    EXPECT_TRUE(atOnce.isPending());
    outcome = DelayedSave::Outcome::Written;
    passSeconds(1);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(atOnce.isPending());
}

// The back-off counts the retries, not the failed writes: changes written
// at once (flush, saveChange) that each fail on a broken disk are tried
// again 1 s after the last of them, polled or timed; only the retries that
// fail after it double the wait.
TEST_F(DelayedSaveTest, WritesAtOnceThatFailLengthenNoBackoff)
{
    outcome = DelayedSave::Outcome::Failed;
    DelayedSave polled(save(), seconds(0), DelayedSave::CountFrom::FirstChange, now());
    polled.setBackoff({seconds(1), seconds(60)});
    for (int change = 0; change < 4; ++change) {
        polled.markDirty();
        EXPECT_FALSE(polled.flush());
    }
    ASSERT_EQ(calls, 4);
    clock += milliseconds(999);
    EXPECT_FALSE(polled.saveIfDue());
    EXPECT_EQ(calls, 4) << "tried before the first back-off passed";
    clock += milliseconds(1);
    EXPECT_FALSE(polled.saveIfDue());
    EXPECT_EQ(calls, 5) << "the first retry after four failed writes waits more than 1 s";
    clock += seconds(2) - milliseconds(1);
    EXPECT_FALSE(polled.saveIfDue());
    EXPECT_EQ(calls, 5) << "the second retry waits 2 s";
    outcome = DelayedSave::Outcome::Written;
    clock += milliseconds(1);
    EXPECT_TRUE(polled.saveIfDue());
    EXPECT_FALSE(polled.isPending());

    calls = 0;
    outcome = DelayedSave::Outcome::Failed;
    DelayedSave timed(save(), seconds(30), DelayedSave::CountFrom::FirstChange, timers, now());
    timed.setBackoff({seconds(1), seconds(60)});
    for (int change = 0; change < 4; ++change)
        EXPECT_FALSE(timed.saveChange());
    ASSERT_EQ(calls, 4);
    outcome = DelayedSave::Outcome::Written;
    passSeconds(1);
    EXPECT_EQ(calls, 5) << "the disk works again: the first retry waits more than 1 s";
    EXPECT_FALSE(timed.isPending());
}

// A retry that finds nothing to write (the change was cleared meanwhile)
// leaves no retry armed: the next change is written after the delay, as
// after a write.
TEST_F(DelayedSaveTest, AChangeAfterARetryOfAClearedChangeIsWritten)
{
    DelayedSave timed(save(), seconds(30), DelayedSave::CountFrom::FirstChange, timers, now());
    timed.setBackoff({seconds(1), seconds(60)});
    outcome = DelayedSave::Outcome::Failed;
    timed.markDirty();
    passSeconds(30);
    ASSERT_EQ(calls, 1);
    timed.clear();
    passSeconds(1);  // the retry: nothing pending
    EXPECT_EQ(calls, 1);
    outcome = DelayedSave::Outcome::Written;
    timed.markDirty();
    passSeconds(30);
    EXPECT_EQ(writes, 1) << "the change after the cleared one was not written";
    EXPECT_FALSE(timed.isPending());
}

// flush() writes a pending change at once and disarms the timer; saveNow()
// writes also when nothing is pending; clear() drops a change unwritten;
// the destructor does not write and no timer writes after it.
TEST_F(DelayedSaveTest, FlushSaveNowClearAndDestructionAreFinal)
{
    {
        DelayedSave delayed(save(), seconds(30), DelayedSave::CountFrom::LastChange, timers, now());
        EXPECT_FALSE(delayed.flush()) << "nothing pending";
        EXPECT_EQ(calls, 0);
        delayed.markDirty();
        EXPECT_TRUE(delayed.flush());
        passSeconds(31);
        EXPECT_EQ(writes, 1) << "the timer wrote after the flush";
        EXPECT_TRUE(delayed.saveNow());
        EXPECT_EQ(writes, 2);
        delayed.markDirty();
        delayed.clear();
        EXPECT_FALSE(delayed.saveIfDue(milliseconds(0)));
        delayed.markDirty();
    }
    passSeconds(31);
    EXPECT_EQ(writes, 2) << "written after the destructor";
}

}  // namespace
