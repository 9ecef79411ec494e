// The proxies of morvend's peers on the private bus.
#include "FakeSystemd.hpp"
#include "LogRecorder.hpp"
#include "PrivateBus.hpp"
#include "dbus/AuthProxy.hpp"
#include "dbus/DbusProxy.hpp"
#include "dbus/PbProxy.hpp"
#include "dbus/SystemdProxy.hpp"
#include "fsm/Event.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>
#include <peers/FakeTessard.hpp>

using testtools::FakeSystemd;

using framework::ConnectorId;
using morvend::fsm::Event;

// A peer that is absent, or on the bus without serving what is read (it
// ends, restarts or hangs meanwhile), gives no value: its inputs stay absent
// (unknown), never the proxy's defaults. Only the topology has defaults.
TEST(PeerProxies, LeaveTheInputsThatWereNotReadAbsent)
{
    testtools::PrivateBus bus;
    // Each pass has its own services, log and event, so the counts of 1 below hold per pass and
    // nothing filled in the first can show in the second.
    for (const bool onTheBus : {false, true}) {
        SCOPED_TRACE(onTheBus ? "names owned, nothing served" : "absent");
        std::vector<std::unique_ptr<testtools::FakeService>> silent;
        if (onTheBus) {
            for (const char* name : {"com.kovanta.tessard", "com.kovanta.gatewarden"}) {
                // The vector keeps each service alive until the pass ends, so both names still
                // have their owner while the proxies read.
                silent.push_back(std::make_unique<testtools::FakeService>(bus.address(), name));
                silent.back()->ownName();
            }
        }
        LogRecorder log;
        Event event(framework::ConnectorId(1, 1));
        EXPECT_FALSE(morvend::dbus::PbProxy().fillEvent(event));
        EXPECT_FALSE(morvend::dbus::AuthProxy().fillEvent(event));
        EXPECT_EQ(event.toString(), "{ }");
        EXPECT_EQ(log.countContaining("(Not read: property `AvailabilityState`)"), 1u);
        EXPECT_EQ(log.countContaining("Failed to get configuration option FreeCharging"), 1u);
        EXPECT_EQ(log.countContaining("(Not read: property `ChargingAuthStatus`)"), 1u);
        // The topology is the exception: with no answer the count of boards falls back to 1, where
        // an input would stay absent.
        EXPECT_EQ(morvend::dbus::PbProxy().getNumberOfPowerBoards(), 1u);
    }
}

// What a peer gives is taken, what it does not stays absent.
TEST(PeerProxies, TakeWhatAPeerGivesOfTheInputs)
{
    testtools::PrivateBus bus;
    testtools::FakeGatewardenOptions options;
    // The fake joins the bus only after its status and its refusal are set, so a proxy can't read
    // it half prepared.
    options.joinBus = false;
    testtools::FakeGatewarden gatewarden(bus.address(), options);
    gatewarden.setChargingAuthStatus(1, 1);
    gatewarden.refuse("GetConfiguration", "org.freedesktop.DBus.Error.Failed", "busy");
    gatewarden.join();
    Event event(framework::ConnectorId(1, 1));
    // The result is true only when both inputs were read: here one of the two came, so it is false
    // although the event holds that one.
    EXPECT_FALSE(morvend::dbus::AuthProxy().fillEvent(event));
    EXPECT_EQ(event.toString(), "{ 'ChargingAuthStatus': 1 }");
    gatewarden.answerNormally("GetConfiguration");
    // The same event is filled again: the missing input is added beside the one it had.
    // FreeCharging 0 is a value that was read, unlike an absent one.
    EXPECT_TRUE(morvend::dbus::AuthProxy().fillEvent(event));
    EXPECT_EQ(event.toString(), "{ 'ChargingAuthStatus': 1 'FreeCharging': 0 }");
}

TEST(PeerProxies, FillTheInitialEventFromThePeers)
{
    testtools::PrivateBus bus;
    // Two boards with three connectors each; the values set below belong to the last connector of
    // the second, so a proxy that read board 1 or connector 1 would be found out.
    testtools::FakeTessard tessard(bus.address(), {{3, 3}, false});
    tessard.setChargerState(2, 3, 1);
    tessard.setPilotState(2, 3, 2);
    // A negative limit shows how the event holds it: as an unsigned 32-bit number, -5 becomes
    // 4294967296 - 5 = 4294967291 in the text below.
    tessard.setCurrentLimit(2, 3, -5);
    tessard.join();
    testtools::FakeGatewardenOptions options;
    options.powerBoards = 2;
    options.joinBus = false;
    testtools::FakeGatewarden gatewarden(bus.address(), options);
    gatewarden.setChargingAuthStatus(2, 1);
    gatewarden.join();

    morvend::dbus::PbProxy pb;
    EXPECT_EQ(pb.getNumberOfPowerBoards(), 2u);
    EXPECT_EQ(pb.getNumberOfConnectors(2), 3u);
    Event event(framework::ConnectorId(2, 3));
    EXPECT_TRUE(pb.fillEvent(event));
    EXPECT_TRUE(morvend::dbus::AuthProxy().fillEvent(event));
    EXPECT_EQ(event.toString(), "{ 'AvailabilityState': 1 'ChargerState': 1 'ChargingAuthStatus': 1 "
                                "'CurrentLimit': 4294967291 'FreeCharging': 0 'PilotState': 2 }");
    // Nothing was set for board 1, yet its 0 comes as a filled optional: the status was read, and
    // setting board 2 left it alone.
    EXPECT_EQ(morvend::dbus::AuthProxy().getChargingAuthStatus(1), std::optional<std::uint32_t>(0));
}

TEST(PeerProxies, ListOnlyTheSystemsServiceNames)
{
    testtools::PrivateBus bus;
    std::vector<std::unique_ptr<testtools::FakeService>> services;
    // Two of the five names pass. The others fail in different ways: another prefix, the prefix
    // not at the start, and the prefix without the dot that must follow it.
    for (const char* name : {"com.kovanta.tessard", "org.freedesktop.systemd1", "org.com.kovanta.x",
                             "com.kovanta.quellan", "com.kovantaX.y"}) {
        services.push_back(std::make_unique<testtools::FakeService>(bus.address(), name));
        services.back()->ownName();
    }
    morvend::dbus::DbusProxy proxy;
    auto names = proxy.listServiceNames();  // in the bus daemon's order
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<Glib::ustring>{"com.kovanta.quellan", "com.kovanta.tessard"}));
    const auto all = proxy.listNames();
    // The five names owned above are not enough for this: each connection also has a unique name,
    // which listNames keeps and listServiceNames drops.
    EXPECT_GT(all.size(), 5u) << "unique names are listed too";
}

TEST(SystemdProxy, AsksForUnitsLikeSystemdAnswers)
{
    testtools::PrivateBus bus;
    FakeSystemd systemd(bus.address());
    systemd.addUnit("tessard.service", "activating");
    // A unit that is known but not loaded: GetUnit fails for it until loadUnit has loaded it.
    systemd.addUnit("lumend.service", "inactive", FakeSystemd::Load::NotLoaded);
    systemd.ownName();
    LogRecorder log;
    morvend::dbus::SystemdProxy proxy;

    // The object path escapes what a path element can't hold as an underscore and the character's
    // hex code: the dot, 0x2e, becomes _2e.
    EXPECT_EQ(proxy.getUnit("tessard.service"), "/org/freedesktop/systemd1/unit/tessard_2eservice");
    EXPECT_EQ(proxy.getActiveState("/org/freedesktop/systemd1/unit/tessard_2eservice"), "activating");
    EXPECT_EQ(proxy.getUnit("lumend.service"), "");
    EXPECT_EQ(log.count("Failed to call 'GetUnit': 'GDBus.Error:org.freedesktop.systemd1.NoSuchUnit: Unit "
                        "lumend.service not loaded.'",
                        3),
              1u);
    // The second argument sets the level that the failure is logged at: the call above logged at 3
    // without it, this one at 7. The result is empty either way.
    EXPECT_EQ(proxy.getUnit("lumend.service", 7), "");
    EXPECT_EQ(log.count(log.records().back().second, 7), 1u) << "quiet failure";
    // This changes the fake's state, so the same getUnit that failed above finds the unit on the
    // next line.
    EXPECT_EQ(proxy.loadUnit("lumend.service"), "/org/freedesktop/systemd1/unit/lumend_2eservice");
    EXPECT_EQ(proxy.getUnit("lumend.service"), "/org/freedesktop/systemd1/unit/lumend_2eservice");
    EXPECT_EQ(proxy.loadUnit("kovanta-orrin.service"), "");
    // A path without a unit reads as inactive, so a caller can't tell it from a unit that is
    // stopped.
    EXPECT_EQ(proxy.getActiveState("/org/freedesktop/systemd1/unit/nothing"), "inactive");

    // Checked before the call too, so that the true below can only come from it.
    EXPECT_FALSE(systemd.subscribed());
    EXPECT_TRUE(proxy.subscribeToUnitSignals());
    EXPECT_TRUE(systemd.subscribed());
    EXPECT_EQ(FakeSystemd::unitPath("kovanta-orrin.service"),
              "/org/freedesktop/systemd1/unit/kovanta_2dorrin_2eservice");
}

TEST(SystemdProxy, ReportsAnAbsentSystemd)
{
    testtools::PrivateBus bus;
    // Nothing owns systemd's name on this bus: the calls report that by an empty path and by
    // false, and don't throw.
    morvend::dbus::SystemdProxy proxy;
    EXPECT_EQ(proxy.getUnit("tessard.service"), "");
    EXPECT_FALSE(proxy.subscribeToUnitSignals());
}

TEST(FakeSystemdProgram, ServesTheUnitsOfItsCommandLine)
{
    testtools::PrivateBus bus;
    // An argument is a unit's name, with its state after an equals sign; without one the unit is
    // active, as the reads below show.
    auto program = bus.startDaemon({FAKE_SYSTEMD_BINARY, "tessard.service", "lumend.service=failed"});
    ASSERT_TRUE(bus.waitForOwner("org.freedesktop.systemd1"));
    EXPECT_TRUE(program->waitForOutput("fake-systemd: serving org.freedesktop.systemd1", std::chrono::seconds(5)));
    morvend::dbus::SystemdProxy proxy;
    EXPECT_EQ(proxy.getActiveState(proxy.getUnit("lumend.service")), "failed");
    EXPECT_EQ(proxy.getActiveState(proxy.getUnit("tessard.service")), "active");
    EXPECT_EQ(proxy.getUnit("centrald.service", 7), "");
    EXPECT_EQ(program->stop(), 0);
}
