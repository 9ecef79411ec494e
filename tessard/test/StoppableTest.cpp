/*
 * Checks the stop signal that a worker inherits from extensions::Stoppable: it is seen from other
 * threads, ends a sleep early, survives a second stop and travels with a move. A small subclass
 * lets the tests call the base's wait and set its stop notifier. That wait answers true when a
 * stop ended it and false when its time ran out.
 */
#include "tessard/src/extensions/Stoppable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A worker that sleeps in the base's interruptible wait, as the update
// streamers do.
class Sleeper : public extensions::Stoppable {
public:
    // Has to be spelled out, as the move constructor below suppresses the implicit default
    // constructor.
    Sleeper() = default;
    Sleeper(Sleeper&& other) noexcept : Stoppable(std::move(other)) {}
    bool sleep(Clock::duration timeout) { return waitForStopFor(timeout); }
    void notifyOnStop(std::function<void()> notifier) { setStopNotifier(std::move(notifier)); }
};

}  // namespace

TEST(Stoppable, AFreshObjectIsNotAskedToStopAndEveryThreadSeesTheStop)
{
    Sleeper worker;
    EXPECT_FALSE(worker.stopRequested());
    worker.stop();
    EXPECT_TRUE(std::async(std::launch::async, [&] { return worker.stopRequested(); }).get());
}

TEST(Stoppable, ASecondStopIsHarmlessAndLeavesTheObjectStopped)
{
    Sleeper worker;
    int notified = 0;
    worker.notifyOnStop([&] { ++notified; });
    worker.stop();
    EXPECT_NO_THROW(worker.stop());
    EXPECT_TRUE(worker.stopRequested());
    // The notifier runs for the first stop only.
    EXPECT_EQ(notified, 1);
}

TEST(Stoppable, AMoveHandsTheStopStateToTheTargetAndLeavesTheSourceWithout)
{
    Sleeper source;
    source.stop();
    Sleeper target(std::move(source));
    EXPECT_TRUE(target.stopRequested());
    EXPECT_FALSE(source.stopRequested());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    try {
        source.stop();
        FAIL() << "stop on a moved-from object must fail";
    } catch (const std::future_error& error) {
        // The stop state went to the target, so stopping the source throws instead of being
        // silently ignored.
        EXPECT_EQ(error.code(), std::future_errc::no_state);
    }
}

TEST(Stoppable, StopWakesASleeperAtOnce)
{
    Sleeper worker;
    std::atomic<bool> sleeping{false};
    auto sleeper = std::async(std::launch::async, [&] {
        sleeping = true;
        return worker.sleep(1h);
    });
    // The flag is raised just before the sleep, so the stop comes at the earliest right ahead of
    // the wait.
    while (!sleeping)
        std::this_thread::yield();
    worker.stop();
    ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready) << "the stop did not end the sleep";
    EXPECT_TRUE(sleeper.get());
}

TEST(Stoppable, AStopRaisedBeforeTheSleepIsNeverLost)
{
    // The stop may land anywhere between a worker's check and its wait; the
    // sleep of an hour must end either way.
    for (int round = 0; round < 200; ++round) {
        Sleeper worker;
        // A stop before the check gives true through the first operand, a later one through the
        // sleep.
        auto sleeper = std::async(std::launch::async, [&] { return worker.stopRequested() || worker.sleep(1h); });
        worker.stop();
        ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready) << "round " << round;
        EXPECT_TRUE(sleeper.get());
    }
}

TEST(Stoppable, ASleepEndsAtItsDeadlineWithoutAStop)
{
    Sleeper worker;
    EXPECT_FALSE(worker.sleep(1ms));
}

TEST(Stoppable, DestroyingAnObjectThatWasNeverStoppedDoesNotBlock)
{
    // The check is that reset() returns at all.
    auto worker = std::make_unique<Sleeper>();
    worker.reset();
    SUCCEED();
}
