// The connectors' inputs read of tessard and gatewarden (PeerInputs) on the
// private bus, handed to the machines: what a peer gives is taken, what it
// does not is unknown and asked again, a peer that leaves takes its values
// with it. And the fake systemd program that the daemon tests run.
#include "DaemonContext.hpp"
#include "DBusCall.hpp"
#include "FakeSystemd.hpp"
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "dbus/PeerInputs.hpp"
#include "fsm/FsmMap.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>
#include <peers/FakeTessard.hpp>

using framework::ConnectorId;
using namespace std::chrono_literals;
using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

namespace {

// tessard's VehicleSession (as the fake makes it) of plug-in `n` of the
// first count series.
std::string vehicle(std::uint64_t n)
{
    return testtools::FakeTessard::vehicleIdentity(testtools::FakeTessardOptions{}.boot, 0, n);
}

// The machines of a topology, fed by PeerInputs on the test's main context.
struct Connectors {
    explicit Connectors(framework::ConnectorTopology::PowerBoards boards = {{1, {1}}}) : env(std::move(boards))
    {
        machines = std::make_unique<morvend::fsm::FsmMap>(env.context);
        context.topology = &env.topology;
        context.stateMachines = machines.get();
        inputs = std::make_unique<morvend::dbus::PeerInputs>(&context,
                                                             morvend::dbus::PeerInputs::Settings{5000ms, {10ms, 40ms}});
    }
    void start()
    {
        inputs->start([this] { ++firstReadsDone; });
    }
    // The inputs that a connector's machine knows, as printed in the log.
    std::string last(std::uint32_t board, std::uint32_t connector) const
    {
        morvend::fsm::Event known;
        known.merge(machines->get(ConnectorId(board, connector)).getLastInputs());
        return known.toString();
    }

    MachineEnvironment env;
    std::unique_ptr<morvend::fsm::FsmMap> machines;
    morvend::DaemonContext context;
    std::unique_ptr<morvend::dbus::PeerInputs> inputs;
    int firstReadsDone = 0;
};

}  // namespace

// Each answer goes to the machines of its connectors as present values:
// tessard's values to their connector, FreeCharging to every connector,
// ChargingAuthStatus to the connectors of its board.
TEST(PeerInputs, HandEachAnswerToTheMachinesOfItsConnectors)
{
    testtools::PrivateBus bus;
    testtools::FakeTessard tessard(bus.address(), {{3, 3}, false});
    tessard.setChargerState(2, 3, 1);
    tessard.setPilotState(2, 3, 2);
    tessard.setPlugCycles(2, 3, 5);  // a vehicle of its own: its own identity
    tessard.setCurrentLimit(2, 3, -5);
    tessard.join();
    testtools::FakeGatewardenOptions options;
    options.powerBoards = 2;
    options.joinBus = false;
    testtools::FakeGatewarden gatewarden(bus.address(), options);
    gatewarden.setChargingAuthStatus(2, 1);
    gatewarden.join();

    Connectors connectors({{1, {1, 2, 3}}, {2, {1, 2, 3}}});
    connectors.start();
    ASSERT_TRUE(testtools::pumpUntil([&] { return connectors.inputs->firstReadsDone(); }));
    EXPECT_EQ(connectors.firstReadsDone, 1);
    EXPECT_EQ(connectors.last(2, 3), "{ 'AvailabilityState': 1 'ChargerState': 1 'ChargingAuthStatus': 1 "
                                     "'CurrentLimit': 4294967291 'FreeCharging': 0 'PilotState': 2 "
                                     "'VehicleSession': '" + vehicle(5) + "' 'AuthorizedSession': '' }");
    EXPECT_EQ(connectors.last(1, 2), "{ 'AvailabilityState': 1 'ChargerState': 0 'ChargingAuthStatus': 0 "
                                     "'CurrentLimit': 32000 'FreeCharging': 0 'PilotState': 0 "
                                     "'VehicleSession': '" + vehicle(1) + "' 'AuthorizedSession': '' }");
}

// What a peer does not give is unknown, never a default, and asked again:
// a value it lacks or refuses, and tessard's PilotState -1 and
// VehicleSession "" (no reading of the board yet). What it does give is
// taken meanwhile.
TEST(PeerInputs, LeaveWhatWasNotReadUnknownAndAskAgainUntilItIs)
{
    testtools::PrivateBus bus;
    testtools::FakeTessard tessard(bus.address(), {{1}, false});
    tessard.forgetBoard(1, 1);
    tessard.join();
    testtools::FakeGatewardenOptions options;
    options.joinBus = false;
    testtools::FakeGatewarden gatewarden(bus.address(), options);
    gatewarden.setChargingAuthStatus(1, 1);
    gatewarden.refuse("GetConfiguration", "org.freedesktop.DBus.Error.Failed", "busy");
    gatewarden.join();
    LogRecorder log;
    Connectors connectors;
    connectors.start();
    ASSERT_TRUE(testtools::pumpUntil([&] { return connectors.inputs->firstReadsDone(); }));
    EXPECT_EQ(connectors.last(1, 1), "{ 'AvailabilityState': 1 'ChargerState': 0 'ChargingAuthStatus': 1 "
                                     "'CurrentLimit': 32000 'AuthorizedSession': '' }");
    ASSERT_TRUE(testtools::pumpUntil([&] {
        return log.countContaining("Not everything of com.kovanta.tessard") > 0 &&
               log.countContaining("Not everything of com.kovanta.gatewarden") > 0;
    }));

    gatewarden.answerNormally("GetConfiguration");
    // Without a signal: only the read asked again finds it (the board
    // read, with the vehicle's identity).
    tessard.setProperties(testtools::FakeTessard::connectorPath(1, 1), "com.kovanta.PowerBoardManager2.Connector",
                          {{"PilotState", Glib::Variant<gint32>::create(1)}}, false);
    EXPECT_TRUE(testtools::pumpUntil([&] {
        return connectors.last(1, 1) == "{ 'AvailabilityState': 1 'ChargerState': 0 'ChargingAuthStatus': 1 "
                                        "'CurrentLimit': 32000 'FreeCharging': 0 'PilotState': 1 "
                                        "'VehicleSession': '" + vehicle(1) + "' 'AuthorizedSession': '' }";
    })) << connectors.last(1, 1);
}

// The readers follow what the owner read signals: a change of a value read
// goes to the machines of its source (tessard's connector, gatewarden's
// board) as one event of the source's values as read and signalled since,
// not as present values; a signal that changes no value read (another
// property, a value of another type) is no event.
TEST(PeerInputs, HandWhatTheOwnerSignalsToTheMachinesOfItsSource)
{
    testtools::PrivateBus bus;
    testtools::FakeTessard tessard(bus.address(), {{2, 2}});
    testtools::FakeGatewardenOptions options;
    options.powerBoards = 2;
    testtools::FakeGatewarden gatewarden(bus.address(), options);
    LogRecorder log;
    Connectors connectors({{1, {1, 2}}, {2, {1, 2}}});
    connectors.start();
    ASSERT_TRUE(testtools::pumpUntil([&] { return connectors.inputs->firstReadsDone(); }));
    const auto u = [](guint32 v) { return Glib::Variant<guint32>::create(v); };
    const auto i = [](gint32 v) { return Glib::Variant<gint32>::create(v); };
    const std::string plugged = "FSM: Received event { 'AvailabilityState': 1 'ChargerState': 2 'CurrentLimit': "
                                "32000 'PilotState': 2 'VehicleSession': '" +
                                vehicle(1) + "' }";
    const std::string unread = "FSM: Received event { 'AvailabilityState': 1 'ChargerState': 2 'CurrentLimit': "
                               "32000 'PilotState': unknown 'VehicleSession': '" +
                               vehicle(1) + "' }";
    const struct {
        const char* name;
        std::function<void()> signal;
        bool fromGatewarden;
        std::vector<ConnectorId> reached;
        const char* event;
    } cases[] = {
        {"tessard's connector, two values in one signal",
         [&] { tessard.setConnectorProperties(2, 1, {{"PilotState", i(2)}, {"ChargerState", u(2)}}); },
         false,
         {{2, 1}},
         plugged.c_str()},
        {"tessard's no reading of the board",
         [&] { tessard.setPilotState(2, 1, -1); },
         false,
         {{2, 1}},
         unread.c_str()},
        // (Its event reads as the mark's: the machines' inputs tell.)
        {"gatewarden's board", [&] { gatewarden.setChargingAuthStatus(2, 1); }, true, {{2, 1}, {2, 2}}, nullptr},
        {"a property not read", [&] { tessard.setActualCurrent(1, 2, {6000, 6000, 6000}); }, false, {}, nullptr},
        {"gatewarden's FreeCharging, a key not read beside it",
         [&] {
             gatewarden.emitSignal(testtools::FakeGatewarden::rootPath, testtools::FakeGatewarden::configInterface,
                                   "ConfigurationChanged",
                                   Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(
                                       {{"FreeCharging", Glib::Variant<bool>::create(true)},
                                        {"ConnectionTimeOut", u(30)}})));
         },
         true,
         {{1, 1}, {1, 2}, {2, 1}, {2, 2}},
         nullptr},
        {"FreeCharging of another type",
         [&] {
             gatewarden.emitSignal(testtools::FakeGatewarden::rootPath, testtools::FakeGatewarden::configInterface,
                                   "ConfigurationChanged",
                                   Glib::VariantContainerBase::create_tuple(
                                       Glib::Variant<Dictionary>::create({{"FreeCharging", u(0)}})));
         },
         true,
         {},
         nullptr},
        {"a value of another type",
         [&] {
             gatewarden.emitPropertiesChanged(testtools::FakeGatewarden::boardPath(1),
                                              testtools::FakeGatewarden::stateInterface,
                                              {{"ChargingAuthStatus", i(1)}});
         },
         true,
         {},
         nullptr},
    };
    // A signal of the same peer after each case's tells that the case's has
    // been handled (a peer's signals come in order): tessard's CurrentLimit
    // of connector (1, 1), one event; gatewarden's authorisation of board 1,
    // one event per connector.
    std::int32_t limit = 10000;
    guint32 status = 0;
    const std::size_t presentValues = log.countContaining("'PresentValues': 1 }");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = log.countContaining("FSM: Received event");
        const std::size_t seen = c.event ? log.count(c.event, 7) : 0;
        c.signal();
        std::string mark;
        std::size_t markEvents = 0;
        if (c.fromGatewarden) {
            status = 1 - status;
            gatewarden.setChargingAuthStatus(1, status);
            mark = "'ChargingAuthStatus': " + std::to_string(status);
            markEvents = 2;
        } else {
            tessard.setCurrentLimit(1, 1, ++limit);
            mark = "'CurrentLimit': " + std::to_string(limit);
            markEvents = 1;
        }
        ASSERT_TRUE(testtools::pumpUntil([&] { return connectors.last(1, 1).find(mark) != std::string::npos; }));
        ASSERT_TRUE(testtools::pumpUntil(
            [&] { return log.countContaining("FSM: Received event") >= before + c.reached.size() + markEvents; }));
        EXPECT_EQ(log.countContaining("FSM: Received event"), before + c.reached.size() + markEvents);
        if (c.event) {
            EXPECT_EQ(log.count(c.event, 7), seen + c.reached.size());
        }
    }
    for (const ConnectorId board2 : {ConnectorId(2, 1), ConnectorId(2, 2)}) {
        EXPECT_NE(connectors.last(board2.powerBoard, board2.connector).find("'ChargingAuthStatus': 1"),
                  std::string::npos);
    }
    EXPECT_NE(connectors.last(1, 2).find("'FreeCharging': 1"), std::string::npos) << connectors.last(1, 2);
    EXPECT_EQ(log.countContaining("'PresentValues': 1 }"), presentValues) << "a signal taken as present values";
}

// Peers absent at the start are told once and not waited for; one that
// comes is read; one that leaves (or gets another owner) takes what it
// published with it.
TEST(PeerInputs, TellAbsentPeersAndForgetThoseThatLeave)
{
    testtools::PrivateBus bus;
    LogRecorder log;
    Connectors connectors;
    connectors.start();
    ASSERT_TRUE(testtools::pumpUntil([&] { return connectors.inputs->firstReadsDone(); }));
    EXPECT_EQ(log.count("Service 'com.kovanta.tessard' is not on the bus yet - one power board with one connector "
                        "until morvend starts again, the connectors' inputs are read when it comes",
                        6),
              1u);
    EXPECT_EQ(log.count("Service 'com.kovanta.gatewarden' is not on the bus yet - FreeCharging and the "
                        "authorisation are read when it comes",
                        6),
              1u);
    EXPECT_EQ(connectors.last(1, 1), "{ }");

    auto tessard = std::make_unique<testtools::FakeTessard>(bus.address(), testtools::FakeTessardOptions{{1}, true});
    auto gatewarden = std::make_unique<testtools::FakeGatewarden>(bus.address());
    ASSERT_TRUE(testtools::pumpUntil([&] {
        return connectors.last(1, 1) == "{ 'AvailabilityState': 1 'ChargerState': 0 'ChargingAuthStatus': 0 "
                                        "'CurrentLimit': 32000 'FreeCharging': 0 'PilotState': 0 "
                                        "'VehicleSession': '" + vehicle(1) + "' 'AuthorizedSession': '' }";
    })) << connectors.last(1, 1);
    EXPECT_EQ(log.countContaining("Service 'com.kovanta.tessard' has a new owner"), 1u);

    gatewarden.reset();
    ASSERT_TRUE(testtools::pumpUntil([&] {
        return log.countContaining("Service 'com.kovanta.gatewarden' has left the bus - the connectors' inputs it "
                                   "published are unknown until it comes again") == 1;
    }));
    EXPECT_EQ(connectors.last(1, 1), "{ 'AvailabilityState': 1 'ChargerState': 0 'CurrentLimit': 32000 "
                                     "'PilotState': 0 'VehicleSession': '" + vehicle(1) + "' }");
    tessard.reset();
    ASSERT_TRUE(testtools::pumpUntil([&] { return log.countContaining("Service 'com.kovanta.tessard' has left") == 1; }));
    EXPECT_EQ(connectors.last(1, 1), "{ }");
}

// Names owned, nothing served (a peer that ends, restarts or serves late):
// the first reads are done when they have failed, and nothing was taken.
TEST(PeerInputs, TakeNothingOfPeersThatServeNothing)
{
    testtools::PrivateBus bus;
    std::vector<std::unique_ptr<testtools::FakeService>> silent;
    for (const char* name : {"com.kovanta.tessard", "com.kovanta.gatewarden"}) {
        silent.push_back(std::make_unique<testtools::FakeService>(bus.address(), name));
        silent.back()->ownName();
    }
    Connectors connectors;
    connectors.start();
    ASSERT_TRUE(testtools::pumpUntil([&] { return connectors.inputs->firstReadsDone(); }));
    EXPECT_EQ(connectors.last(1, 1), "{ }");
}

TEST(FakeSystemdProgram, ServesTheUnitsOfItsCommandLine)
{
    testtools::PrivateBus bus;
    auto program = bus.startDaemon({FAKE_SYSTEMD_BINARY, "tessard.service", "lumend.service=failed"});
    ASSERT_TRUE(bus.waitForOwner("org.freedesktop.systemd1"));
    EXPECT_TRUE(program->waitForOutput("fake-systemd: serving org.freedesktop.systemd1", std::chrono::seconds(5)));
    const auto client = bus.connect();
    const auto activeState = [&](const char* unit) {
        const auto path = testtools::callMethod(client, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                "org.freedesktop.systemd1.Manager", "GetUnit",
                                                Glib::VariantContainerBase::create_tuple(
                                                    Glib::Variant<Glib::ustring>::create(unit)));
        if (!path.ok)
            return std::string("GetUnit: ") + path.errorMessage;
        Glib::Variant<Glib::DBusObjectPathString> object;
        path.reply.get_child(object, 0);
        const auto state = testtools::getProperty(client, "org.freedesktop.systemd1", object.get(),
                                                  "org.freedesktop.systemd1.Unit", "ActiveState");
        return state.ok ? state.reply.print().raw() : state.errorMessage;
    };
    EXPECT_EQ(activeState("lumend.service"), "(<'failed'>,)");
    EXPECT_EQ(activeState("tessard.service"), "(<'active'>,)");
    EXPECT_EQ(activeState("centrald.service").rfind("GetUnit: ", 0), 0u);
    EXPECT_EQ(program->stop(), 0);
}
