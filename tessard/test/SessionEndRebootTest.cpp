// Reboot kind 3's wait for the end of the charging session, with the
// charger state and the reset played by the test.

#include "tessard/src/powerboard/SessionEndReboot.hpp"


#include <Eventually.hpp>
#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <future>
#include <stdexcept>

using namespace std::chrono_literals;
using PowerBoardManager::SessionEndReboot;
using testtools::eventually;

namespace {

class SessionEnd : public testing::Test {
protected:
    // The waiter with a recheck period of `recheck`; `read` runs after each
    // look at the session, before its answer is returned.
    std::unique_ptr<SessionEndReboot> make(std::chrono::milliseconds recheck, std::function<void()> read = {})
    {
        return std::make_unique<SessionEndReboot>(
            [this, read] {
                ++reads;
                const bool answer = running.load();
                if (read)
                    read();
                return answer;
            },
            [this] {
                ++resets;
                if (failReset)
                    throw std::runtime_error("no ack received");
            },
            recheck);
    }

    testtools::JournalCapture journal;
    std::atomic<bool> running{true};
    std::atomic<int> reads{0};
    std::atomic<int> resets{0};
    std::atomic<bool> failReset{false};
};

}  // namespace

TEST_F(SessionEnd, ResetsOnceTheSessionHasEndedAndNotBefore)
{
    auto reboot = make(1h);
    EXPECT_TRUE(reboot->schedule());
    EXPECT_FALSE(reboot->schedule());  // the same request
    ASSERT_TRUE(eventually([&] { return reads >= 1; }));

    reboot->onChargerStateChanged();  // a change that is still no end
    ASSERT_TRUE(eventually([&] { return reads >= 2; }));
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(reboot->pending());

    running = false;
    reboot->onChargerStateChanged();
    ASSERT_TRUE(eventually([&] { return resets == 1; }));
    EXPECT_TRUE(eventually([&] { return !reboot->pending(); }));
    EXPECT_TRUE(reboot->schedule());  // a new request after the reset
}

TEST_F(SessionEnd, AChangeReportedWhileTheStateIsReadIsNotMissed)
{
    // The session ends and is reported between the read and the wait; the
    // recheck period is too long to hide a missed wake-up.
    std::unique_ptr<SessionEndReboot> reboot;
    reboot = make(1h, [&] {
        if (reads == 1) {
            running = false;
            reboot->onChargerStateChanged();
        }
    });
    reboot->schedule();
    EXPECT_TRUE(eventually([&] { return resets == 1; }));
}

TEST_F(SessionEnd, AnEndWithoutAReportIsFoundByTheRecheckAndAnUnknownStateCountsAsRunning)
{
    // After a lost link the store reports no change, and until the board
    // answers the state cannot be read at all.
    auto reboot = make(20ms, [&] {
        if (reads <= 2)
            throw std::runtime_error("Invalid data");
        running = false;
    });
    reboot->schedule();
    ASSERT_TRUE(eventually([&] { return resets == 1; }));
    EXPECT_GE(reads, 3);
}

TEST_F(SessionEnd, ACancelledResetIsNotCarriedOut)
{
    auto reboot = make(1h);
    reboot->schedule();
    ASSERT_TRUE(eventually([&] { return reads >= 1; }));
    reboot->cancel();
    EXPECT_FALSE(reboot->pending());
    running = false;
    reboot->onChargerStateChanged();
    reboot->stop();
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(journal.contains(LOG_INFO, "Reset after the charging session dropped: the board was reset meanwhile"));
}

TEST_F(SessionEnd, StoppingWhileWaitingReturnsAtOnceWithoutResetAndRefusesNewRequests)
{
    auto reboot = make(1h);
    reboot->schedule();
    ASSERT_TRUE(eventually([&] { return reads >= 1; }));
    auto stopped = std::async(std::launch::async, [&] { reboot->stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(reboot->schedule());
    EXPECT_EQ(resets, 0);
}

TEST_F(SessionEnd, AFailedResetIsLoggedAndTheNextRequestIsServed)
{
    running = false;
    failReset = true;
    auto reboot = make(1h);
    reboot->schedule();
    ASSERT_TRUE(eventually([&] { return resets == 1 && !reboot->pending(); }));
    EXPECT_TRUE(eventually([&] {
        return journal.contains(LOG_ERR, "Resetting the PowerBoard after the charging session failed: no ack received");
    }));
    failReset = false;
    reboot->schedule();
    EXPECT_TRUE(eventually([&] { return resets == 2; }));
}
