/*
 * Drives the timer task mostly by calling pass() by hand, so that the number of passes and not the
 * clock decides what fires; a tick is 10 ms. Three tests start the task's thread instead, to check
 * how it ends by cancel, destruction or join. Log messages count as behaviour here, so a recorder
 * is created before the task whose messages it has to catch. The last test covers the subject and
 * its observers.
 */
#include "Eventually.hpp"
#include "LogRecorder.hpp"
#include "framework/Subject.hpp"
#include "framework/TimerTask.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using framework::Timer;
using framework::TimerTask;

namespace {

// Passes of a task that is not started until the timer has fired; 0 when it
// has not fired within `limit` passes.
int passesUntilFired(TimerTask& task, const int& fired, int limit)
{
    for (int pass = 1; pass <= limit; ++pass) {
        task.pass();
        if (fired > 0)
            return pass;
    }
    return 0;
}

}  // namespace

TEST(TimerTask, FiresAfterTheValueRoundedToWholeTicks)
{
    // A task whose passes count several ticks (a sped-up clock) fires at
    // the first pass after the timer is due, never before.
    struct Case {
        int value_ms;
        int ticksPerPass;
        int passes;
    } cases[] = {
        {60000, 1, 6000}, {15, 1, 2},   {14, 1, 1},   {0, 1, 1},   {25, 1, 3}, {24, 1, 2}, {-20, 1, 1},
        {60000, 10, 600}, {104, 10, 1}, {105, 10, 2}, {15, 10, 1}, {0, 0, 1},
    };
    // At one tick a pass, 15 ms rounds to 2 ticks and 14 ms to 1, while 0 and -20 still take one
    // pass. At ten ticks a pass, 104 ms is 10 ticks and fires in the first pass; 105 ms is 11
    // ticks and needs a second.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value_ms << " ms, " << c.ticksPerPass << " ticks a pass");
        TimerTask task({}, c.ticksPerPass);
        int fired = 0;
        auto timer = std::make_shared<Timer>([&] { ++fired; }, c.value_ms);
        task.startTimer(timer);
        EXPECT_EQ(passesUntilFired(task, fired, 7000), c.passes);
        EXPECT_FALSE(timer->isRunning());
        // More passes after the firing show that the timer does not fire again.
        for (int i = 0; i < 5; ++i)
            task.pass();
        EXPECT_EQ(fired, 1);
    }
}

TEST(TimerTask, FiresAShortTimerStartedByACallbackInTheSameStep)
{
    TimerTask task;
    std::vector<std::string> order;
    auto second = std::make_shared<Timer>([&] { order.push_back("zero"); }, 0);
    auto later = std::make_shared<Timer>([&] { order.push_back("later"); }, 10);
    auto first = std::make_shared<Timer>(
        [&] {
            order.push_back("first");
            task.startTimer(second);
            task.startTimer(later);
        },
        10);
    task.startTimer(first);
    task.pass();
    // The zero timer is due at the tick being handled and still fires in this pass; the 10 ms one
    // is due a tick later.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "zero"}));
    task.pass();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "zero", "later"}));
}

TEST(TimerTask, FiresTimersDueTogetherInStartOrder)
{
    TimerTask task;
    std::vector<int> order;
    std::vector<std::shared_ptr<Timer>> timers;
    // The values 23, 21 and 22 ms all round to 2 ticks, so the second pass finds them due
    // together. Sorting by value would give 1, 2, 3.
    for (int id : {3, 1, 2})
        timers.push_back(std::make_shared<Timer>([&order, id] { order.push_back(id); }, 20 + id));
    for (auto& t : timers)
        task.startTimer(t);
    task.pass();
    task.pass();
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST(TimerTask, LogsOneStopMessageForStoppingTwiceAndNoneAfterExpiry)
{
    LogRecorder log;
    TimerTask task;
    auto timer = std::make_shared<Timer>([] {}, 100);
    task.startTimer(timer);
    task.pass();
    timer->stop();
    timer->stop();
    // One pass took 10 ms off the 100, hence 90 remaining; the second stop() adds no line.
    EXPECT_EQ(log.count("Timer with value '100'ms (remaining '90'ms) stopped by external event", 6), 1u);

    auto expired = std::make_shared<Timer>([] {}, 10);
    task.startTimer(expired);
    task.pass();
    expired->stop();
    // Still the one line of the first timer: stopping an expired timer logs nothing.
    EXPECT_EQ(log.countContaining("stopped by external event"), 1u);
    EXPECT_EQ(log.count("Timer with value '10'ms expired", 6), 1u);
}

TEST(TimerTask, FiresOnlyTheNewTimerWhenAnOwnerRestartsItsTimer)
{
    TimerTask task;
    int oldFired = 0, newFired = 0;
    std::shared_ptr<Timer> current;
    for (int i = 0; i < 5; ++i) {
        if (current)
            current->stop();
        bool last = i == 4;
        current = std::make_shared<Timer>([&, last] { ++(last ? newFired : oldFired); }, 30);
        task.startTimer(current);
        // A 30 ms timer needs three passes and gets one before its successor replaces it, so an
        // old one fires only if stop() failed.
        task.pass();
    }
    // The last timer has had one pass and needs two more; the third would reveal a second firing.
    for (int i = 0; i < 3; ++i)
        task.pass();
    EXPECT_EQ(oldFired, 0);
    EXPECT_EQ(newFired, 1);
}

TEST(TimerTask, GoesOnAfterACallbackThrows)
{
    LogRecorder log;
    TimerTask task;
    int fired = 0;
    auto throwing = std::make_shared<Timer>([] { throw std::runtime_error("disk full"); }, 10);
    auto next = std::make_shared<Timer>([&] { ++fired; }, 10);
    task.startTimer(throwing);
    task.startTimer(next);
    EXPECT_NO_THROW(task.pass());
    // Both timers were due in the same pass, so the exception of the first must not keep the
    // second from its turn.
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(log.count("Timer callback (value '10'ms) failed: disk full", 3), 1u);
}

TEST(TimerTask, RearmsPeriodicTimersAndRaisesTooShortValuesToOneTick)
{
    TimerTask task;
    int slow = 0, fast = 0;
    auto periodic = std::make_shared<Timer>([&] { ++slow; }, 30);
    auto tooShort = std::make_shared<Timer>([&] { ++fast; }, 0);
    task.startPeriodicTimer(periodic);
    task.startPeriodicTimer(tooShort);
    EXPECT_EQ(tooShort->value(), TimerTask::tick_ms);
    // Nine passes are 90 ms: three periods of 30 ms, and nine of the value raised to one tick.
    for (int i = 0; i < 9; ++i)
        task.pass();
    EXPECT_EQ(slow, 3);
    EXPECT_EQ(fast, 9);
    EXPECT_TRUE(periodic->isRunning());
}

TEST(TimerTask, EndsItsLoopWithinOnePassOfCancel)
{
    std::atomic<int> passes{0};
    TimerTask* self = nullptr;
    TimerTask task([&] {
        if (++passes == 3)
            self->cancel();
    });
    // The callback needs the task's address, which has to be set before start() lets the thread
    // use it.
    self = &task;
    int fired = 0;
    task.startPeriodicTimer(std::make_shared<Timer>([&] { ++fired; }, 10));
    task.start();
    ASSERT_TRUE(testtools::eventually([&] { return task.isFinished(); }, std::chrono::seconds(5),
                                      std::chrono::milliseconds(10)));
    // The pass that cancels is still completed, with its timer, and no fourth one begins.
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(fired, 3);
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
}

TEST(TimerTask, StopsARunningTaskAndItsOrphanedTimersWhenDestroyed)
{
    LogRecorder log;
    {
        TimerTask task;
        // The test keeps no reference to this timer, so only the task is left to stop it.
        task.startTimer(std::make_shared<Timer>([] {}, 60000));
        task.start();
    }
    EXPECT_EQ(log.count("Destroying running task! Use 'cancel()' or wait for it to finish.", 3), 1u);
    // How many passes the thread made before the end is open, so the message is compared only up
    // to the remaining time.
    EXPECT_EQ(log.countContaining("Timer with value '60000'ms (remaining"), 1u);
}

TEST(TimerTask, CancelAndJoinEndsTheThreadWithoutTheDestroyWarning)
{
    LogRecorder log;
    std::atomic<int> fired{0};
    auto stale = std::make_shared<Timer>([&] { ++fired; }, 60000);
    {
        TimerTask task;
        task.startPeriodicTimer(std::make_shared<Timer>([&] { ++fired; }, 10));
        task.startTimer(stale);
        task.start();
        testtools::eventually([&] { return fired > 0; }, std::chrono::seconds(5), std::chrono::milliseconds(10));
        task.cancelAndJoin();
        EXPECT_TRUE(task.isFinished());
        // Read after the join: if the thread still ran, the 10 ms timer would raise the count
        // during the 30 ms sleep.
        const int afterJoin = fired;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(fired, afterJoin);
        task.cancelAndJoin();  // idempotent
    }
    EXPECT_EQ(log.count("Destroying running task! Use 'cancel()' or wait for it to finish.", 3), 0u);
    TimerTask neverStarted;
    // Without a started thread there is nothing to join; the call must return and still mark the
    // task as cancelled.
    neverStarted.cancelAndJoin();
    EXPECT_TRUE(neverStarted.isCancelled());
}

namespace {

struct CountingObserver : framework::Observer {
    int updates = 0;
    framework::Subject* last = nullptr;
    void update(framework::Subject* subject) override
    {
        ++updates;
        last = subject;
    }
};

}  // namespace

TEST(Subject, NotifiesEachAttachmentUntilDetached)
{
    framework::Subject subject;
    CountingObserver twice, stranger;
    // Detaching an observer that was never attached has to be harmless.
    subject.detach(&stranger);
    subject.attach(&twice);
    subject.attach(&twice);
    subject.notify();
    EXPECT_EQ(twice.updates, 2);
    EXPECT_EQ(twice.last, &subject);
    // One detach() removes both attachments, so the count stays at 2 after the next notify().
    subject.detach(&twice);
    subject.notify();
    EXPECT_EQ(twice.updates, 2);
    EXPECT_EQ(stranger.updates, 0);
}
