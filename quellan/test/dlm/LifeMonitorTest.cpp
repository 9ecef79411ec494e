// The life monitor against fake lumend: time-out, life signs, the safe
// current's profile, and the retries of what lumend did not take.
#include "QuellanPeers.hpp"
#include "util/LifeMonitor.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quellantest;
using testtools::LumendProfile;

// One "second" of CommunicationTimeout lasts 250 ms here; retries follow
// after 100 ms.
const util::LifeMonitor::Timing timing{250ms, 100ms, 1000ms};

// Fixture for the tests below. A timeout given in seconds runs four times faster here, so 2 means
// 500 ms and 60 means 15 s, which is long enough that the timer stays quiet for a whole test.
class LifeMonitorTest : public QuellanPeers {
protected:
    // The timeout goes into the state before the monitor is built, so the first countdown already
    // uses it. With 0 the safe current is due at once.
    std::unique_ptr<util::LifeMonitor> monitor(unsigned timeout_s)
    {
        state->setCommuicationTimeout(timeout_s);
        return std::make_unique<util::LifeMonitor>(*state, timing);
    }
    // Waits for the running total of add calls in this test, not for new ones: a second add needs
    // a count of 2. Refused calls count too.
    bool profileAdded(std::size_t count = 1) const
    {
        return eventually([&] { return added().size() >= count; });
    }
    std::size_t removalCount() const { return removals().size(); }
};

// Checks the whole profile, with the limit in milliamperes: a safe current of 6 A is expected as
// 6000.
void expectSafeCurrentProfile(const LumendProfile& profile, int32_t limit_mA)
{
    EXPECT_EQ(profile.id, 2u);
    EXPECT_EQ(profile.stackLevel, 2u);
    EXPECT_EQ(profile.purpose, 0u);
    EXPECT_EQ(profile.kind, 0u);
    EXPECT_EQ(profile.rateUnit, 1u);
    // Guards the access to the first period. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(profile.periods.size(), 1u);
    EXPECT_EQ(profile.periods[0].start, 0u);
    EXPECT_EQ(profile.periods[0].limit, limit_mA);
    EXPECT_EQ(testtools::optionOf<guint32>(profile.scheduleOptions, "startSchedule"), 0u);
    EXPECT_TRUE(profile.options.empty());
}

TEST_F(LifeMonitorTest, ANewMonitorCountsThePeerDeadAndAddsTheSafeCurrentAfterTheTimeOut)
{
    auto watched = monitor(2);
    // These two checks must run within the 500 ms before the timer fires. A new monitor has seen
    // no life sign, so the peer counts as dead although nothing has fired yet.
    EXPECT_FALSE(watched->isPeerAlive());
    EXPECT_FALSE(watched->hasFired());
    ASSERT_TRUE(profileAdded());
    expectSafeCurrentProfile(added().front(), 6000);
    EXPECT_TRUE(watched->hasFired());
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Peer seems dead. Apply Safe current"));
    EXPECT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1u; }))
        << "the fake logs the call before it installs the profile";
}

TEST_F(LifeMonitorTest, ALifeSignCountsThePeerAliveForHalfTheTimeOut)
{
    state->setCommuicationTimeout(2);
    util::LifeMonitor watched(*state, {1000ms, 100ms, 1000ms});  // real seconds
    // Taken before the life sign, so the measured span can only be longer than the monitor's own
    // and the lower bound below holds on a slow machine.
    const auto signedAt = std::chrono::steady_clock::now();
    watched.setLifeBit();
    EXPECT_TRUE(watched.isPeerAlive());
    ASSERT_TRUE(eventually([&] { return !watched.isPeerAlive(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - signedAt, 1s);  // 2 s / 2
    EXPECT_TRUE(removals().empty()) << "the timer had not fired: nothing to remove";
}

TEST_F(LifeMonitorTest, LifeSignsWithinTheTimeOutNeverAddTheSafeCurrent)
{
    auto watched = monitor(4);  // 1 s here
    // 25 signs 100 ms apart cover about 2.5 s, more than twice the 1 s timeout. A timer that the
    // signs did not rearm would fire within the loop.
    for (int sign = 0; sign < 25; ++sign) {
        watched->setLifeBit();
        std::this_thread::sleep_for(100ms);  // the peer's pace, not a wait for quellan
    }
    EXPECT_TRUE(added().empty());
    EXPECT_FALSE(watched->hasFired());
}

TEST_F(LifeMonitorTest, TheFirstLifeSignAfterTheTimeOutRemovesTheSafeCurrentAndRearmsTheTimer)
{
    auto watched = monitor(1);
    ASSERT_TRUE(profileAdded());
    watched->setLifeBit();
    // Checked without waiting: the removal has to reach lumend before setLifeBit returns.
    ASSERT_EQ(removalCount(), 1u);
    const auto query = removals().front().queries;
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].id(), 2u);
    // The id is the only criterion in the query, so no other property narrows the removal.
    EXPECT_EQ(query[0].entries.size(), 1u);
    EXPECT_FALSE(watched->hasFired());
    EXPECT_TRUE(watched->isPeerAlive());
    EXPECT_TRUE(lumend.installedProfiles(0).empty());
    EXPECT_TRUE(journal.contains(LOG_INFO, "Recognized peer alive"));
    ASSERT_TRUE(profileAdded(2)) << "silence again: the safe current again";
}

TEST_F(LifeMonitorTest, AnAdoptedLeftOverSafeCurrentGoesWithTheFirstLifeSignOnly)
{
    {
        auto before = monitor(0);  // applies it and goes, as the network's stand-in does
        ASSERT_TRUE(profileAdded());
    }
    // 60 s last 15 s here, so this monitor's own timer adds nothing during the test, and the
    // single add counted at the end is the one of the monitor before it.
    auto watched = monitor(60);
    watched->adoptLeftOverSafeCurrent();
    // Adopting is kept apart from firing: the monitor knows of a profile to remove, yet its own
    // timer has not run out.
    EXPECT_FALSE(watched->hasFired());
    EXPECT_FALSE(watched->isPeerAlive());
    EXPECT_TRUE(removals().empty()) << "adopting removes nothing by itself";

    watched->setLifeBit();
    ASSERT_EQ(removalCount(), 1u);
    EXPECT_EQ(removals().front().queries.at(0).id(), 2u);
    EXPECT_TRUE(lumend.installedProfiles(0).empty());
    EXPECT_TRUE(watched->isPeerAlive());
    watched->setLifeBit();
    EXPECT_EQ(removalCount(), 1u) << "later life signs find nothing of it to remove";
    EXPECT_EQ(added().size(), 1u);
}

// The first life sign of a monitor that adopted a left-over safe current
// removes it; a lumend that takes its time with the removal is no silence of
// the peer: the time-out counts from the life sign, so the timer of the
// monitor's start, due while the removal runs, does not fire and add the
// safe current right after it went.
TEST_F(LifeMonitorTest, ALifeSignWhoseRemovalOutlastsTheLastTimeOutAddsNoSafeCurrent)
{
    state->setCommuicationTimeout(8);  // 2 s here
    util::LifeMonitor watched(*state, {timing.second, timing.retryInterval, 5000ms});
    watched.adoptLeftOverSafeCurrent();
    std::this_thread::sleep_for(1500ms);  // the peer's first answer comes late
    lumend.delay("RemoveChargingProfiles", 1000ms, 1);  // the start's time-out passes meanwhile
    // Counted from the monitor's start, the old timer is due at 2000 ms. The life sign comes at
    // about 1500 ms and its removal lasts until about 2500 ms, while the new timeout ends only at
    // about 3500 ms.
    watched.setLifeBit();
    EXPECT_EQ(removalCount(), 1u);
    EXPECT_FALSE(watched.hasFired()) << "the time-out counted from before the life sign";
    EXPECT_FALSE(watched.isRetrying()) << "an add of the safe current waits";
}

TEST_F(LifeMonitorTest, TheProfileLimitIsTheSmallestSafeCurrentThatIsNotZero)
{
    const struct {
        unsigned l1, l2, l3;
        int32_t limit_mA;
    } cases[] = {{6, 0, 6, 6000}, {6, 8, 10, 6000}, {0, 0, 8, 8000}, {10, 0, 8, 8000}, {16, 16, 16, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.l1) + ", " + std::to_string(c.l2) + ", " + std::to_string(c.l3));
        state->setSafeCurrentA(c.l1, c.l2, c.l3);
        // The log of adds grows over all cases, so each case waits for one more than it found and
        // then reads the newest entry.
        const std::size_t before = added().size();
        {
            auto watched = monitor(0);
            ASSERT_TRUE(profileAdded(before + 1));
        }
        expectSafeCurrentProfile(added().back(), c.limit_mA);
    }
}

TEST_F(LifeMonitorTest, AnAddLumendRefusesIsTriedAgainUntilItIsTaken)
{
    lumend.refuse("AddChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy", 2);
    auto watched = monitor(0);
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; }));
    // Two refused calls and the one that was taken.
    EXPECT_EQ(added().size(), 3u);
    EXPECT_TRUE(eventually([&] { return !watched->isRetrying(); }));
    EXPECT_TRUE(logged(LOG_ERR, "Failed to add profile: ")) << "with lumend's text";
    EXPECT_TRUE(logged(LOG_ERR, "busy"));
}

TEST_F(LifeMonitorTest, AnAddWhileLumendIsAwayLandsOnceItIsBack)
{
    lumend.leave();
    auto watched = monitor(0);
    // Waiting for the retry state makes sure that the first add has failed before lumend returns;
    // otherwise the test could pass without a retry.
    ASSERT_TRUE(eventually([&] { return watched->isRetrying(); }));
    lumend.join();
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; }));
    expectSafeCurrentProfile(lumend.installedProfiles(0).front(), 6000);
    EXPECT_TRUE(eventually([&] { return !watched->isRetrying(); }));
}

TEST_F(LifeMonitorTest, ALifeSignEndsTheTriesOfAnAddLumendDidNotTake)
{
    lumend.refuse("AddChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy");
    auto watched = monitor(0);
    // A second add shows that the retries are running before the life sign has to end them.
    ASSERT_TRUE(eventually([&] { return added().size() >= 2; }));
    // The life sign rearms the timer. With the timeout still at 0 it would fire again at once and
    // add calls that look like leftover retries.
    state->setCommuicationTimeout(60);
    watched->setLifeBit();
    // A removal is sent even though lumend took none of the adds.
    EXPECT_EQ(removalCount(), 1u);
    EXPECT_FALSE(watched->isRetrying());
    const std::size_t adds = added().size();
    std::this_thread::sleep_for(timing.retryInterval * 4);  // room for tries that must not come
    EXPECT_EQ(added().size(), adds);
}

TEST_F(LifeMonitorTest, ARemovalLumendRefusesIsTriedAgainUntilItIsTaken)
{
    auto watched = monitor(1);
    ASSERT_TRUE(profileAdded());
    // Raised before the life sign, so that the rearmed timer does not add the safe current again
    // while the removal is being retried.
    state->setCommuicationTimeout(60);
    lumend.refuse("RemoveChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy", 2);
    watched->setLifeBit();
    EXPECT_TRUE(watched->isRetrying());
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); }));
    // Two refusals and the removal that was taken.
    EXPECT_EQ(removalCount(), 3u);
    EXPECT_TRUE(eventually([&] { return !watched->isRetrying(); }));
    EXPECT_EQ(added().size(), 1u);
}

TEST_F(LifeMonitorTest, AMonitorThatGoesAfterTheTimeOutLeavesTheSafeCurrentInPlace)
{
    {
        // The monitor is destroyed at the end of this block, after it fired; its destruction must
        // not send a removal.
        auto watched = monitor(0);
        ASSERT_TRUE(profileAdded());
    }
    EXPECT_EQ(lumend.installedProfiles(0).size(), 1u);
    EXPECT_TRUE(removals().empty());
}

TEST_F(LifeMonitorTest, TheAccessorsGoThroughTheStateWithItsChecks)
{
    auto watched = monitor(60);
    watched->setCommunicationTimeout(3600);
    EXPECT_EQ(watched->getCommunicationTimeout(), 3600u);
    EXPECT_EQ(state->getCommunicationTimeout(), 3600u);
    // 3600 is the largest timeout accepted, so 3601 is the first value to throw.
    EXPECT_THROW(watched->setCommunicationTimeout(3601), std::out_of_range);

    tessard.setCombinedStaticCurrentLimit(16000);
    // The limit reaches the state with a delay, and the getter may throw until then; an exception
    // counts as "not yet". The safe current checks below need the 16 A in place.
    ASSERT_TRUE(eventually([&] {
        try {
            return state->getCombinedStaticCurrentLimitA() == 16;
        } catch (const std::exception&) {
            return false;
        }
    }));
    // One value sets all three phases.
    watched->setSafeCurrentA(10);
    EXPECT_EQ(state->getSafeCurrentA(), (std::array<unsigned, 3>{10, 10, 10}));
    EXPECT_EQ(watched->getSafeCurrentA(), 10u);
    // 17 A exceeds the limit of 16 A. The refused value leaves the earlier 10 A untouched.
    EXPECT_THROW(watched->setSafeCurrentA(17), std::out_of_range);
    EXPECT_EQ(watched->getSafeCurrentA(), 10u);
}

// A lumend that restarted without its file holds no safe current: a monitor
// whose peer is dead adds it again; one whose peer is alive adds nothing.
TEST_F(LifeMonitorTest, ASafeCurrentIsAddedAgainWhenLumendHasANewOwner)
{
    // Declared before both monitors, so it is destroyed after them.
    FollowedLumend following(state->profilesAtLumend());
    auto dead = monitor(0);
    ASSERT_TRUE(profileAdded());
    // The first add must be settled before the restart, so that the second one comes from the new
    // owner and not from a retry.
    ASSERT_TRUE(eventually([&] { return !dead->isRetrying(); }));
    // Both monitors share this state. The dead one was started with 0 and has fired; the longer
    // timeout keeps the second one from firing during the test.
    state->setCommuicationTimeout(60);
    auto alive = std::make_unique<util::LifeMonitor>(*state, timing);
    alive->setLifeBit();

    lumend.restart();
    ASSERT_TRUE(profileAdded(2)) << "the dead peer's safe current again";
    expectSafeCurrentProfile(added().back(), 6000);
    EXPECT_TRUE(logged(LOG_INFO, "lumend has a new owner: adding the safe current again"));
    std::this_thread::sleep_for(timing.retryInterval * 4);  // room for adds that must not come
    // A third add would mean that the monitor with the living peer added one too, or that the dead
    // one added twice.
    EXPECT_EQ(added().size(), 2u);
}

}  // namespace
