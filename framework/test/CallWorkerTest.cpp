// The worker that takes slow D-Bus calls off the main loop (lumend, quellan,
// and tessard's ordered lane).

#include "Deadline.hpp"
#include "LogRecorder.hpp"
#include "framework/CallWorker.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using framework::CallWorker;

TEST(CallWorker, RunsJobsOneAfterTheOtherInArrivalOrderOffTheCallingThread)
{
    std::mutex mutex;  // guards order and threads
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        CallWorker worker(CallWorker::AtStop::RunQueued);
        for (int n = 0; n < 50; ++n) {
            worker.post([&, n] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(n);
                threads.push_back(std::this_thread::get_id());
            });
        }
    }  // RunQueued: every job has run when the worker is gone
    ASSERT_EQ(order.size(), 50u);
    for (int n = 0; n < 50; ++n)
        EXPECT_EQ(order[n], n);
    for (const auto& id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, threads.front()) << "jobs ran on more than one thread";
    }
}

// stop() answers the waiting callers through `dropped` (DropQueued) or runs
// their jobs (RunQueued), and waits for the running job in both; a job
// posted afterwards is answered at once on the caller's thread.
TEST(CallWorker, StopDropsOrRunsTheWaitingJobsAndWaitsForTheRunningOne)
{
    const struct {
        CallWorker::AtStop atStop;
        int ran;
        int dropped;
    } cases[] = {{CallWorker::AtStop::DropQueued, 1, 2}, {CallWorker::AtStop::RunQueued, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atStop == CallWorker::AtStop::DropQueued ? "DropQueued" : "RunQueued");
        CallWorker worker(c.atStop);
        std::promise<void> open;
        std::promise<void> started;
        std::atomic<int> ran{0};
        std::atomic<int> dropped{0};
        worker.post([&] {
            started.set_value();
            open.get_future().wait();
            ++ran;
        });
        for (int n = 0; n < 2; ++n)
            worker.post([&] { ++ran; }, [&] { ++dropped; });
        started.get_future().wait();
        // The running job ends only once stop() has closed the worker, so
        // the two waiting ones cannot start before: a probe posted after the
        // close is answered at once, and one still queued at the close is
        // dropped then (DropQueued) or runs, doing nothing, after the others.
        std::atomic<bool> closed{false};
        std::thread opener([&] {
            const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(std::chrono::seconds(10));
            while (!closed && std::chrono::steady_clock::now() < deadline) {
                worker.post([] {}, [&] { closed = true; });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            open.set_value();
        });
        worker.stop();
        opener.join();
        EXPECT_TRUE(closed);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(dropped, c.dropped);

        const auto caller = std::this_thread::get_id();
        std::thread::id answeredOn;
        worker.post([&] { ++ran; }, [&] { answeredOn = std::this_thread::get_id(); });
        EXPECT_EQ(answeredOn, caller);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(worker.close(), 0u);
        worker.stop();  // idempotent
    }
}

TEST(CallWorker, CloseReturnsHowManyWaitingJobsItDroppedWithoutWaiting)
{
    CallWorker worker;
    std::promise<void> open;
    std::promise<void> started;
    worker.post([&] {
        started.set_value();
        open.get_future().wait();
    });
    worker.post([] {});
    worker.post([] {});
    started.get_future().wait();
    EXPECT_EQ(worker.close(), 2u);  // returns while the first job still runs
    open.set_value();
    worker.stop();
}

TEST(CallWorker, LogsWhatAJobThrowsAndGoesOn)
{
    LogRecorder log;
    std::atomic<bool> after{false};
    {
        CallWorker worker(CallWorker::AtStop::RunQueued);
        worker.post([] { throw std::runtime_error("peer gone"); });
        worker.post([] { throw 7; });
        worker.post([&] { after = true; });
    }
    EXPECT_TRUE(after);
    EXPECT_EQ(log.count("D-Bus call failed on the worker: peer gone", LOG_ERR), 1u);
    EXPECT_EQ(log.count("D-Bus call failed on the worker", LOG_ERR), 1u);
}

}  // namespace
