// The proxy container as quellan's D-Bus server runs it: the values read
// of the peers, their signals, a peer that leaves and one that comes back,
// quellan's own signals, and reads on other threads while the loop follows
// the peers.
#include "QuellanOnBus.hpp"

#include "JournalCapture.hpp"
#include "dbus/Peers.hpp"

#include <syslog.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using quellantest::eventually;
using quellantest::QuellanOnBus;

// A u value of morvend's connector 1 as the container holds it.
std::optional<guint32> chargingValue(const dbus::ProxyContainer& proxies, const char* name)
{
    const auto value = proxies.value(dbus::peers::morvend, dbus::peers::morvendConnector,
                                     dbus::peers::morvendChargingInterface, name);
    if (!value)
        return std::nullopt;
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(*value).get();
}

TEST(ProxyContainer, KnowsNoValueBeforeItFollowsThePeers)
{
    dbus::ProxyContainer proxies;
    for (const auto& read : dbus::ProxyContainer::readSources())
        for (const auto& [name, type] : read.source.items)
            EXPECT_FALSE(proxies.value(read.service, read.source.objectPath, read.source.interfaceName, name))
                << read.service << " " << name;
}

class ProxyContainerOnBus : public QuellanOnBus {};

TEST_F(ProxyContainerOnBus, ReadsEachPeerOnceAndFollowsItsSignals)
{
    ASSERT_TRUE(eventually([&] { return chargingValue(proxies(), "Status") == 1u; }));
    EXPECT_EQ(chargingValue(proxies(), "TransactionStatus"), 0u);
    const auto pilot = [this] {
        return proxies().value(dbus::peers::tessard, dbus::peers::tessardConnector,
                               dbus::peers::tessardConnectorInterface, "PilotState");
    };
    ASSERT_TRUE(eventually([&] { return pilot().has_value(); }));
    EXPECT_EQ(pilot()->print(true), "0");
    EXPECT_FALSE(chargingValue(proxies(), "ChargingSessionStatus")) << "not among what quellan reads";

    morvend.setStatus(1, 1, 3);
    EXPECT_TRUE(eventually([&] { return chargingValue(proxies(), "Status") == 3u; }));
    morvend.startTransaction(1, 1, 1700000000);
    EXPECT_TRUE(eventually([&] { return chargingValue(proxies(), "TransactionStartTime") == 1700000000u; }));
    EXPECT_EQ(chargingValue(proxies(), "TransactionStatus"), 1u);
}

// A peer that leaves: nothing it said is known any more, all of it in one
// step (a reader on another thread never sees half of a departed peer).
// Its next owner is read afresh, whatever it says.
TEST_F(ProxyContainerOnBus, ForgetsADepartedPeerAndReadsItsNextOwnerAfresh)
{
    morvend.startTransaction(1, 1, 1700000000);
    ASSERT_TRUE(eventually([&] { return chargingValue(proxies(), "TransactionStatus") == 1u; }));
    std::atomic<bool> watching{true};
    std::atomic<bool> halfSeen{false};
    std::thread watcher([&] {
        while (watching) {
            const bool connectorGone = !chargingValue(proxies(), "TransactionStatus");
            const bool boxKnown = proxies()
                                      .value(dbus::peers::morvend, dbus::peers::morvendRoot,
                                             dbus::peers::morvendBoxInterface, "SystemReady")
                                      .has_value();
            if (connectorGone && boxKnown)
                halfSeen = true;
        }
    });
    morvend.leave();
    const bool gone = eventually([&] { return !chargingValue(proxies(), "TransactionStatus"); });
    watching = false;
    watcher.join();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(halfSeen) << "the connector's values went before the box's";
    for (const auto& read : dbus::ProxyContainer::readSources()) {
        if (read.service != dbus::peers::morvend)
            continue;
        for (const auto& [name, type] : read.source.items) {
            EXPECT_FALSE(proxies().value(read.service, read.source.objectPath, read.source.interfaceName, name))
                << name;
        }
    }
    EXPECT_FALSE(state().isSystemReady());

    morvend.stopTransaction(1, 1, 1700000100);  // off the bus: stored, not sent
    morvend.join();
    EXPECT_TRUE(eventually([&] { return chargingValue(proxies(), "TransactionStatus") == 0u; }));
    EXPECT_EQ(chargingValue(proxies(), "TransactionStopTime"), 1700000100u);
    // Read with a question of its own, which may answer later.
    EXPECT_TRUE(eventually([&] { return state().isSystemReady(); }));
}

TEST_F(ProxyContainerOnBus, EmitsSignalsOfQuellanAndLogsFailures)
{
    testtools::JournalCapture journal;
    proxies().emitSignal("/com/kovanta/Hems1/ModBus", "com.kovanta.State2.Issues", "NewIssues",
                         Glib::VariantContainerBase::create_tuple(
                             {Glib::Variant<guint32>::create(1),
                              Glib::Variant<std::vector<Glib::ustring>>::create({"CB26"})}));
    proxies().emitSignal("not a path", "com.kovanta.State2.Issues", "NewIssues", {});
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failure when emitting signal: ", 0), 0u) << errors[0];
}

// Other threads read the values while the loop thread takes signals and
// reads a restarted peer and runs the handlers of its changes. Also run
// under ThreadSanitizer (scripts/tsan).
TEST_F(ProxyContainerOnBus, ValuesReadOnOtherThreadsWhileTheLoopFollowsThePeersStayClean)
{
    std::atomic<int> refreshes{0};
    state().setRefreshDlmCallback([&] { ++refreshes; });
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    auto reader = [&] {
        while (!done) {
            (void)chargingValue(proxies(), "Status");
            (void)state().isSystemReady();
            ++reads;
        }
    };
    testtools::JournalCapture quiet;  // thousands of debug lines
    std::thread a(reader), b(reader);
    std::thread emitter([&] {
        for (guint32 status = 0; !done; status = (status + 1) % 9)
            morvend.setStatus(1, 1, status);
    });
    for (int i = 0; i < 5; ++i)
        morvend.restart();
    ASSERT_TRUE(eventually([&] { return reads > 100 && refreshes > 5; }));
    done = true;
    a.join();
    b.join();
    emitter.join();
    state().setRefreshDlmCallback({});
}

}  // namespace
