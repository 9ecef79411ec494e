// What quellan keeps track of about its profiles at lumend, against fake
// lumend on a private bus: removals that lumend did not take, the adds that
// make them moot, the record of load management's limit across restarts,
// and lumend's new owners.
#include "QuellanPeers.hpp"
#include "nmstate/ProfilesAtLumend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>

namespace {

using namespace quellantest;
using nmstate::ProfilesAtLumend;
using Removal = ProfilesAtLumend::Removal;
using Addition = ProfilesAtLumend::Addition;

// Each removal waits up to 5 s for lumend (the build's margin added: a
// loaded machine's late answer is no time-out); one that lumend refused or
// did not answer goes out again after 100 ms.
const ProfilesAtLumend::Timing fastTiming{testtools::scaled(5s), 100ms};

class ProfilesAtLumendTest : public QuellanPeers {
protected:
    ProfilesAtLumendTest() { profiles = makeProfiles(); }
    ~ProfilesAtLumendTest() override { following.reset(); }

    std::unique_ptr<ProfilesAtLumend> makeProfiles()
    {
        following.reset();
        auto made = std::make_unique<ProfilesAtLumend>(proxies, recordFile(), fastTiming);
        following = std::make_unique<FollowedLumend>(*made);
        return made;
    }
    std::string recordFile() const { return dir.path("load_management_limit"); }
    // The queries of every RemoveChargingProfiles, as GDBus prints them.
    std::vector<std::string> removedQueries() const
    {
        std::vector<std::string> printed;
        for (const auto& call : removals())
            printed.push_back(call.parameters.print().raw());
        return printed;
    }
    bool addAtLumend(const std::vector<dbus::ChargingProfile>& profilesToAdd)
    {
        return testtools::callMethod(bus.connect(), "com.kovanta.lumend", "/com/kovanta/ChargingManagement1/PowerBoards",
                                     "com.kovanta.ChargingManagement1", "AddChargingProfiles",
                                     dbus::addChargingProfilesParameters(profilesToAdd))
            .ok;
    }

    std::unique_ptr<ProfilesAtLumend> profiles;
    std::unique_ptr<FollowedLumend> following;  // of `profiles`
};

TEST_F(ProfilesAtLumendTest, EachRemovalSendsItsQueries)
{
    const struct {
        Removal removal;
        const char* queries;
    } cases[] = {
        {Removal::Everything, "([{'chargingProfilePurpose': <uint32 0>}],)"},
        {Removal::LoadManagementLimit, "([{'chargingProfileId': <uint32 0>}],)"},
        {Removal::SafeCurrent, "([{'chargingProfileId': <uint32 2>}],)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queries);
        lumend.clearCalls();
        EXPECT_TRUE(profiles->remove(c.removal));
        EXPECT_EQ(removedQueries(), std::vector<std::string>{c.queries});
        EXPECT_FALSE(profiles->hasPending());
    }
}

// A removal counts as done only once lumend answered it: one it refused is
// asked again after a while, one it answers only long after the call's
// time-out is taken then (not sent again beside the call in flight), one
// that found no owner goes to lumend's next owner.
TEST_F(ProfilesAtLumendTest, ARemovalLumendDidNotTakeGoesOutAgainUntilItIsTaken)
{
    const struct {
        const char* situation;
        std::function<void()> fail;
        std::function<void()> recover;  // what lets the next try through
    } cases[] = {
        {"refused", [&] { lumend.refuse("RemoveChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy", 2); },
         [] {}},
        {"answered late", [&] { lumend.neverAnswer("RemoveChargingProfiles", 1); },
         [&] {
             EXPECT_EQ(lumend.calls("RemoveChargingProfiles").size(), 1u) << "sent beside the call in flight";
             lumend.answerHeldCalls();
         }},
        {"lumend restarting", [&] { lumend.leave(); }, [&] { lumend.join(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        ASSERT_TRUE(addAtLumend({dbus::safeCurrentProfile(6000)}));
        journal.clear();
        lumend.clearCalls();
        c.fail();
        EXPECT_FALSE(profiles->remove(Removal::SafeCurrent));
        EXPECT_TRUE(profiles->hasPending());
        EXPECT_TRUE(logged(LOG_ERR, "Failed to remove profile: "));
        EXPECT_TRUE(logged(LOG_INFO, "Removal of profile 2 kept until lumend takes it"));
        c.recover();
        EXPECT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); }));
        EXPECT_TRUE(eventually([&] { return !profiles->hasPending(); }));
        EXPECT_TRUE(eventually([&] { return logged(LOG_INFO, "lumend took the removal of profile 2"); }));
        lumend.answerHeldCalls();
    }
    EXPECT_TRUE(logged(LOG_INFO, "lumend has a new owner: sending the removal of profile 2 again"));
}

// What is pending goes with the next removal; an add drops the pending
// removals that would undo it, so a removal never takes away what quellan
// added after it.
TEST_F(ProfilesAtLumendTest, AnAddDropsThePendingRemovalsItWouldUndo)
{
    lumend.leave();
    EXPECT_FALSE(profiles->remove(Removal::Everything));
    profiles->aboutToAdd(Addition::SafeCurrent);
    EXPECT_TRUE(logged(LOG_INFO, "The pending removal of profile 2 is dropped: quellan adds it again"));
    EXPECT_TRUE(profiles->hasPending()) << "the limits at stack level 1 are still to go";
    profiles->aboutToAdd(Addition::HemsLimit);
    EXPECT_FALSE(profiles->hasPending());

    EXPECT_FALSE(profiles->remove(Removal::LoadManagementLimit));
    EXPECT_FALSE(profiles->remove(Removal::SafeCurrent));
    lumend.clearCalls();
    lumend.join();
    ASSERT_TRUE(eventually([&] { return !profiles->hasPending(); }));
    EXPECT_EQ(removedQueries(),
              std::vector<std::string>{"([{'chargingProfileId': <uint32 0>}, {'chargingProfileId': <uint32 2>}],)"})
        << "one call with what was pending";
}

// The record says whether load management's limit may be at lumend, also
// to the next quellan: set before its add goes out, cleared once a removal of
// it was taken or the HEMS's limit replaced it.
TEST_F(ProfilesAtLumendTest, TheRecordOfLoadManagementsLimitOutlastsARestart)
{
    EXPECT_FALSE(profiles->mayHoldLoadManagementLimit()) << "no file yet";
    const struct {
        const char* end;
        std::function<void()> clear;
    } cases[] = {
        {"a removal of profile 0", [&] { ASSERT_TRUE(profiles->remove(Removal::LoadManagementLimit)); }},
        {"a removal of everything", [&] { ASSERT_TRUE(profiles->remove(Removal::Everything)); }},
        {"the HEMS's limit", [&] { profiles->added(Addition::HemsLimit); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        profiles->aboutToAdd(Addition::LoadManagementLimit);
        EXPECT_TRUE(profiles->mayHoldLoadManagementLimit());
        profiles = makeProfiles();  // a restart of quellan
        EXPECT_TRUE(profiles->mayHoldLoadManagementLimit());
        c.clear();
        EXPECT_FALSE(profiles->mayHoldLoadManagementLimit());
        profiles = makeProfiles();
        EXPECT_FALSE(profiles->mayHoldLoadManagementLimit());
    }

    lumend.leave();
    profiles->aboutToAdd(Addition::LoadManagementLimit);
    EXPECT_FALSE(profiles->remove(Removal::LoadManagementLimit));
    EXPECT_TRUE(profiles->mayHoldLoadManagementLimit()) << "until lumend took the removal";

}

// A damaged record may hide a limit at lumend: it counts as "may be at
// lumend", since removing an absent profile is harmless and a limit left
// there caps the station for good.
TEST_F(ProfilesAtLumendTest, ADamagedRecordCountsAsALimitAtLumend)
{
    const struct {
        const char* damage;
        std::function<void()> make;
    } cases[] = {
        {"other text", [&] { std::ofstream(recordFile()) << "garbage\n"; }},
        {"empty", [&] { std::ofstream{recordFile()}; }},
        {"a directory in its place", [&] { std::filesystem::create_directory(recordFile()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        std::filesystem::remove_all(recordFile());
        c.make();
        journal.clear();
        profiles = makeProfiles();
        EXPECT_TRUE(profiles->mayHoldLoadManagementLimit());
        EXPECT_TRUE(logged(LOG_WARNING, "load_management_limit: unknown content or not readable, taken as \"at lumend\""));
    }
    // The removal that lumend takes puts the record right.
    std::filesystem::remove_all(recordFile());
    std::ofstream(recordFile()) << "garbage\n";
    profiles = makeProfiles();
    ASSERT_TRUE(profiles->remove(Removal::LoadManagementLimit));
    EXPECT_FALSE(profiles->mayHoldLoadManagementLimit());
    EXPECT_EQ(dir.read("load_management_limit"), "none\n");
}

TEST_F(ProfilesAtLumendTest, ANewOwnerOfLumendsNameReachesTheHandlersUntilTheirSubscriptionsGo)
{
    std::atomic<int> reports{0};
    std::atomic<int> staying{0};  // of a subscription that stays
    auto subscription = profiles->onNewOwner([&] { ++reports; });
    auto stays = profiles->onNewOwner([&] { ++staying; });
    following = std::make_unique<FollowedLumend>(*profiles);  // its first report: the owner lumend has now
    lumend.restart();
    ASSERT_TRUE(eventually([&] { return reports == 1; }));
    lumend.leave();
    lumend.join();
    ASSERT_TRUE(eventually([&] { return reports == 2; }));
    subscription.reset();
    lumend.restart();
    ASSERT_TRUE(eventually([&] { return staying == 3; }));
    EXPECT_EQ(reports, 2);
}

}  // namespace
