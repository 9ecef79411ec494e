// The update streams: periods, failures, pausing and stopping of a single
// stream, and the manager's four streams on a fake command handler.

#include "tessard/src/communication/CommunicationHandler.hpp"
#include "tessard/src/streams/UpdateStreamManager.hpp"
#include "tessard/src/streams/UpdateStreamer.hpp"


#include <Eventually.hpp>
#include <FakeCommandHandler.hpp>
#include <JournalCapture.hpp>
#include <Records.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::UpdateStreamer;
using PowerBoardManager::UpdateStreamManager;
using testtools::eventually;

namespace {

// A stream on a thread of its own, stopped and joined at the end.
struct RunningStream {
    // The thread starts here and reaches the streamer through `this`, so the object has to stay
    // where it was built. `interval` is in milliseconds; without `recover` the streamer gets an
    // empty function.
    RunningStream(UpdateStreamer::Update update, std::int32_t interval, UpdateStreamer::Update recover = {})
        : streamer(std::move(update), interval, std::move(recover)), thread([this] { streamer.run(); })
    {
    }
    ~RunningStream()
    {
        // Destroying a std::thread that is still joinable ends the program, so a test that leaves
        // early is covered here. After an explicit stopAndJoin() this does nothing.
        stopAndJoin();
    }
    bool stopAndJoin(std::chrono::milliseconds timeout = 5s)
    {
        if (!thread.joinable())
            return true;
        // Stop and join run on a helper thread so that their duration can be measured. The timeout
        // decides only the result: a future from std::async waits in its destructor, so even a
        // false return comes after the join.
        auto joined = std::async(std::launch::async, [this] {
            streamer.stop();
            thread.join();
        });
        return joined.wait_for(timeout) == std::future_status::ready;
    }

    // Declared ahead of the thread because members are built in this order: the streamer must be
    // complete before run() is called on it.
    UpdateStreamer streamer;
    std::thread thread;
};

}  // namespace

TEST(UpdateStreamer, AnIntervalOfZeroOrBelowNeverUpdates)
{
    // run() is called on the test's own thread, so an interval that kept the stream going would
    // hang the test here.
    for (const std::int32_t interval : {0, -1, -60000}) {
        SCOPED_TRACE(interval);
        int updates = 0;
        UpdateStreamer streamer([&] { ++updates; }, interval, {});
        streamer.run();  // returns at once instead of polling or spinning
        EXPECT_EQ(updates, 0);
    }
}

TEST(UpdateStreamer, UpdatesPeriodicallyAndHandsAFailureToTheRecoveryOnce)
{
    testtools::JournalCapture journal;
    std::atomic<int> updates{0};
    std::atomic<int> recoveries{0};
    RunningStream stream(
        [&] {
            // The count goes up before the throw, so the failing update is number 2 and the stream
            // must carry on with 3, 4 and 5.
            if (++updates == 2)
                throw std::runtime_error("board gone");
        },
        5, [&] { ++recoveries; });
    // Waiting for five leaves three good updates after the failure, in which a repeated recovery
    // would show.
    ASSERT_TRUE(eventually([&] { return updates >= 5; }));
    ASSERT_TRUE(stream.stopAndJoin());
    EXPECT_EQ(recoveries, 1);
    const auto errors = journal.messages(LOG_ERR);
    // Compares the whole list: one failure gives exactly one error line, made of the prefix and
    // the exception's text.
    EXPECT_EQ(errors, std::vector<std::string>{"Update issue: board gone"});
}

TEST(UpdateStreamer, PauseWaitsForTheRunningUpdateAndHoldsTheNextUntilResume)
{
    // Holds the first update inside its callback until the test releases it, so that pause()
    // surely meets an update in progress.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> updates{0};
    RunningStream stream(
        [&] {
            // Only the first update blocks; later ones pass straight through at an interval of 1
            // ms.
            if (++updates == 1)
                released.wait();
        },
        1);
    ASSERT_TRUE(eventually([&] { return updates == 1; }));
    // Runs on another thread because pause() has to block here, while this thread must stay free
    // to release the update.
    auto paused = std::async(std::launch::async, [&] { stream.streamer.pause(); });
    EXPECT_EQ(paused.wait_for(50ms), std::future_status::timeout) << "pause returned during an update";
    release.set_value();
    ASSERT_EQ(paused.wait_for(5s), std::future_status::ready);

    // Under load the pause may reach the stream only after a few more
    // updates; once it has returned, no update may follow.
    const int atPause = updates;
    std::this_thread::sleep_for(50ms);  // fifty intervals: none of them may update
    EXPECT_EQ(updates, atPause);
    stream.streamer.resume();
    EXPECT_TRUE(eventually([&] { return updates > atPause; }));
}

TEST(UpdateStreamer, AStopEndsTheStreamPromptlyWhilePausedAndWhileWaiting)
{
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "waiting");
        std::atomic<int> updates{0};
        // With an interval of an hour the first update comes at once and the second never within
        // the test. The stream is then either paused or deep in its wait, and only an interrupted
        // wait lets it join within the five seconds.
        RunningStream stream([&] { ++updates; }, 3600000);
        ASSERT_TRUE(eventually([&] { return updates == 1; }));
        if (paused)
            stream.streamer.pause();
        EXPECT_TRUE(stream.stopAndJoin());
        EXPECT_EQ(updates, 1);  // no last update on the way out
    }
}

TEST(UpdateStreamManager, PollsEachStreamWithItsQueryAndStopsThemAll)
{
    using Handler = PowerBoardManager::CommunicationHandler<tessardtest::FakeCommandHandler>;
    testtools::JournalCapture journal;
    auto board = std::make_shared<tessardtest::FakeCommandHandler>();
    board->versionInfo = tessardtest::versionInfo();
    auto store = std::make_shared<DataStorageManager>();
    auto handler = std::make_shared<Handler>(board, store, CommunicationConfig{0, 100, 1, 0});
    handler->triggerUpdateVersionInfo();  // the queries depend on the revision

    // Counts the commands that start with `prefix`: rfind with position 0 can match only at the
    // start of the string.
    const auto count = [&](const std::string& prefix) {
        // A local copy, so that begin() and end() belong to the same list while the streams go on
        // sending.
        const auto commands = board->commands();
        return std::count_if(commands.begin(), commands.end(),
                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    };
    {
        // Two streams run every 10 ms, zero and -1 switch the other two off. The warning for the
        // negative interval is expected from the constructor, before anything is started.
        UpdateStreamManager streams(handler, {10, 10, 0, -1});
        EXPECT_TRUE(journal.contains(LOG_WARNING, "Update interval of -1 ms is negative - stream disabled"));
        streams.startUpdating();
        EXPECT_TRUE(eventually([&] { return count("status_ext") >= 3 && count("statistics") >= 3; }));
    }
    // The test never stops the streams itself; leaving the block above destroys the manager, which
    // does it.
    EXPECT_TRUE(journal.contains(LOG_INFO, "Stopping fetching status updates periodically."));
    EXPECT_EQ(count("getcfg_ext"), 0);
    EXPECT_EQ(count("systime"), 0);

    // Destroyed before it ever started: nothing to join.
    { UpdateStreamManager unused(handler, {}); }
}
