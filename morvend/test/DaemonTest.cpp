// The morvend binary with fakes of its peers on the private bus: start-up
// without and with tessard and gatewarden, the peers' signals, the service
// monitor, stopping, and the name-acquired steps of the daemon object.
#include "Eventually.hpp"
#include "FakeSystemd.hpp"
#include "LogRecorder.hpp"
#include "MorvendProcess.hpp"
#include "StoredTransaction.hpp"
#include "Morvend.hpp"
#include "MorvendSettings.hpp"
#include "framework/LoopHandOff.hpp"

#include <csignal>
#include <glibmm/main.h>
#include <memory>
#include <optional>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>
#include <peers/FakeTessard.hpp>
#include <string>
#include <thread>
#include <vector>

using testtools::FakeGatewarden;
using testtools::FakeSystemd;
using testtools::FakeTessard;

namespace {

enum Status : std::uint32_t {
    Initial = 0,
    Available = 1,
    Preparing = 2,
    SuspendedEV = 4,
    Unavailable = 8,
    Faulted = 9,
};

Glib::VariantBase u(guint32 v) { return Glib::Variant<guint32>::create(v); }
Glib::VariantBase i(gint32 v) { return Glib::Variant<gint32>::create(v); }

struct DaemonTest : ::testing::Test {
    testtools::PrivateBus bus;
    MorvendProcess morvend{bus};
};

// The SystemReady values that morvend announced among `signals`.
std::vector<bool> systemReadyValues(const std::vector<SignalRecorder::Received>& signals)
{
    return changedValues<bool>(signals, MorvendProcess::root, "SystemReady");
}

std::vector<bool> systemReadySignals(SignalRecorder& recorder)
{
    return systemReadyValues(recorder.received());
}

// Waits until morvend has announced `count` SystemReady values; the other
// PropertiesChanged signals (fake systemd's own) do not count.
bool waitForSystemReadySignals(SignalRecorder& recorder, size_t count)
{
    return recorder.waitUntil([count](const std::vector<SignalRecorder::Received>& signals) {
        return systemReadyValues(signals).size() >= count;
    });
}

}  // namespace

// Without tessard there is one connector, and no state of it is known: it
// stays Initial (Status 0), not Unavailable for want of an
// AvailabilityState, until tessard is read.
TEST_F(DaemonTest, StartsWithOneConnectorThatShowsNoStateWhileTessardIsAbsent)
{
    morvend.start();
    EXPECT_EQ(morvend.status(1, 1), Initial);
    EXPECT_FALSE(testtools::getProperty(bus.connect(), MorvendProcess::busName, MorvendProcess::connectorPath(1, 2),
                                        "com.kovanta.State2.Charging", "Status")
                     .ok);
    // Nothing was read, so no input reached the machine (no proxy's
    // default), only that the first reads are done.
    EXPECT_EQ(morvend.countInOutput("FSM: Received event { 'FirstReadsDone': 1 }"), 1u);
    EXPECT_EQ(morvend.countInOutput("FSM: Received event"), 1u);
    // Peers that are not there yet are told once each, at info, and not
    // read (no error for every property).
    EXPECT_EQ(morvend.countInOutput("INFO:  Service 'com.kovanta.tessard' is not on the bus yet - one power board "
                                    "with one connector until morvend starts again"),
              1u);
    EXPECT_EQ(morvend.countInOutput("INFO:  Service 'com.kovanta.gatewarden' is not on the bus yet - FreeCharging "
                                    "and the authorisation are read when it comes"),
              1u);
    EXPECT_EQ(morvend.countInOutput("Failed to get"), 0u) << morvend.output();

    // tessard comes later, the connector still inoperative: its values are
    // read, and its signals reach the machine.
    FakeTessard tessard(bus.address(), {{1}, false});
    tessard.setAvailabilityState(1, 1, 0);
    tessard.setCurrentLimit(1, 1, 16000);
    tessard.join();
    const std::string vehicle = tessard.vehicleSession(1, 1);
    EXPECT_TRUE(morvend.waitForOutput("FSM: Received event { 'AvailabilityState': 0 'ChargerState': 0 "
                                      "'CurrentLimit': 16000 'PilotState': 0 'VehicleSession': '" +
                                      vehicle + "' 'PresentValues': 1 }"));
    tessard.setPilotState(1, 1, 1);
    EXPECT_TRUE(morvend.waitForOutput("FSM: Received event { 'AvailabilityState': 0 'ChargerState': 0 "
                                      "'CurrentLimit': 16000 'PilotState': 1 'VehicleSession': '" +
                                      vehicle + "' }"));
    EXPECT_EQ(morvend.status(1, 1), Unavailable);
    // Operative with the vehicle plugged in, no gatewarden: no free
    // charging is known, it waits for an authorisation.
    tessard.setAvailabilityState(1, 1, 1);
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) != Unavailable; }));
    EXPECT_EQ(morvend.status(1, 1), Preparing);
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, PreparesForAVehiclePluggedInAtStart)
{
    FakeTessard tessard(bus.address(), {{1}, false});
    tessard.setPilotState(1, 1, 1);
    tessard.join();
    FakeGatewarden gatewarden(bus.address());  // FreeCharging off
    morvend.start();
    EXPECT_TRUE(morvend.waitForOutput("FSM: Switching states from 'Available' to 'Preparing'"));
    EXPECT_EQ(morvend.countInOutput("FSM: Switching states from 'Initial' to 'Available'"), 1u);

    // gatewarden's later changes reach the machine: free charging, which
    // authorises the board; a value of another type than declared is not
    // taken.
    gatewarden.setFreeCharging(true);
    EXPECT_TRUE(morvend.waitForOutput("FSM: Received event { 'FreeCharging': 1 }"));
    EXPECT_TRUE(morvend.waitForOutput("FSM: Received event { 'ChargingAuthStatus': 1 'AuthorizedSession': '' }"));
    const std::size_t authorisations = morvend.countInOutput("FSM: Received event { 'ChargingAuthStatus'");
    gatewarden.emitPropertiesChanged(FakeGatewarden::boardPath(1), FakeGatewarden::stateInterface,
                                     {{"ChargingAuthStatus", i(0)}});
    gatewarden.setChargingAuthStatus(1, 0);
    EXPECT_TRUE(morvend.waitForOutput("FSM: Received event { 'ChargingAuthStatus': 0 'AuthorizedSession': '' }"));
    EXPECT_EQ(morvend.countInOutput("FSM: Received event { 'ChargingAuthStatus'"), authorisations + 1)
        << morvend.output();
    EXPECT_EQ(morvend.stop(), 0);
}

// What a peer that has left published is unknown: a departed gatewarden's
// authorisation starts no transaction (TxStartPoint 2) for a vehicle that
// comes meanwhile, and without tessard's values the connector stays where it
// was (nothing derived from values that are gone), until it is read again.
TEST_F(DaemonTest, ForgetsWhatAPeerThatLeftPublished)
{
    morvend.state.write("morvend.conf", R"({"Morvend1": {"TxStartPoint": ["2"]}})");
    auto tessard = std::make_unique<FakeTessard>(bus.address(), testtools::FakeTessardOptions{{1}, false});
    tessard->setCurrentLimit(1, 1, 16000);
    tessard->join();
    auto gatewarden = std::make_unique<FakeGatewarden>(bus.address());
    gatewarden->setChargingAuthStatus(1, 1);
    morvend.start();
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == Available; })) << morvend.output();

    gatewarden.reset();
    ASSERT_TRUE(morvend.waitForOutput("Service 'com.kovanta.gatewarden' has left the bus - the connectors' inputs it "
                                      "published are unknown until it comes again"))
        << morvend.output();
    tessard->setPilotState(1, 1, 1);
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == Preparing; })) << morvend.output();
    EXPECT_EQ(morvend.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Charging", "TransactionStatus"), 0u)
        << "started on the departed gatewarden's authorisation";

    tessard.reset();
    ASSERT_TRUE(morvend.waitForOutput("Service 'com.kovanta.tessard' has left the bus")) << morvend.output();
    EXPECT_EQ(morvend.status(1, 1), Preparing);
    // Back, with the vehicle gone meanwhile: read, not taken from before.
    tessard = std::make_unique<FakeTessard>(bus.address(), testtools::FakeTessardOptions{{1}, false});
    tessard->setCurrentLimit(1, 1, 16000);
    tessard->join();
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == Available; })) << morvend.output();
    EXPECT_EQ(morvend.stop(), 0);
}

// Without gatewarden nothing is known to authorise the vehicle at a charger
// that is on: it waits in Preparing (not suspended on an assumed free
// charging) until gatewarden reports one.
TEST_F(DaemonTest, WaitsInPreparingUntilGatewardenReportsAnAuthorisation)
{
    FakeTessard tessard(bus.address(), {{1}, false});
    tessard.setChargerState(1, 1, 1);
    tessard.setPilotState(1, 1, 1);
    tessard.setCurrentLimit(1, 1, 16000);
    tessard.join();
    morvend.start();
    EXPECT_EQ(morvend.status(1, 1), Preparing);
    EXPECT_EQ(morvend.countInOutput("a vehicle at a charger that is on without an authorisation known"), 1u)
        << morvend.output();
    testtools::FakeGatewardenOptions options;
    options.freeCharging = true;
    FakeGatewarden gatewarden(bus.address(), options);
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == SuspendedEV; })) << morvend.output();
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, FaultsEveryConnectorWhileTessardReportsLockedByError)
{
    FakeTessard tessard(bus.address(), {{2, 2}});
    morvend.start();
    const std::pair<int, int> connectors[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    auto all = [&](std::uint32_t status) {
        for (auto [board, connector] : connectors) {
            if (morvend.status(board, connector) != status)
                return false;
        }
        return true;
    };
    // The connectors of both boards come with morvend's first read of tessard.
    EXPECT_TRUE(morvend.waitUntil([&] { return all(Available); })) << morvend.output();
    tessard.emitLockedByError({7});
    EXPECT_TRUE(morvend.waitUntil([&] { return all(Faulted); }));
    tessard.emitLockedByError({});
    EXPECT_TRUE(morvend.waitUntil([&] { return all(Available); }));
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, AnnouncesSystemReadyOnceAllFourUnitsAreActive)
{
    FakeSystemd systemd(bus.address());
    for (const auto& unit : FakeSystemd::watchedUnits())
        systemd.addUnit(unit, "active");
    systemd.ownName();
    SignalRecorder changes(bus.connect(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    morvend.start();
    ASSERT_TRUE(waitForSystemReadySignals(changes, 1));
    EXPECT_TRUE(systemd.subscribed());
    EXPECT_TRUE(morvend.systemReady());
    EXPECT_EQ(systemReadySignals(changes), std::vector<bool>{true});
    EXPECT_LT(morvend.output().find("Service 'kovanta-orrin.service' became Active"),
              morvend.output().find("All monitored service are Active - initializing issue tracking ..."));

    systemd.setActiveState("tessard.service", "reloading");
    ASSERT_TRUE(waitForSystemReadySignals(changes, 2));
    EXPECT_FALSE(morvend.systemReady());
    systemd.setActiveState("tessard.service", "active");
    ASSERT_TRUE(waitForSystemReadySignals(changes, 3));
    EXPECT_TRUE(morvend.systemReady());
    EXPECT_EQ(systemReadySignals(changes), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(morvend.countInOutput("initializing issue tracking"), 1u);
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, FindsUnitsThatSystemdLoadsOnlyLater)
{
    struct Case {
        const char* name;
        FakeSystemd::Load load;
    } cases[] = {
        {"loaded on request", FakeSystemd::Load::NotLoaded},
        {"installed later", FakeSystemd::Load::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::PrivateBus caseBus;
        FakeSystemd systemd(caseBus.address());
        for (const auto& unit : FakeSystemd::watchedUnits())
            systemd.addUnit(unit, "active");
        systemd.addUnit("lumend.service", "inactive", c.load);
        systemd.ownName();
        MorvendProcess daemon(caseBus);
        daemon.start();
        EXPECT_FALSE(daemon.systemReady());
        if (c.load == FakeSystemd::Load::Unknown) {
            EXPECT_TRUE(daemon.waitForOutput("asking again every 50 ms"));
            systemd.addUnit("lumend.service", "active", FakeSystemd::Load::Loaded);
        } else {
            // systemd is asked without waiting: the LoadUnit comes after GetUnit failed.
            EXPECT_TRUE(daemon.waitUntil([&] { return systemd.callCount("LoadUnit") >= 1; })) << daemon.output();
            systemd.setActiveState("lumend.service", "active");
        }
        EXPECT_TRUE(daemon.waitUntil([&] { return daemon.systemReady(); })) << daemon.output();
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// morvend's reads of systemd reach its main loop through the lane's thread,
// so a change that systemd announced after a read's answer may be handled
// first. The fake holds its answers to make that order happen: the older
// answer does not undo the change, the unit is read again.
TEST_F(DaemonTest, AnAnswerOlderThanAChangeAlreadyHandledDoesNotUndoIt)
{
    FakeSystemd systemd(bus.address());
    for (const auto& unit : FakeSystemd::watchedUnits())
        systemd.addUnit(unit, "active");
    systemd.addUnit("lumend.service", "inactive");
    systemd.service().holdReads();
    systemd.ownName();
    morvend.start();
    ASSERT_TRUE(morvend.waitUntil(
        [&] { return systemd.service().heldReads() >= FakeSystemd::watchedUnits().size(); }))
        << morvend.output();
    systemd.setActiveState("lumend.service", "active");
    ASSERT_TRUE(morvend.waitForOutput("Service 'lumend.service' became Active")) << morvend.output();
    systemd.service().releaseReads();  // lumend's answer says "inactive"
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.systemReady(); })) << morvend.output();
    EXPECT_TRUE(morvend.waitForOutput("changed while it was read: reading it again")) << morvend.output();
    EXPECT_EQ(morvend.countInOutput("Service 'lumend.service' became Inactive"), 0u) << morvend.output();
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, FollowsSystemdThatStartsAfterIt)
{
    morvend.start();
    EXPECT_FALSE(morvend.systemReady());
    FakeSystemd systemd(bus.address());
    for (const auto& unit : FakeSystemd::watchedUnits())
        systemd.addUnit(unit, "active");
    systemd.ownName();
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.systemReady(); }));
    EXPECT_TRUE(systemd.subscribed());
    EXPECT_TRUE(morvend.waitForOutput("All monitored services are known to systemd"));
    systemd.setActiveState("centrald.service", "failed");
    EXPECT_TRUE(morvend.waitUntil([&] { return !morvend.systemReady(); }));
    EXPECT_EQ(morvend.stop(), 0);
}

// systemd sends unit signals only to subscribers: a unit state read before
// Subscribe has succeeded could change unseen, so none is taken until then.
TEST_F(DaemonTest, TakesNoUnitStateBeforeSystemdTakesItsSubscription)
{
    FakeSystemd systemd(bus.address());
    for (const auto& unit : FakeSystemd::watchedUnits())
        systemd.addUnit(unit, "active");
    systemd.refuseSubscribe(true);
    systemd.ownName();
    morvend.start();
    EXPECT_FALSE(morvend.systemReady());
    EXPECT_TRUE(morvend.waitUntil([&] { return systemd.callCount("Subscribe") >= 2; }));
    EXPECT_FALSE(morvend.systemReady());
    EXPECT_EQ(systemd.callCount("GetUnit"), 0u);
    systemd.refuseSubscribe(false);
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.systemReady(); }));
    EXPECT_TRUE(systemd.subscribed());
    EXPECT_EQ(morvend.stop(), 0);
}

// A systemd that owns its name but answers nothing (a manager that hangs):
// the Subscribe that morvend sent keeps its slot at the bus and is not sent
// again beside it, however many retry periods pass (50 ms at the tests' time
// scale). Once the name has an owner that answers, the units are followed.
TEST_F(DaemonTest, ASystemdThatHangsCostsOneCallUntilAnotherOwnerAnswers)
{
    auto hung = std::make_unique<FakeSystemd>(bus.address());
    hung->setSilent(true);
    hung->ownName();
    morvend.start();
    // morvend gives up on the call after its own time-out, which it starts
    // only once it runs.
    ASSERT_TRUE(morvend.waitForOutput("Failed to call 'Subscribe': 'Timeout was reached'",
                                      testtools::outlasting(morvend::MorvendSettings{}.peerReadTimeout)))
        << morvend.output();
    // Forty retry periods and more.
    testtools::eventually([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(hung->droppedCalls(), std::vector<std::string>{"Subscribe"});
    EXPECT_FALSE(morvend.systemReady());

    hung.reset();  // its calls are answered by the bus as it leaves
    FakeSystemd systemd(bus.address());
    for (const auto& unit : FakeSystemd::watchedUnits())
        systemd.addUnit(unit, "active");
    systemd.ownName();
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.systemReady(); })) << morvend.output();
    EXPECT_TRUE(systemd.subscribed());
    EXPECT_EQ(morvend.stop(), 0);
}

// The first start of a device finds no error counter yet: that is told,
// not reported as an error. The counter is written at exit and read by the
// next start.
TEST_F(DaemonTest, TellsAtInfoThatTheErrorCounterDoesNotExistYetOnTheFirstStart)
{
    morvend.start();
    const std::string counter = morvend.state.path("Error_Counter.json");
    EXPECT_EQ(morvend.countInOutput("INFO:  Persistent Error counter '" + counter + "' does not exist yet"), 1u)
        << morvend.output();
    EXPECT_EQ(morvend.countInOutput("ERROR: Failed to load persistent Error counter"), 0u);
    EXPECT_EQ(morvend.stop(), 0);
    ASSERT_TRUE(morvend.state.exists("Error_Counter.json"));

    morvend.start();
    EXPECT_EQ(morvend.countInOutput("Error counter"), 0u) << morvend.output();
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, SavesTheConfigurationWhenStoppedEvenAfterASecondSignal)
{
    morvend.start();
    auto set = morvend.call(MorvendProcess::root, "com.kovanta.Config1", "SetConfiguration",
                            Glib::VariantContainerBase::create_tuple(Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(
                                {{"MinimumStatusDuration", u(7)}})));
    ASSERT_TRUE(set.ok) << set.errorMessage;
    morvend.process().signal(SIGTERM);
    morvend.process().signal(SIGTERM);
    EXPECT_EQ(morvend.waitForExit(std::chrono::seconds(10)), std::optional<testtools::ExitStatus>(0));
    EXPECT_GE(morvend.countInOutput("Received OS signal #: 15"), 1u);
    EXPECT_NE(morvend.state.read("morvend.conf").find("\"MinimumStatusDuration\": \"7\""), std::string::npos)
        << morvend.state.read("morvend.conf");
}

// A change that SetConfiguration answered is on disk: neither a stop nor a
// crash (or power cut) right after the answer loses it.
TEST_F(DaemonTest, KeepsAnAnsweredConfigurationChangeThroughARestart)
{
    for (const auto how : {testtools::DaemonProcess::Ending::Terminated, testtools::DaemonProcess::Ending::Killed}) {
        SCOPED_TRACE(how == testtools::DaemonProcess::Ending::Killed ? "killed" : "terminated");
        const guint32 duration = how == testtools::DaemonProcess::Ending::Killed ? 9 : 8;
        morvend.start();
        auto set = morvend.call(MorvendProcess::root, "com.kovanta.Config1", "SetConfiguration",
                                Glib::VariantContainerBase::create_tuple(
                                    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(
                                        {{"MinimumStatusDuration", u(duration)}})));
        ASSERT_TRUE(set.ok) << set.errorMessage;
        morvend.end(how);
        morvend.start();
        auto get = morvend.call(MorvendProcess::root, "com.kovanta.Config1", "GetConfiguration",
                                Glib::VariantContainerBase::create_tuple(
                                    Glib::Variant<std::vector<Glib::ustring>>::create({"MinimumStatusDuration"})));
        ASSERT_TRUE(get.ok) << get.errorMessage;
        EXPECT_EQ(get.reply.print(), "({'MinimumStatusDuration': <uint32 " + std::to_string(duration) + ">},)");
        EXPECT_EQ(morvend.stop(), 0);
    }
}

TEST_F(DaemonTest, KeepsRunningWhenAStoredValueIsOutOfRange)
{
    morvend.state.write("morvend.conf",
                        R"({"Morvend1": {"MinimumStatusDuration": "0", "TxStartPoint": ["1"], "TxStopPoint": []}})");
    morvend.start();
    EXPECT_EQ(morvend.countInOutput("ERROR: Stored configuration '" + morvend.state.path("morvend.conf") +
                                    "' holds a value out of range"),
              1u);
    auto get = morvend.call(MorvendProcess::root, "com.kovanta.Config1", "GetConfiguration",
                            Glib::VariantContainerBase::create_tuple(
                                Glib::Variant<std::vector<Glib::ustring>>::create({"MinimumStatusDuration"})));
    ASSERT_TRUE(get.ok) << get.errorMessage;
    EXPECT_EQ(get.reply.print(), "({'MinimumStatusDuration': <uint32 2>},)");
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(DaemonTest, IgnoresAMissingOptionArgumentAndUnknownOptions)
{
    auto daemon = bus.startDaemon({MORVEND_BINARY, "-p", "-x", "extra", "-c"},
                                  {{"STATE_DIRECTORY", morvend.state.path()}});
    ASSERT_TRUE(bus.waitForOwner(MorvendProcess::busName));
    EXPECT_TRUE(daemon->waitForOutput("ERROR: Option -c requires an argument.", std::chrono::seconds(5)));
    daemon->signal(SIGINT);
    EXPECT_TRUE(daemon->waitForOutput("Received OS signal #: 2", std::chrono::seconds(5)));
    // The exit that SIGINT asked for; a SIGTERM now could still reach the
    // ending process (a sanitizer runtime pauses before it exits).
    EXPECT_EQ(daemon->waitFor(std::chrono::seconds(10)), std::optional<testtools::ExitStatus>(0));
}

// The daemon object in this process: a second acquisition of the name must
// not subscribe everything again (each signal would reach the machines
// twice).
TEST(MorvendObject, RunsTheNameAcquiredStepsOncePerProcess)
{
    testtools::PrivateBus bus;
    testtools::TempDirectory state;
    ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
    FakeTessard tessard(bus.address());
    LogRecorder log;
    auto daemon = std::make_unique<morvend::Morvend>();
    std::thread loop([&] { daemon->run(); });
    auto waitForLog = [&](const std::string& text, size_t count) {
        testtools::eventually([&] { return log.count(text) >= count; }, std::chrono::seconds(5),
                              std::chrono::milliseconds(10));
        return log.count(text);
    };
    // The first acquisition has run its steps once this is logged: the
    // steps follow on the loop's thread before anything handed to it later.
    ASSERT_EQ(waitForLog("DBus name com.kovanta.morvend acquired", 1), 1u);
    // The name-acquired callback once more, on the main loop.
    framework::invokeOnContext(nullptr, [&daemon] { daemon->onNameAcquired(); });
    ASSERT_EQ(waitForLog("DBus name com.kovanta.morvend acquired again - peers are followed already", 1), 1u);
    // Every match rule of the daemon is in effect once it answers.
    ASSERT_TRUE(testtools::callMethod(bus.connect(), "com.kovanta.morvend", "/com/kovanta/Morvend1",
                                      "org.freedesktop.DBus.Peer", "Ping")
                    .ok);
    tessard.emitLockedByError({7});
    tessard.emitLockedByError({});
    // A second subscription would hand the first signal over again before
    // the second.
    EXPECT_EQ(waitForLog("FSM: Received event { 'LockedByError': 0 }", 1), 1u);
    EXPECT_EQ(log.count("FSM: Received event { 'LockedByError': 1 }"), 1u);
    EXPECT_EQ(log.countContaining("Subscribed to signal UpdateChargerLockedByError"), 1u);
    daemon->stop();
    loop.join();
    daemon.reset();
    ::unsetenv("STATE_DIRECTORY");
}

// A stored session waits for tessard's values. When tessard's read fails
// while it stays on the bus (and it signals nothing), or tessard reports no
// reading of the board yet (PilotState -1: not "no vehicle"), the values are
// read again later, and the session is decided then: it goes on.
TEST_F(DaemonTest, ReadsTessardAgainWhenAStoredSessionCouldNotBeDecided)
{
    const std::string connector = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1";
    const std::string connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
    for (const bool unread : {false, true}) {
        SCOPED_TRACE(unread ? "PilotState -1" : "PilotState not served");
        testtools::PrivateBus caseBus;
        MorvendProcess daemon(caseBus);
        daemon.state.write("sessions.json", storedTransaction());
        FakeTessard tessard(caseBus.address(), {{1}, false});
        tessard.setAvailabilityState(1, 1, 1);
        tessard.setCurrentLimit(1, 1, 16000);
        tessard.setChargerState(1, 1, 2);
        if (unread)
            tessard.setPilotState(1, 1, -1);
        else
            tessard.clearProperty(connector, connectorInterface, "PilotState");  // its read fails
        tessard.join();
        FakeGatewarden gatewarden(caseBus.address());
        gatewarden.setChargingAuthStatus(1, 1);
        daemon.start();
        // Held as stored meanwhile, and read again after the wait.
        ASSERT_TRUE(daemon.waitForOutput("Not everything of com.kovanta.tessard"))
            << daemon.output();
        EXPECT_EQ(daemon.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Charging", "TransactionStatus"),
                  1u);
        EXPECT_EQ(daemon.status(1, 1), Initial);
        tessard.setProperty(connector, connectorInterface, "PilotState", i(2), false);  // no signal
        EXPECT_TRUE(daemon.waitForOutput("the session goes on, with the transaction running since 1700000000",
                                         std::chrono::seconds(10)))
            << daemon.output();
        EXPECT_EQ(daemon.status(1, 1), 3u);
        EXPECT_EQ(daemon.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Charging",
                              "TransactionStartTime"),
                  1700000000u);
        EXPECT_EQ(daemon.stop(), 0);
    }
}
