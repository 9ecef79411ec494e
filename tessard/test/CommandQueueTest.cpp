#include "tessard/src/communication/CommandQueue.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Queue = PowerBoardManager::CommandQueue<std::function<void()>>;

namespace {

// A queue with its worker thread, stopped and joined at the end of the test.
struct RunningQueue {
    Queue queue;
    std::thread worker{[this] { queue.run(); }};
    ~RunningQueue()
    {
        queue.stop();
        worker.join();
    }

    // Pushes a process that reports when it has run, and waits for that.
    bool runAndWait(std::function<void()> process)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        queue.push([process = std::move(process), done] {
            process();
            done->set_value();
        });
        return future.wait_for(5s) == std::future_status::ready;
    }
};

// The names of the processes in the order they ran.
struct RunOrder {
    std::function<void()> record(const char* name)
    {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            names.push_back(name);
        };
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }

    std::mutex mutex;  // guards names
    std::vector<std::string> names;
};

}  // namespace

TEST(CommandQueue, RunsProcessesInPushOrderOnItsOneWorker)
{
    RunningQueue running;
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 50; ++i)
        running.queue.push([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    ASSERT_TRUE(running.runAndWait([] {}));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(threads.size(), 1u);
}

// An urgent process (the charger's switch, a limit's read-back) waits only
// for the process that runs and the urgent ones before it, not for the
// ordinary ones queued; one pushed first (a switch-off) for none.
TEST(CommandQueue, AnUrgentProcessRunsAheadOfTheOrdinaryOnesThatWaitAndAFirstOneAheadOfAll)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    RunOrder order;
    const auto record = [&](const char* name) { return order.record(name); };
    RunningQueue running;  // stopped before the promises above go
    running.queue.push([&] {
        started.set_value();
        released.wait();
        record("running")();
    });
    started.get_future().wait();
    running.queue.push(record("poll 1"));
    running.queue.push(record("poll 2"));
    running.queue.pushUrgent(record("urgent 1"));
    running.queue.push(record("poll 3"));
    running.queue.pushUrgent(record("urgent 2"));
    running.queue.pushFirst(record("first"));
    release.set_value();
    ASSERT_TRUE(running.runAndWait([] {}));
    running.queue.pushUrgent(record("urgent 3"));  // an empty queue: at once
    ASSERT_TRUE(running.runAndWait([] {}));
    EXPECT_EQ(order.taken(), (std::vector<std::string>{"running", "first", "urgent 1", "urgent 2", "poll 1",
                                                       "poll 2", "poll 3", "urgent 3"}));
}

// While the queue is held (the charger's follower decides), the ordinary
// processes wait, also one queued before the hold, and the urgent ones run;
// holds count, and the last release lets the ordinary ones go.
TEST(CommandQueue, WhileHeldOnlyTheUrgentProcessesRun)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::mutex mutex;
    std::vector<std::string> order;
    const auto record = [&](const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
    };
    RunningQueue running;  // stopped before the promises above go
    const auto urgentAndWait = [&](const char* name) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        running.queue.pushUrgent([&, name, done] {
            record(name);
            done->set_value();
        });
        return future.wait_for(5s) == std::future_status::ready;
    };
    running.queue.push([&] {
        started.set_value();
        released.wait();
        record("running");
    });
    started.get_future().wait();
    running.queue.push([&] { record("poll"); });
    running.queue.hold();
    running.queue.hold();
    release.set_value();
    ASSERT_TRUE(urgentAndWait("urgent 1"));
    running.queue.release();
    ASSERT_TRUE(urgentAndWait("urgent 2"));
    EXPECT_EQ(running.queue.size(), 1u);  // the poll
    running.queue.release();
    ASSERT_TRUE(running.runAndWait([] {}));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"running", "urgent 1", "urgent 2", "poll"}));
}

// The gap between two exchanges is waited for before a process is taken, not
// inside the process taken first: a poll waiting as the gap begins does not
// go ahead of the charger's command pushed during the gap.
TEST(CommandQueue, AnUrgentProcessPushedDuringTheGapGoesAheadOfTheOrdinaryOneWaiting)
{
    using Clock = Queue::Clock;
    std::atomic<Clock::rep> notBefore{Clock::time_point::max().time_since_epoch().count()};
    RunOrder order;
    const auto record = [&](const char* name) { return order.record(name); };
    Queue queue;
    queue.setPace([&] { return Clock::time_point(Clock::duration(notBefore.load())); });
    std::thread worker([&] { queue.run(); });
    queue.push(record("poll"));
    queue.pushUrgent(record("disable"));
    notBefore = Clock::now().time_since_epoch().count();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue.push([done] { done->set_value(); });
    EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
    queue.stop();
    worker.join();
    EXPECT_EQ(order.taken(), (std::vector<std::string>{"disable", "poll"}));
}

TEST(CommandQueue, APushReturnsWhileAProcessRuns)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    RunningQueue running;  // stopped before the promises above go
    running.queue.push([&] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    auto pushing = std::async(std::launch::async, [&] { running.queue.push([] {}); });
    EXPECT_EQ(pushing.wait_for(5s), std::future_status::ready) << "push blocked behind the running process";
    EXPECT_EQ(running.queue.size(), 1u);
    release.set_value();
}

TEST(CommandQueue, AStopEndsAnIdleWorkerWithoutLosingTheWakeUp)
{
    // The stop may come before, during or after the worker's first check; a
    // lost notification would leave the worker asleep for good.
    for (int round = 0; round < 200; ++round) {
        Queue queue;
        std::thread worker([&] { queue.run(); });
        queue.stop();
        auto joined = std::async(std::launch::async, [&] { worker.join(); });
        ASSERT_EQ(joined.wait_for(5s), std::future_status::ready) << "round " << round;
    }
}

TEST(CommandQueue, AStopLetsTheRunningProcessFinishAndLeavesTheRestUnrun)
{
    Queue queue;
    std::thread worker([&] { queue.run(); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> firstFinished{false};
    std::atomic<bool> secondRan{false};
    queue.push([&] {
        started.set_value();
        released.wait();
        firstFinished = true;
    });
    queue.push([&] { secondRan = true; });
    started.get_future().wait();
    queue.stop();
    release.set_value();
    worker.join();
    EXPECT_TRUE(firstFinished);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(queue.size(), 1u);
}

TEST(CommandQueue, AThrowingProcessIsLoggedAndTheWorkerGoesOn)
{
    testtools::JournalCapture journal;
    RunningQueue running;
    running.queue.push([] { throw std::runtime_error("boom"); });
    bool ran = false;
    ASSERT_TRUE(running.runAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(journal.contains(LOG_ERR, "Command queue: process failed: boom"));
}
