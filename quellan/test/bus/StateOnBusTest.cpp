#include "QuellanOnBus.hpp"

#include "JournalCapture.hpp"
#include "SilentPeer.hpp"

#include <syslog.h>

namespace {

using quellantest::eventually;
using quellantest::QuellanOnBus;
using testtools::IssueRecord;

class StateOnBus : public QuellanOnBus {};

// The limit as the container read it (none: not read).
std::optional<unsigned> limitRead(nmstate::QuellanState& state)
{
    try {
        return state.getCombinedStaticCurrentLimitA();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// The identifiers of morvend's listing as the container read it, in order;
// none while it is not read.
std::optional<std::vector<std::string>> listingRead(dbus::ProxyContainer& proxies)
{
    const auto listing = proxies.value("com.kovanta.morvend", "/com/kovanta/Morvend1",
                                       "com.kovanta.State2.Issues.Extension", dbus::ProxyContainer::issueListing);
    if (!listing)
        return std::nullopt;
    std::vector<std::string> ids;
    const auto records = Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(*listing);
    for (gsize i = 0; i < records.get_n_children(); ++i) {
        Glib::VariantContainerBase record;
        records.get_child(record, i);
        ids.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(record.get_child(2)).get().raw());
    }
    return ids;
}

std::vector<std::string> idsOf(const std::vector<IssueRecord>& records)
{
    std::vector<std::string> ids;
    for (const auto& record : records)
        ids.push_back(record.id);
    return ids;
}

// tessard announces no change of the limit: quellan reads it again every
// few seconds, and the check takes what it read last.
TEST_F(StateOnBus, ChecksSafeCurrentsAgainstTheCombinedStaticCurrentLimit)
{
    ASSERT_EQ(limitRead(state()), 32u);
    changeStaticLimitUnannounced(16000);
    ASSERT_TRUE(eventually([&] { return limitRead(state()) == 16u; }));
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
    ASSERT_TRUE(eventually([&] { return !limitRead(state()); }));
    try {
        state().setSafeCurrentA(6, 6, 6);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "SafeCurrent range could not be checked: Property cache not found: "
                               "CombinedStaticCurrentLimit");
    }
}

TEST_F(StateOnBus, TurnsTheCombinedLimitIntoWholeAmperes)
{
    const std::pair<int32_t, unsigned> cases[] = {{32000, 32}, {6500, 6}, {70000, 70}, {999, 0}};
    for (const auto& [limit_mA, expected_A] : cases) {
        SCOPED_TRACE(limit_mA);
        changeStaticLimitUnannounced(limit_mA);
        EXPECT_TRUE(eventually([&, expected = expected_A] { return limitRead(state()) == expected; }));
    }
}

// A new owner of tessard's name that answers nothing: the limit is not
// known, and asking for it answers at once, never waiting for tessard.
TEST_F(StateOnBus, ATessardThatDoesNotAnswerLeavesTheLimitUnknownWithoutWaiting)
{
    tessard.leave();
    quellantest::SilentPeer silent(bus.address(), "com.kovanta.tessard", "/com/kovanta/PowerBoardManager2/PowerBoards",
                               "<interface name='com.kovanta.PowerBoardManager2.PowerBoard'>"
                               "<property name='CombinedStaticCurrentLimit' type='i' access='read'/></interface>");
    ASSERT_TRUE(eventually([&] { return !limitRead(state()); }));
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            state().getCombinedStaticCurrentLimitA();
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Property cache not found: CombinedStaticCurrentLimit");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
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
        ASSERT_TRUE(eventually([&] { return listingRead(proxies()) == idsOf(c.listing); }));
        EXPECT_EQ(state().existEvseErrors(), c.errors);
    }
    // A listing that morvend refuses once: what it listed before stays.
    morvend.setListing({});
    ASSERT_TRUE(eventually([&] { return listingRead(proxies()) == std::vector<std::string>{}; }));
    testtools::JournalCapture journal;
    morvend.refuse("GetListing", "org.freedesktop.DBus.Error.Failed", "no tracker", 1);
    ASSERT_TRUE(eventually([&] { return journal.countContaining("no tracker") > 0; }));
    EXPECT_EQ(listingRead(proxies()), std::vector<std::string>{});
    EXPECT_FALSE(state().existEvseErrors());
    // morvend away: its listing is not known, which counts as errors.
    morvend.leave();
    ASSERT_TRUE(eventually([&] { return !listingRead(proxies()); }));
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
    EXPECT_TRUE(eventually([&] { return state().getEvseState() == 2; }));
    morvend.setListing({});
    ASSERT_TRUE(eventually([&] { return listingRead(proxies()) == std::vector<std::string>{}; }));
    morvend.setSystemReady(false);
    ASSERT_TRUE(eventually([&] { return !state().isSystemReady(); }));
    EXPECT_EQ(state().getEvseState(), 1u);
    morvend.leave();
    EXPECT_TRUE(eventually([&] { return state().getEvseState() == 2; }));  // morvend not read: errors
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
