/*
 * Exercises DelayLoop, which repeats a task on a worker thread, and SingleTaskScheduler, which
 * calls a task once after a delay. The tasks count their calls in atomics, because the worker
 * writes them while the test reads. The tests wait with eventually() for a state to be reached,
 * and use fixed sleeps mainly to show that nothing more happens. A DelayLoop has to be stopped
 * before it is run again, even when it ended by itself, while a scheduler may be given a new task
 * at any time.
 */
#include "util/DelayLoop.hpp"

#include "Eventually.hpp"
#include "JournalCapture.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using util::DelayLoop;
using util::SingleTaskScheduler;

using testtools::eventually;

TEST(DelayLoop, CallsItsTaskAfterEachDelayUntilStopped)
{
    DelayLoop loop;
    std::atomic<int> calls{0};
    std::atomic<int> delaysAsked{0};
    loop.runFine([&] { ++calls; },
                 [&] {
                     ++delaysAsked;
                     return 5ms;
                 });
    EXPECT_TRUE(loop.isRunning());
    ASSERT_TRUE(eventually([&] { return calls >= 3; }));
    loop.stop();
    EXPECT_FALSE(loop.isRunning());
    // Read after stop() has returned, when the count must be final; the 20 ms that follow would
    // have room for several 5 ms rounds.
    const int afterStop = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, afterStop);
    // The delay is asked for before every wait, so a changed value counts next time.
    EXPECT_GE(delaysAsked.load(), afterStop);
}

TEST(DelayLoop, ACountedRunEndsByItselfAndMustBeStoppedBeforeTheNextRun)
{
    DelayLoop loop;
    std::atomic<int> calls{0};
    loop.runFine([&] { ++calls; }, [] { return 0ms; }, 3);
    // Having ended, the loop is no longer running but still holds its task, so the next runFine
    // throws until stop() drops it.
    ASSERT_TRUE(eventually([&] { return !loop.isRunning(); }));
    EXPECT_EQ(calls, 3);
    try {
        loop.runFine([] {}, [] { return 0ms; }, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Task may never be scheduled yet!");
    }
    loop.stop();
    loop.runFine([&] { ++calls; }, [] { return 0ms; }, 1);
    // Three calls of the first run and one of the second; the refused run added none.
    ASSERT_TRUE(eventually([&] { return calls == 4; }));
}

TEST(DelayLoop, ACountOfZeroNeverAsksForADelay)
{
    DelayLoop loop;
    std::atomic<int> asked{0};
    loop.runFine([] {}, [&] {
        ++asked;
        return 0ms;
    }, 0);
    // isRunning() turns false without stop(), as the loop has no round to do.
    ASSERT_TRUE(eventually([&] { return !loop.isRunning(); }));
    loop.stop();
    EXPECT_EQ(asked, 0);
}

TEST(DelayLoop, StopOfALoopThatNeverRanOnlyDropsTheTask)
{
    DelayLoop loop;
    loop.stop();
    EXPECT_FALSE(loop.isRunning());
}

TEST(DelayLoop, AOneShotWithoutDelayRunAndStoppedAThousandTimesNeverHangs)
{
    // The worker may call its task and finish before run() looks again:
    // the start signal must not be lost.
    DelayLoop loop;
    std::atomic<int> calls{0};
    // Collects the log lines of the many runs.
    testtools::JournalCapture quiet;
    for (int i = 0; i < 1000; ++i) {
        loop.runFine([&] { ++calls; }, [] { return 0ms; }, 1);
        loop.stop();
    }
    // Just an upper bound: stop() may come before the worker has called its task, and each run
    // calls it at most once.
    EXPECT_LE(calls, 1000);
    DelayLoop seconds;
    for (int i = 0; i < 100; ++i) {
        // run() takes its delay as a plain unsigned number, runFine() as a chrono duration; both
        // starts are tried.
        seconds.run([&] { ++calls; }, [] { return 0u; }, 1);
        seconds.stop();
    }
}

TEST(DelayLoop, ExceptionsOfTheTaskOrTheDelayAreLoggedAndTheLoopGoesOn)
{
    testtools::JournalCapture journal;
    DelayLoop loop;
    std::atomic<int> calls{0};
    std::atomic<int> delays{0};
    loop.runFine(
        [&] {
            // Odd calls throw, so reaching the fourth call means that the loop survived the
            // failures of calls 1 and 3.
            if (++calls % 2 == 1)
                throw std::runtime_error("meter gone");
        },
        [&] {
            // Only the second request fails, so the loop can return to its short delay afterwards.
            if (++delays == 2)
                throw std::logic_error("no delay");
            return 1ms;
        });
    // The failed delay waits a second instead; the loop then goes on.
    ASSERT_TRUE(eventually([&] { return calls >= 4; }));
    loop.stop();
    EXPECT_TRUE(journal.contains(LOG_ERR, "Task failed: meter gone"));
    EXPECT_TRUE(journal.contains(LOG_ERR, "Delay of the task failed: no delay"));
}

TEST(DelayLoop, StopWaitsForARunningTask)
{
    DelayLoop loop;
    std::atomic<bool> inTask{false};
    std::atomic<bool> taskDone{false};
    loop.runFine(
        [&] {
            inTask = true;
            // Long enough for stop() to arrive while the task is still busy. taskDone is set last,
            // so it is true after stop() only if stop() waited.
            std::this_thread::sleep_for(50ms);
            taskDone = true;
        },
        [] { return 0ms; });
    ASSERT_TRUE(eventually([&] { return inTask.load(); }));
    loop.stop();
    EXPECT_TRUE(taskDone);
}

TEST(SingleTaskScheduler, CallsItsTaskOnceAfterTheDelay)
{
    SingleTaskScheduler scheduler;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    // Held until the check: on a loaded machine the task could be over first.
    scheduler.callAfter(
        [&] {
            while (!release)
                std::this_thread::sleep_for(1ms);
            ++calls;
        },
        10ms);
    EXPECT_TRUE(scheduler.isScheduled());
    release = true;
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    // Fired: not scheduled, although its worker was not joined yet.
    ASSERT_TRUE(eventually([&] { return !scheduler.isScheduled(); }));
    // Time for a wrong second call to show up before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);
    scheduler.callAfter([&] { ++calls; }, 0ms);  // joins the old worker
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
}

TEST(SingleTaskScheduler, ACancelledCallNeverHappens)
{
    testtools::JournalCapture journal;
    SingleTaskScheduler scheduler;
    std::atomic<int> calls{0};
    scheduler.callAfter([&] { ++calls; }, 60u);
    // The delay is far from over when cancel() comes, so a pending call is cancelled and not a
    // finished one.
    std::this_thread::sleep_for(10ms);
    scheduler.cancel();
    EXPECT_FALSE(scheduler.isScheduled());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(journal.contains(LOG_INFO, "Cancel loop"));
}

TEST(SingleTaskScheduler, ASecondCallReplacesThePendingOne)
{
    SingleTaskScheduler scheduler;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    // An hour's delay can't expire during the test; second can reach 1 quickly only if the new
    // call does not queue behind this one.
    scheduler.callAfter([&] { ++first; }, 1h);
    scheduler.callAfter([&] { ++second; }, 10ms);
    ASSERT_TRUE(eventually([&] { return second == 1; }));
    // Nothing pending after the second: the first is gone, not waiting.
    EXPECT_TRUE(eventually([&] { return !scheduler.isScheduled(); }));
    EXPECT_EQ(first, 0);
}

TEST(SingleTaskScheduler, ConcurrentCallsAndCancelsStayConsistent)
{
    SingleTaskScheduler scheduler;
    std::atomic<int> calls{0};
    testtools::JournalCapture quiet;
    // Each thread schedules 200 calls and cancels after every third, beginning with the first. The
    // number of calls is not checked, since a replaced or cancelled one may never run.
    auto hammer = [&] {
        for (int i = 0; i < 200; ++i) {
            scheduler.callAfter([&] { ++calls; }, 0ms);
            if (i % 3 == 0)
                scheduler.cancel();
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    // Both threads are joined, so nothing can schedule again between this cancel and the check.
    scheduler.cancel();
    EXPECT_FALSE(scheduler.isScheduled());
}

}  // namespace
