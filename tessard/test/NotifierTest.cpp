/*
 * Pins down how Notifier treats posted calls: they run one at a time, in posting order, on one
 * thread that isn't the poster's, and a throwing call doesn't stop those behind it. The first two
 * tests use waitUntilIdle() as the barrier before they read results. The last can't, because its
 * notifier is destroyed from within, so it synchronises on promises.
 */
#include "tessard/src/extensions/Notifier.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <future>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Notifier, RunsCallsOneAfterTheOtherInPostingOrder)
{
    extensions::Notifier notifier("test");
    std::mutex mutex;
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 200; ++i)
        notifier.post([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    ASSERT_TRUE(notifier.waitUntilIdle(5s));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Notifier, ACallThatThrowsIsLoggedAndTheNextOneStillRuns)
{
    testtools::JournalCapture journal;
    extensions::Notifier notifier("EVSE state notification");
    bool ranAfter = false;
    notifier.post([] { throw std::runtime_error("observer gone"); });
    // An int isn't a std::exception, so this takes the path that logs "unknown exception" instead
    // of a what() text.
    notifier.post([] { throw 42; });
    notifier.post([&] { ranAfter = true; });
    ASSERT_TRUE(notifier.waitUntilIdle(5s));
    EXPECT_TRUE(ranAfter);
    EXPECT_TRUE(journal.contains(LOG_ERR, "EVSE state notification: notification failed: observer gone"));
    EXPECT_TRUE(journal.contains(LOG_ERR, "EVSE state notification: notification failed with an unknown exception"));
}

TEST(Notifier, CanBeDestroyedByOneOfItsOwnCallsAndThenDropsTheCallsNotYetStarted)
{
    // The call owns a share of the holder, so reset() ends the Notifier while the pointer it is
    // reached through stays valid.
    auto notifier = std::make_shared<std::unique_ptr<extensions::Notifier>>(
        std::make_unique<extensions::Notifier>("self"));
    std::promise<void> destroyed;
    std::promise<void> bothPosted;
    std::shared_future<void> posted = bothPosted.get_future().share();
    std::atomic<int> laterCalls{0};
    (*notifier)->post([notifier, posted, &destroyed] {
        // Holds the first call until the second is posted; an earlier reset() would leave that
        // post dereferencing a null pointer.
        posted.wait();
        notifier->reset();
        destroyed.set_value();
    });
    (*notifier)->post([&] { ++laterCalls; });
    bothPosted.set_value();
    ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(laterCalls, 0);
}
