/*
 * Drives morvend's D-Bus signal handlers without a bus and checks what they do to the state
 * machines, the issue tracker and the service monitor. Signal parameters are built by hand and
 * passed to deliver(), which parses them into a fresh signal object whose handler reaches its
 * targets through the pointers in `daemon`. Results are read back from those targets, from the
 * recorded log and from the emitter of the test environment. The fixture's constructor has to wire
 * all this up before the first delivery.
 */
#include "DaemonContext.hpp"
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "TempDirectory.hpp"
#include "dbus/MorvendSignalHandler.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "fsm/FsmMap.hpp"
#include "issues/IssueCatalog.hpp"
#include "issues/IssueTracker.hpp"
#include "state/ServiceMonitor.hpp"

#include <gtest/gtest.h>

using framework::ConnectorId;
using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

namespace {

// Must match the topology that the fixture gives to `env`: statuses() and reached() look at these
// four only, and the expected vectors have four entries.
const framework::ConnectorId all[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};

Glib::VariantBase u(guint32 v) { return Glib::Variant<guint32>::create(v); }
Glib::VariantBase s(const char* v) { return Glib::Variant<Glib::ustring>::create(v); }

Glib::VariantContainerBase propertiesChanged(const char* interface, const Dictionary& changed)
{
    // The body of the standard PropertiesChanged signal: the interface, its changed values and the
    // names of invalidated properties, here none.
    return Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(interface),
                                                     Glib::Variant<Dictionary>::create(changed),
                                                     Glib::Variant<std::vector<Glib::ustring>>::create({})});
}

// The machines of a 2x2 topology with morvend's handlers behind received
// signals, fed as the bus would deliver them (Signal::parse).
struct HandlerTest : ::testing::Test {
    HandlerTest() : env({{1, {1, 2}}, {2, {1, 2}}}), catalog(MORVEND_TEST_CATALOG)
    {
        catalog.load();
        // Set before the machines and the tracker are built, as both are given this same context.
        env.context.issueCatalog = &catalog;
        machines = std::make_unique<morvend::fsm::FsmMap>(env.context);
        tracker = std::make_unique<morvend::issues::IssueTracker>(
            &env.context, morvend::issues::IssueTrackerSettings{dir.path("Error_Counter.json")});
        // The daemon holds plain pointers and owns none of these objects, so a test can swap one,
        // as the test with the wider topology does.
        daemon.topology = &env.topology;
        daemon.stateMachines = machines.get();
        daemon.issueTracker = tracker.get();
        daemon.serviceMonitor = &monitor;
    }

    template <class T>
    void deliver(const std::string& path, const char* interface, const Glib::VariantContainerBase& parameters)
    {
        auto signal = morvend::dbus::makeReceivingSignal<T>(&daemon);
        // The signal supplies its own name, so a test varies only the path, the interface and the
        // body.
        signal->parse({}, ":1.9", path, interface, signal->getName(), parameters);
    }
    void lockedByError(const std::vector<guint32>& codes)
    {
        deliver<framework::dbus::UpdateChargerLockedByError>(
            "/com/kovanta/charging", "com.kovanta.tessard.EvseStateObserver",
            Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<guint32>>::create(codes)));
    }
    // The connectors whose machines have had an event (their connector is
    // set by the first one).
    std::vector<framework::ConnectorId> reached() const
    {
        std::vector<framework::ConnectorId> ids;
        for (const framework::ConnectorId& c : all) {
            // A machine that has had no event does not report the key it is stored under, so it is
            // left out.
            if (machines->get(c).getConnectorId() == c)
                ids.push_back(c);
        }
        return ids;
    }
    std::vector<std::uint32_t> statuses() const
    {
        std::vector<std::uint32_t> values;
        for (const framework::ConnectorId& c : all)
            values.push_back(machines->get(c).getStatus());
        return values;
    }
    // Posts to the machines directly, not through a handler, so that a test starts from a known
    // state. A failed ASSERT leaves only this helper; the calling test goes on.
    void makeAllAvailable()
    {
        for (const framework::ConnectorId& c : all)
            machines->get(c).postEvent(Ev().at(c.powerBoard, c.connector).as(1).ps(0));
        ASSERT_EQ(statuses(), std::vector<std::uint32_t>(4, id(S::Available)));
    }

    // Members are destroyed in reverse order, so the directory, the log, the environment and the
    // catalogue outlive the machines, the tracker and the daemon declared after them.
    testtools::TempDirectory dir;
    LogRecorder log;
    MachineEnvironment env;
    morvend::issues::IssueCatalog catalog;
    std::unique_ptr<morvend::fsm::FsmMap> machines;
    std::unique_ptr<morvend::issues::IssueTracker> tracker;
    morvend::state::ServiceMonitor monitor{nullptr};
    morvend::DaemonContext daemon;
};

const framework::ConnectorId c11(1, 1);

}  // namespace

TEST_F(HandlerTest, FaultsEveryConnectorWhileTessardReportsLockedByError)
{
    makeAllAvailable();
    lockedByError({7});
    EXPECT_EQ(statuses(), std::vector<std::uint32_t>(4, id(S::Faulted)));
    // One line for each of the four machines. The event carries 1, not the reported code 7: a list
    // with codes becomes a flag, which the empty list below takes back.
    EXPECT_EQ(log.count("FSM: Received event { 'LockedByError': 1 }", 7), 4u);
    lockedByError({});
    EXPECT_EQ(statuses(), std::vector<std::uint32_t>(4, id(S::Available)));
}

TEST_F(HandlerTest, ReachesTheOtherConnectorsWhenOneHasNoMachine)
{
    // The handlers walk the daemon's topology; board 2 claims a third
    // connector that has no machine.
    framework::ConnectorTopology wider({{1, {1, 2}}, {2, {1, 2, 3}}});
    // Only the address is kept, so `wider` has to live until the delivery is done.
    daemon.topology = &wider;
    lockedByError({3});
    // Logged once, for connector (2, 3). "map::at" is the exception text of libstdc++'s
    // std::map::at, so this check depends on that library's wording.
    EXPECT_EQ(log.count("No FSM found: map::at", 3), 1u);
    EXPECT_EQ(reached().size(), 4u);
}

// The first signal comes from the standard properties interface but names a foreign one in its
// body; the second is itself sent from a foreign interface. Neither may lead to an event.
TEST_F(HandlerTest, IgnoresSignalsOfOtherInterfaces)
{
    deliver<framework::dbus::PropertiesChanged>("/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1",
                                              "org.freedesktop.DBus.Properties",
                                              propertiesChanged("com.kovanta.Info1.Connector", {{"ChargerState", u(1)}}));
    deliver<framework::dbus::UpdateChargerLockedByError>(
        "/com/kovanta/charging", "com.kovanta.Other",
        Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<guint32>>::create({7})));
    EXPECT_TRUE(reached().empty());
    EXPECT_EQ(log.countContaining("No relevant changes"), 0u);
}

TEST_F(HandlerTest, FeedsUnitStatesToTheServiceMonitor)
{
    // The paths come first because a unit's signal carries no unit name in its body; only the
    // object path tells which unit has changed.
    for (const auto& unit : monitor.getUnits())
        monitor.setUnitObjectPath(unit.getName(), "/unit/" + unit.getName());
    for (const auto& unit : monitor.getUnits()) {
        deliver<framework::dbus::PropertiesChanged>(
            "/unit/" + unit.getName(), "org.freedesktop.DBus.Properties",
            propertiesChanged("org.freedesktop.systemd1.Unit", {{"ActiveState", s("active")}, {"SubState", s("running")}}));
    }
    EXPECT_TRUE(monitor.isSystemReady());
    // Counted once the system is ready, so that the difference below comes from the next delivery
    // alone. That one changes SubState without ActiveState and must not end readiness.
    const size_t logged = log.records().size();
    deliver<framework::dbus::PropertiesChanged>(
        "/unit/tessard.service", "org.freedesktop.DBus.Properties",
        propertiesChanged("org.freedesktop.systemd1.Unit", {{"SubState", s("reload")}}));
    EXPECT_EQ(log.records().size(), logged + 1) << "only the received signal is logged";
    EXPECT_TRUE(monitor.isSystemReady());
}

TEST_F(HandlerTest, AddsAndClearsPublishedIssues)
{
    auto issues = [](guint32 timestamp, std::vector<Glib::ustring> ids) {
        return Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<guint32>::create(timestamp), Glib::Variant<std::vector<Glib::ustring>>::create(ids)});
    };
    const std::string publisher = "/com/kovanta/PowerBoardManager2/PowerBoards/2/Connectors/1";
    deliver<framework::dbus::NewIssues>(publisher, "com.kovanta.State2.Issues", issues(100, {"PB02", "PB07"}));
    // Published below PowerBoardManager2, but listed under morvend's own path for the same board
    // and connector.
    EXPECT_EQ(tracker->getIssues("/com/kovanta/Morvend1/PowerBoards/2/Connectors/1").size(), 2u);
    EXPECT_EQ(log.count("Issue 'PB07' from OBJ: " + publisher + " IF: com.kovanta.State2.Issues was ADDED to the system",
                        6),
              1u);
    ASSERT_EQ(env.emitter.issueSignals().size(), 1u);

    // An empty NewIssues still sends what is pending for the object.
    tracker->addIssue(publisher, framework::issues::Issue(150, "PB60"));
    // The signal has the time of the pending issue, 150, not the 160 of the empty message that set
    // it off.
    deliver<framework::dbus::NewIssues>(publisher, "com.kovanta.State2.Issues", issues(160, {}));
    ASSERT_EQ(env.emitter.issueSignals().size(), 2u);
    EXPECT_EQ(env.emitter.issueSignals()[1].timestamp, 150u);

    deliver<framework::dbus::ClearedIssues>(publisher, "com.kovanta.State2.Issues", issues(200, {"PB02"}));
    // Asking at the root includes the issues of the objects below it: of PB02, PB07 and PB60, the
    // last two are left.
    EXPECT_EQ(tracker->getIssues("/com/kovanta/Morvend1").size(), 2u);
    EXPECT_EQ(env.emitter.issueSignals().back().name, "ClearedIssues");
    // A cleared issue is announced with the time it was raised, 100, not with the 200 of the
    // clearing message.
    EXPECT_EQ(env.emitter.issueSignals().back().timestamp, 100u);
    // Once for adding the issue and once for clearing it.
    EXPECT_EQ(log.countContaining("Issue 'PB02' from OBJ: " + publisher), 2u);
}
