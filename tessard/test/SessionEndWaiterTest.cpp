#include "tessard/src/availability/SessionEndWaiter.hpp"

#include <Eventually.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;
using PowerBoardManager::SessionEndWaiter;
using testtools::eventually;
using testtools::seenWithin;

namespace {

class Waiter : public testing::Test {
protected:
    std::atomic<int> carriedOut{0};
    std::atomic<int> retries{0};
    SessionEndWaiter waiter{[this] {
                                ++carriedOut;
                                waiter.carriedOut();
                            },
                            [this] { ++retries; }};
};

}  // namespace

// A change scheduled during a session is carried out when morvend reports its
// end, also an end followed at once by a new session; a session status not
// reported yet counts as a session; a cancelled change is not carried out.
TEST_F(Waiter, CarriesAScheduledChangeOutWhenTheSessionEnds)
{
    SessionEndWaiter::Check check = waiter.check();
    EXPECT_TRUE(check.sessionMayRun) << "not reported yet";
    EXPECT_FALSE(check.waits);
    ASSERT_TRUE(waiter.schedule(check.mark));
    EXPECT_TRUE(waiter.isScheduled());
    EXPECT_TRUE(waiter.check().waits);
    waiter.onSessionStatus(1);
    EXPECT_FALSE(seenWithin([&] { return carriedOut > 0; }, 50ms));

    // Ends and a new session starts before the waiter looks.
    waiter.onSessionStatus(0);
    waiter.onSessionStatus(1);
    ASSERT_TRUE(eventually([&] { return carriedOut == 1; }));
    EXPECT_FALSE(waiter.isScheduled());

    check = waiter.check();
    ASSERT_TRUE(waiter.schedule(check.mark));
    EXPECT_TRUE(waiter.cancel());
    EXPECT_FALSE(waiter.cancel());
    waiter.onSessionStatus(0);
    EXPECT_FALSE(seenWithin([&] { return carriedOut > 1; }, 50ms));
    EXPECT_FALSE(waiter.check().sessionMayRun);

    // A first report of no session makes a restored schedule due.
    SessionEndWaiter restored(
        [&] {
            ++carriedOut;
            restored.carriedOut();
        },
        [] {});
    ASSERT_TRUE(restored.schedule(restored.check().mark));
    restored.onSessionStatus(0);
    EXPECT_TRUE(eventually([&] { return carriedOut == 2; }));
}

TEST_F(Waiter, RefusesAChangeWhilePreparingAndSchedulesNothingOnceStopped)
{
    waiter.onConnectorStatus(2);
    try {
        waiter.check();
        FAIL() << "not refused";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Availability can not be changed to disabled while in charging status preparing");
    }
    waiter.onConnectorStatus(3);
    ASSERT_TRUE(waiter.schedule(waiter.check().mark));
    EXPECT_TRUE(waiter.beginStop()) << "a change was scheduled";
    EXPECT_FALSE(waiter.beginStop()) << "said once";
    EXPECT_TRUE(waiter.check().waits);
    EXPECT_FALSE(waiter.schedule(0));
    waiter.onSessionStatus(0);
    waiter.stop();
    EXPECT_EQ(carriedOut, 0);
}

// While retries are wanted the waiter runs `retry` every look, and stops
// when they are no longer wanted.
TEST_F(Waiter, RunsTheRetriesEveryLookWhileTheyAreWanted)
{
    waiter.setRetryLook(5ms);
    waiter.wantRetries(true);
    ASSERT_TRUE(eventually([&] { return retries >= 3; }));
    waiter.wantRetries(false);
    const int stopped = retries;
    EXPECT_FALSE(seenWithin([&] { return retries > stopped + 1; }, 50ms));
}
