#include "QuellanOnBus.hpp"

#include "JournalCapture.hpp"
#include "SilentPeer.hpp"

#include <syslog.h>

namespace {

using quellantest::eventually;
using quellantest::QuellanOnBus;
using testtools::IssueRecord;

class StateOnBus : public QuellanOnBus {};

TEST_F(StateOnBus, ChecksSafeCurrentsAgainstTheCombinedStaticCurrentLimit)
{
    ASSERT_EQ(state().getCombinedStaticCurrentLimitA(), 32u);
    changeStaticLimitUnannounced(16000);
    state().setSafeCurrentA(6, 6, 6);
    state().setSafeCurrentA(16, 0, 16);
    EXPECT_EQ(state().getSafeCurrentA(), (std::array<unsigned, 3>{16, 0, 16}));
    try {
        state().setSafeCurrentA(17, 6, 6);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Too large input that exceeds the dynamic limit 16A");
    }
    EXPECT_EQ(state().getSafeCurrentA(), (std::array<unsigned, 3>{16, 0, 16}));
}

TEST_F(StateOnBus, WithoutTessardSafeCurrentsCannotBeChecked)
{
    tessard.leave();
    try {
        state().setSafeCurrentA(6, 6, 6);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "SafeCurrent range could not be checked: Property cache not found: "
                               "CombinedStaticCurrentLimit");
    }
}

// tessard announces no change of the limit: each read asks it.
TEST_F(StateOnBus, TurnsTheCombinedLimitIntoWholeAmperes)
{
    const std::pair<int32_t, unsigned> cases[] = {{32000, 32}, {6500, 6}, {70000, 70}, {999, 0}};
    for (const auto& [limit_mA, expected_A] : cases) {
        SCOPED_TRACE(limit_mA);
        changeStaticLimitUnannounced(limit_mA);
        EXPECT_EQ(state().getCombinedStaticCurrentLimitA(), expected_A);
    }
}

TEST_F(StateOnBus, ATessardThatDoesNotAnswerFailsTheLimitWithinThePeerCallTimeOut)
{
    state().setPeerCallTimeout(200);
    tessard.leave();
    quellantest::SilentPeer silent(bus.address(), "com.kovanta.tessard", "/com/kovanta/PowerBoardManager2/PowerBoards",
                               "<interface name='com.kovanta.PowerBoardManager2.PowerBoard'>"
                               "<property name='CombinedStaticCurrentLimit' type='i' access='read'/></interface>");
    try {
        state().getCombinedStaticCurrentLimitA();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DBus error by getting CombinedStaticCurrentLimit:", 0), 0u)
            << e.what();
    }
}

TEST_F(StateOnBus, ModeOffRemovesQuellansProfilesEveryTime)
{
    state().setMode(nmstate::ModbusMode::Off);
    state().setMode(nmstate::ModbusMode::Off);
    ASSERT_TRUE(lumend.waitForProfileCalls(2));
    state().setMode(nmstate::ModbusMode::Hems);
    state().setMode(nmstate::ModbusMode::Dlm);
    const auto calls = lumend.profileCalls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.method, "RemoveChargingProfiles");
        EXPECT_EQ(c.board, 0u);
        EXPECT_EQ(c.parameters.print(true).raw(), "([{'chargingProfilePurpose': <uint32 0>}],)");
    }
}

TEST_F(StateOnBus, ARemovalThatLumendRefusesIsLoggedNotThrown)
{
    lumend.refuse("RemoveChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy");
    testtools::JournalCapture journal;
    state().removeModbusProfile();
    lumend.leave();
    state().removeModbusProfile();
    // One line per call; a third comes only when the follower learns of the
    // first lumend after the calls and hands it the removal once more.
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_GE(errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_EQ(error.rfind("Failed to remove profile: ", 0), 0u) << error;
    EXPECT_NE(errors[0].find("busy"), std::string::npos) << errors[0];
}

TEST_F(StateOnBus, CountsOnlyPowerBoardErrorsAsEvseErrors)
{
    struct Case {
        const char* name;
        std::vector<IssueRecord> listing;
        bool errors;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"warnings only", {{1, 1, "PB07", "w", {}}, {1, 0, "PB08", "ok", {}}}, false},
        {"errors of other sources", {{1, 2, "CB26", "e", {}}, {1, 2, "XPB1", "e", {}}}, false},
        {"one power-board error", {{1, 1, "PB07", "w", {}}, {1, 2, "PB17", "e", {}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morvend.setListing(c.listing);
        EXPECT_EQ(state().existEvseErrors(), c.errors);
    }
    morvend.refuse("GetListing", "org.freedesktop.DBus.Error.Failed", "no tracker", 1);
    EXPECT_TRUE(state().existEvseErrors());
    morvend.setListing({});
    EXPECT_FALSE(state().existEvseErrors());
    morvend.leave();
    EXPECT_TRUE(state().existEvseErrors());
}

TEST_F(StateOnBus, EvseStateStaysBootedOnceMorvendWasReady)
{
    // quellan has read the fake's first "ready" already: the EVSE state is
    // asked only once it has taken the change, which it learns by signal.
    morvend.setSystemReady(false);
    ASSERT_TRUE(eventually([&] { return !state().isSystemReady(); }));
    EXPECT_EQ(state().getEvseState(), 0u);
    morvend.setSystemReady(true);
    ASSERT_TRUE(eventually([&] { return state().getEvseState() == 1; }));
    morvend.setListing({{1, 2, "PB17", "e", {}}});
    EXPECT_EQ(state().getEvseState(), 2u);
    morvend.setListing({});
    morvend.setSystemReady(false);
    ASSERT_TRUE(eventually([&] { return !state().isSystemReady(); }));
    EXPECT_EQ(state().getEvseState(), 1u);
    morvend.leave();
    EXPECT_EQ(state().getEvseState(), 2u);  // morvend cannot be asked: errors
}

TEST_F(StateOnBus, AbsentMorvendMeansNotReady)
{
    morvend.leave();
    ASSERT_TRUE(eventually([&] {
        return !proxies().value("com.kovanta.morvend", "/com/kovanta/Morvend1", "com.kovanta.State2.Box", "SystemReady");
    }));
    testtools::JournalCapture journal;
    EXPECT_FALSE(state().isSystemReady());
    EXPECT_EQ(state().getEvseState(), 0u);
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Property cache not found: SystemReady"));
}

TEST_F(StateOnBus, FollowsMorvendsStatusAndTransaction)
{
    std::atomic<int> refreshes{0};
    std::atomic<int> recalculations{0};
    state().setRefreshDlmCallback([&] { ++refreshes; });
    state().setRecalculateDlmCallback([&] { ++recalculations; });
    testtools::roundTrip();

    morvend.setStatus(1, 1, 2);
    ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
    morvend.setStatus(1, 1, 0);
    ASSERT_TRUE(eventually([&] { return refreshes == 2; }));
    morvend.startTransaction(1, 1, 1700000000);
    ASSERT_TRUE(eventually([&] { return recalculations == 1; }));
    morvend.stopTransaction(1, 1, 1700000100);
    // A wrong type is logged on the loop thread, which goes on.
    morvend.emitChargingChanged(1, 1, {{"TransactionStatus", Glib::Variant<gint32>::create(1)}});
    morvend.setStatus(1, 1, 3);
    ASSERT_TRUE(eventually([&] { return refreshes == 3; }));
    EXPECT_EQ(recalculations, 1);
    state().setRefreshDlmCallback({});
    state().setRecalculateDlmCallback({});
}

// morvend leaving drops the proxy's values: load management is asked to
// decide again (it then counts the state it cannot read as charging).
// Values that change come as before once morvend is back.
TEST_F(StateOnBus, MorvendLeavingMakesLoadManagementDecideAgain)
{
    std::atomic<int> refreshes{0};
    state().setRefreshDlmCallback([&] { ++refreshes; });
    testtools::roundTrip();
    testtools::JournalCapture journal;
    morvend.leave();
    ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
    EXPECT_TRUE(journal.contains(LOG_INFO, "morvend's charging state is no longer known"));
    morvend.join();  // its values arrive as changes
    ASSERT_TRUE(eventually([&] { return refreshes == 2; }));
    state().setRefreshDlmCallback({});
}

// A restarted morvend: its state is read anew, a change of its Status
// makes load management decide again, and its signals are heard as before.
TEST_F(StateOnBus, FollowsARestartedMorvendWithoutAnyRenewal)
{
    std::atomic<int> refreshes{0};
    state().setRefreshDlmCallback([&] { ++refreshes; });
    morvend.setStatus(1, 1, 3);
    ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
    morvend.leave();
    ASSERT_TRUE(eventually([&] { return refreshes == 2; }));  // gone
    morvend.setStatus(1, 1, 2);                               // off the bus: stored, not sent
    morvend.join();
    ASSERT_TRUE(eventually([&] { return refreshes == 3; }));  // read: Status 2
    ASSERT_TRUE(call("com.kovanta.State2.Issues", "GetListing").ok);
    morvend.setStatus(1, 1, 5);
    ASSERT_TRUE(eventually([&] { return refreshes == 4; }));
    // A call answered on the loop thread comes after every handler that
    // began before it: nothing else was reported.
    ASSERT_TRUE(call("com.kovanta.State2.Issues", "GetListing").ok);
    EXPECT_EQ(refreshes, 4);
    state().setRefreshDlmCallback({});
}

}  // namespace
