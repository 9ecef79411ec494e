// The evaluation scheduler with a fake evaluator and short periods.

#include "lumend/src/manager/Scheduler.hpp"

#include <Deadline.hpp>
#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using charging::Scheduler;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Counts and times its passes; `work` runs inside each pass (it may sleep
// or throw).
class FakeEvaluator final : public charging::Evaluator {
public:
    void evaluate() override
    {
        const auto begin = SteadyClock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begins_.push_back(begin);
        }
        started_.notify_all();
        try {
            if (work)
                work();
        } catch (...) {
            finish();
            throw;
        }
        finish();
    }

    void setEvaluationRequest(std::function<void()> request) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = std::move(request);
    }

    // Calls the installed request as the profile manager does.
    bool request()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!request_)
            return false;
        request_();
        return true;
    }

    bool waitForPasses(std::size_t count, std::chrono::milliseconds timeout = testtools::scaled(5s))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return finished_.wait_for(lock, timeout, [&] { return ends_.size() >= count; });
    }
    bool waitForBegins(std::size_t count, std::chrono::milliseconds timeout = testtools::scaled(5s))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return started_.wait_for(lock, timeout, [&] { return begins_.size() >= count; });
    }
    std::vector<SteadyClock::time_point> begins() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return begins_;
    }
    std::vector<SteadyClock::time_point> ends() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }

    std::function<void()> work;

private:
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ends_.push_back(SteadyClock::now());
        }
        finished_.notify_all();
    }

    mutable std::mutex mutex_;  // guards begins_, ends_, request_
    std::condition_variable started_;
    std::condition_variable finished_;
    std::vector<SteadyClock::time_point> begins_;
    std::vector<SteadyClock::time_point> ends_;
    std::function<void()> request_;
};

class SchedulerTest : public ::testing::Test {
protected:
    testtools::JournalCapture journal;
    std::shared_ptr<FakeEvaluator> evaluator = std::make_shared<FakeEvaluator>();
};

TEST_F(SchedulerTest, StopWithoutARunningLoopOnlyLogs)
{
    Scheduler scheduler(evaluator, 10ms);
    scheduler.stop();
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"Thread either not started or already stopping."});
    EXPECT_EQ(journal.entries()[0].priority, LOG_DEBUG);

    scheduler.start();
    ASSERT_TRUE(evaluator->waitForPasses(1));
    scheduler.stop();
    journal.clear();
    scheduler.stop();
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"Thread either not started or already stopping."});
}

TEST_F(SchedulerTest, StartSetsRunningAtOnceRefusesASecondStartAndMayRunAgainAfterStop)
{
    Scheduler scheduler(evaluator, 10ms);
    scheduler.start();
    EXPECT_EQ(scheduler.state(), Scheduler::State::Running);  // before the thread got to run
    try {
        scheduler.start();
        ADD_FAILURE() << "second start accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Scheduler already runnning! Stop before or do not call start again.");
    }
    ASSERT_TRUE(evaluator->waitForPasses(2));
    scheduler.stop();
    EXPECT_EQ(scheduler.state(), Scheduler::State::Stopped);

    const auto passes = evaluator->ends().size();
    scheduler.start();
    ASSERT_TRUE(evaluator->waitForPasses(passes + 1));
    scheduler.stop();

    std::vector<std::string> lifecycle;
    for (const auto& entry : journal.entries())
        if (entry.message != "Thread either not started or already stopping.")
            lifecycle.push_back(std::to_string(entry.priority) + " " + entry.message);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"6 Starting scheduler loop!", "7 Waiting for scheduler to stop!",
                                                   "6 Exiting scheduler loop!", "6 Starting scheduler loop!",
                                                   "7 Waiting for scheduler to stop!", "6 Exiting scheduler loop!"}));
}

TEST_F(SchedulerTest, LogsAFailingEvaluationAndGoesOn)
{
    int calls = 0;
    evaluator->work = [&] {
        if (++calls == 1)
            throw std::runtime_error("tessard exploded");
    };
    Scheduler scheduler(evaluator, 10ms);
    scheduler.start();
    ASSERT_TRUE(evaluator->waitForPasses(3));
    scheduler.stop();
    EXPECT_TRUE(journal.contains(LOG_ERR, "Evaluation of the charging limits failed: tessard exploded"));
}

// A steady clock that only the test moves.
class TestClock {
public:
    SteadyClock::time_point now() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void advance(SteadyClock::duration by)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += by;
    }
    Scheduler::SteadyNow function()
    {
        return [this] { return now(); };
    }

private:
    mutable std::mutex mutex_;  // guards now_
    SteadyClock::time_point now_{};
};

TEST_F(SchedulerTest, StartsTheNextPassAtOnceAfterOneThatUsedUpThePeriod)
{
    // The period is an hour of the test clock, which only the first pass
    // moves on: a scheduler that slept for any rest of the period would not
    // begin a second pass before the deadline of waitForBegins.
    const std::chrono::hours period(1);
    for (const SteadyClock::duration used : {SteadyClock::duration(period), SteadyClock::duration(period * 3 / 2)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(used).count());
        auto evaluations = std::make_shared<FakeEvaluator>();
        TestClock clock;
        int passes = 0;
        evaluations->work = [&] {
            if (++passes == 1)
                clock.advance(used);
        };
        Scheduler scheduler(evaluations, period, clock.function());
        scheduler.start();
        EXPECT_TRUE(evaluations->waitForBegins(2));
        scheduler.stop();  // ends the wait of a full period after the second pass
        EXPECT_EQ(evaluations->ends().size(), 2u) << "no period made up";
    }
}

TEST_F(SchedulerTest, WaitsOnlyTheRestOfThePeriodFromThePassesStart)
{
    // The first pass uses all but 50 ms of an hour on the test clock: the
    // second begins after those 50 ms. A scheduler that counted the period
    // from the end of a pass would wait an hour; one that did not wait would
    // also begin a third pass at once, which the hour-long rest forbids.
    const std::chrono::hours period(1);
    auto evaluations = std::make_shared<FakeEvaluator>();
    TestClock clock;
    int passes = 0;
    evaluations->work = [&] {
        if (++passes == 1)
            clock.advance(period - 50ms);
    };
    Scheduler scheduler(evaluations, period, clock.function());
    scheduler.start();
    EXPECT_TRUE(evaluations->waitForBegins(2));
    EXPECT_FALSE(evaluations->waitForBegins(3, 200ms)) << "the second pass is followed by a full period";
    scheduler.stop();
}

TEST_F(SchedulerTest, ARequestedPassStartsBeforeThePeriodHasRunOut)
{
    Scheduler scheduler(evaluator, std::chrono::hours(1));
    scheduler.start();
    ASSERT_TRUE(evaluator->waitForPasses(1));
    ASSERT_TRUE(evaluator->request());
    EXPECT_TRUE(evaluator->waitForPasses(2));
    scheduler.stop();
}

TEST_F(SchedulerTest, StopEndsTheWaitAndRemovesTheRequestWithTheScheduler)
{
    {
        Scheduler scheduler(evaluator, std::chrono::hours(1));
        scheduler.start();
        ASSERT_TRUE(evaluator->waitForPasses(1));
        auto stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
        EXPECT_EQ(stopped.wait_for(testtools::scaled(5s)), std::future_status::ready);
        EXPECT_TRUE(journal.contains(LOG_INFO, "Exiting scheduler loop!"));
    }
    EXPECT_FALSE(evaluator->request());
}

TEST_F(SchedulerTest, TheDestructorStopsARunningLoop)
{
    {
        Scheduler scheduler(evaluator, 10ms);
        scheduler.start();
        ASSERT_TRUE(evaluator->waitForPasses(1));
    }
    EXPECT_TRUE(journal.contains(LOG_INFO, "Exiting scheduler loop!"));
}

}  // namespace
