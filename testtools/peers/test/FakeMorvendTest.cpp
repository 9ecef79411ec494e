/*
 * Checks that FakeMorvend announces its state changes in PropertiesChanged signals and serves box
 * state and issues to clients. The fake is driven through its setters; a SignalLog, made before
 * the first change, records the printed signals, and proxies made later load the stored values.
 * Whole signal texts are compared, so the grouping of properties, their order and their types all
 * count.
 */
#include "PeerTestSupport.hpp"

#include <peers/FakeMorvend.hpp>

using testtools::FakeMorvend;
using testtools::FakeMorvendOptions;
using namespace peertest;

TEST(FakeMorvend, AnnouncesSessionAndTransactionChangesAsMorvendDoes)
{
    testtools::PrivateBus bus;
    FakeMorvendOptions options;
    options.connectorsPerBoard = {1, 1};
    FakeMorvend morvend(bus.address(), options);
    SignalLog recorder(FakeMorvend::name);
    const std::string board2 = FakeMorvend::connectorPath(2, 1) +
                               " org.freedesktop.DBus.Properties.PropertiesChanged ('com.kovanta.State2.Charging', ";

    morvend.setStatus(2, 1, 2);
    // Starting a transaction also opens the session, and all three properties go out in one
    // signal.
    morvend.startTransaction(2, 1, 1700000000);
    morvend.startSession(2, 1);  // already active: no signal
    morvend.setStatus(2, 1, 3);
    // With false the session stays open: transaction status and stop time change here, and
    // ChargingSessionStatus falls to 0 only with endSession.
    morvend.stopTransaction(2, 1, 1700000100, false);
    morvend.endSession(2, 1);
    morvend.emitChargingChanged(2, 1, {{"TransactionStatus", i32(0)}});  // raw, wrong type
    morvend.setTransactionTimes(2, 1, 1000, 900);
    // Eight calls, seven signals, as startSession adds none. Inside a variant a guint32 is printed
    // with its type and an int32 without, so the raw signal shows <0> where a real one shows
    // <uint32 0>.
    ASSERT_TRUE(recorder.waitFor(7));
    const std::vector<std::string> expected = {
        board2 + "{'Status': <uint32 2>}, [])",
        board2 + "{'ChargingSessionStatus': <uint32 1>, 'TransactionStartTime': <uint32 1700000000>, "
                 "'TransactionStatus': <uint32 1>}, [])",
        board2 + "{'Status': <uint32 3>}, [])",
        board2 + "{'TransactionStatus': <uint32 0>, 'TransactionStopTime': <uint32 1700000100>}, [])",
        board2 + "{'ChargingSessionStatus': <uint32 0>}, [])",
        board2 + "{'TransactionStatus': <0>}, [])",
        board2 + "{'TransactionStartTime': <uint32 1000>, 'TransactionStopTime': <uint32 900>}, [])",
    };
    EXPECT_EQ(recorder.seen, expected);
    EXPECT_EQ(morvend.charging(2, 1, "TransactionStartTime"), 1000u);
    EXPECT_EQ(morvend.charging(2, 1, "TransactionStatus"), 0u);  // the raw signal stored nothing

    auto connector = proxy(FakeMorvend::name, FakeMorvend::connectorPath(2, 1), FakeMorvend::chargingInterface);
    EXPECT_EQ(cached<guint32>(connector, "Status"), 3u);
    EXPECT_EQ(cached<guint32>(connector, "TransactionStopTime"), 900u);
    // Exactly the five properties that appear in the signals above.
    EXPECT_EQ(connector->get_cached_property_names().size(), 5u);
}

TEST(FakeMorvend, ServesTheBoxStateAndTheIssueListing)
{
    testtools::PrivateBus bus;
    FakeMorvend morvend(bus.address());
    auto box = proxy(FakeMorvend::name, FakeMorvend::rootPath, FakeMorvend::boxInterface);
    EXPECT_TRUE(cached<bool>(box, "SystemReady"));
    morvend.setSystemReady(false);
    ASSERT_TRUE(testtools::pumpUntil([&] { return !cached<bool>(box, "SystemReady"); }));
    // No signal: a client reads the code, here when its proxy loads.
    morvend.setCombinedIssueCode(70000);
    auto issuesBox = proxy(FakeMorvend::name, FakeMorvend::rootPath, FakeMorvend::issuesBoxInterface);
    EXPECT_EQ(cached<guint32>(issuesBox, "CombinedIssueCode"), 70000u);

    morvend.setListing({{100, 1, "PB07", "warning", {}}, {101, 2, "PB17", "error", {{"code", u32(17)}}}});
    auto client = bus.connect();
    auto listing = testtools::callMethod(client, FakeMorvend::name, FakeMorvend::rootPath,
                                         FakeMorvend::issuesExtensionInterface, "GetListing");
    ASSERT_TRUE(listing.ok) << listing.errorMessage;
    EXPECT_EQ(listing.reply.get_type_string(), "(a(uussa{sv}))");
    EXPECT_EQ(std::string(listing.reply.print()),
              "([(100, 1, 'PB07', 'warning', {}), (101, 2, 'PB17', 'error', {'code': <uint32 17>})],)");
    // The listing was set once, without a path, yet a connector answers with it too, cut down to
    // the third field of each entry.
    auto ids = testtools::callMethod(client, FakeMorvend::name, FakeMorvend::connectorPath(1, 1),
                                     FakeMorvend::issuesExtensionInterface, "GetSimplifiedListing");
    EXPECT_EQ(std::string(ids.reply.print()), "(['PB07', 'PB17'],)");

    morvend.refuse("GetListing", "org.freedesktop.DBus.Error.Failed", "no tracker");
    auto refused = testtools::callMethod(client, FakeMorvend::name, FakeMorvend::rootPath,
                                         FakeMorvend::issuesExtensionInterface, "GetListing");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorMessage, "no tracker");
    // The refused call counts too: one answered and one refused make 2.
    EXPECT_EQ(morvend.callCount("GetListing"), 2u);
}
