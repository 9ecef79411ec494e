// "/com/kovanta/charging": the Ocpp and Reboot interfaces against the fake
// core, and the EVSE state observer signals as a client sees them.

#include "CommandCases.hpp"
#include "DBusErrorMatchers.hpp"
#include "RunningService.hpp"

#include "dbus/EvseStateObserverSignals.hpp"
#include "dbus/OcppInterface.hpp"
#include "dbus/RebootInterface.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

using namespace tessardtest;
using Kovanta_ChargePlatform::PowerBoardError;

const std::string ocpp = "com.kovanta.tessard.Ocpp";
const std::string reboot = "com.kovanta.tessard.Reboot";
const std::string observer = "com.kovanta.tessard.EvseStateObserver";

class ChargingObjectTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(ChargingObjectTest, ChargedEnergyTotalIsInWholeWattHours)
{
    // One watt-hour is 3600 watt-seconds and the conversion truncates toward zero: 7199999 / 3600
    // gives 1999, 3599 gives 0, and -7199999 gives -1999 rather than -2000.
    const struct {
        std::int64_t ws;
        std::int32_t wh;
    } cases[] = {{3600000, 1000}, {7199999, 1999}, {3599, 0}, {0, 0}, {-7199999, -1999}};
    RunningService service(bus);
    const auto before = service.call(chargingPath, ocpp, "GetChargedEnergyTotal");
    EXPECT_EQ(before.errorName, failed);
    EXPECT_EQ(before.errorMessage, "Invalid data");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ws);
        BoardValues values;
        values.chargedEnergyTotal = Units::Energy(c.ws);
        // Replaces the data of the running service, so the next call must reflect the latest total
        // and not an earlier one.
        service.board().setData(values);
        const auto result = service.call(chargingPath, ocpp, "GetChargedEnergyTotal");
        ASSERT_TRUE(result.ok) << result.errorMessage;
        // int32 is GVariant's default integer type and prints without a prefix, so a reply of
        // another integer type would not match.
        EXPECT_EQ(result.reply.print(true), "(" + std::to_string(c.wh) + ",)");
    }
}

TEST_F(ChargingObjectTest, IsVehicleConnectedFollowsThePilotState)
{
    RunningService service(bus);
    const auto before = service.call(chargingPath, reboot, "IsVehicleConnected");
    EXPECT_EQ(before.errorMessage, "Invalid data");
    // Of these four states NoVehicle alone answers false; Unknown falls on the connected side.
    const struct {
        Kovanta_ChargePlatform::PilotState pilot;
        const char* reply;
    } cases[] = {{Kovanta_ChargePlatform::PilotState::NoVehicle, "(false,)"},
                 {Kovanta_ChargePlatform::PilotState::VehicleConnected, "(true,)"},
                 {Kovanta_ChargePlatform::PilotState::VehicleReady, "(true,)"},
                 {Kovanta_ChargePlatform::PilotState::Unknown, "(true,)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        BoardValues values;
        values.pilotState = c.pilot;
        service.board().setData(values);
        const auto result = service.call(chargingPath, reboot, "IsVehicleConnected");
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(result.reply.print(true), c.reply);
    }
}

TEST_F(ChargingObjectTest, ChargerCommandsActOnTheBoard)
{
    // DisableCharger exists on both interfaces with different effects: Ocpp makes the board
    // unavailable, Reboot sends the core's separate disableCharger request. The two Notify methods
    // are answered without a request to the board, which their empty lists pin.
    const struct {
        std::string interface;
        std::string method;
        std::vector<std::string> coreRequests;
    } cases[] = {
        {ocpp, "EnableCharger", {"changeAvailability 1"}},
        {ocpp, "DisableCharger", {"changeAvailability 0"}},
        {ocpp, "NotifyTransactionStarted", {}},
        {ocpp, "NotifyTransactionStopped", {}},
        {reboot, "DisableCharger", {"disableCharger"}},
        {reboot, "TriggerPowerBoardReset", {"triggerPowerBoardReset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface + "." + c.method);
        RunningService service(bus);
        const auto result = service.call(chargingPath, c.interface, c.method);
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(result.reply.print(true), "()");
        EXPECT_EQ(service.board().commands(), c.coreRequests);
    }
}

TEST_F(ChargingObjectTest, DisableChargerInPreparingIsRefusedByTheCore)
{
    RunningService service(bus);
    // Status 2 is Preparing. Ocpp's DisableCharger is a change of availability to 0, so it falls
    // under the same rule of the core as ChangeAvailability, and the board stays at 1.
    service.board().setConnectorStatus(2);
    const auto result = service.call(chargingPath, ocpp, "DisableCharger");
    EXPECT_EQ(result.errorName, failed);
    EXPECT_EQ(result.errorMessage, "Availability can not be changed to disabled while in charging status preparing");
    EXPECT_EQ(service.board().getAvailabilityState(), 1u);
}

TEST(ChargingInterfaces, RefuseUnknownMembers)
{
    FakePowerBoard fake;
    FakeRouter router;
    const dbus::Dependencies deps = makeDependencies({&fake}, {1}, router);
    dbus::OcppInterface ocppInterface(deps);
    dbus::RebootInterface rebootInterface(deps);
    Glib::VariantBase out;
    // The casts give the braced list one element type, the common base, so both interfaces run
    // through the same checks.
    for (dbus::Interface* interface : {static_cast<dbus::Interface*>(&ocppInterface),
                                       static_cast<dbus::Interface*>(&rebootInterface)}) {
        SCOPED_TRACE(interface->getName());
        EXPECT_TRUE(throwsDBusError([&] { interface->onMethodCall("", chargingPath, "Unlock", {}); },
                                    Gio::DBus::Error::UNKNOWN_METHOD, "method Unlock unknown"));
        EXPECT_TRUE(throwsDBusError([&] { interface->onGetProperty(out, "", chargingPath, "State"); },
                                    Gio::DBus::Error::UNKNOWN_PROPERTY, "property State unknown"));
    }
    // A refused call must not reach the router as a transaction notice either.
    EXPECT_EQ(router.transactionNotices(), 0);
}

// The observer signals of one update as the core makes them, one after the
// other on its notification thread.
TEST_F(ChargingObjectTest, ObserverSignalsLeaveFromTheNameOwnerInTheOrderOfTheChanges)
{
    RunningService service(bus);
    const std::string owner = *bus.nameOwner(busName);
    // Filters on the owner's unique name, so signals sent over another connection would not be
    // recorded and the wait below would come up short.
    SignalRecorder recorder(bus, owner, observer);
    dbus::EvseStateObserverSignals signals;
    std::thread core([&] {
        // The first argument goes out as uint32, the second as int32, which prints without a
        // prefix: "(uint32 2, 2)".
        signals.updateChargerState(Kovanta_ChargePlatform::ChargerState(2),
                                   Kovanta_ChargePlatform::PilotState::VehicleReady);
        signals.updateChargerLockedByError({PowerBoardError(5), PowerBoardError(17)});
        signals.updateChargerWarning({PowerBoardError(40)});
        // An empty list reports that no error is left. It prints as "@au []" because there is no
        // element to show the type, while in a filled list the first element alone carries it:
        // "[uint32 5, 17]".
        signals.updateChargerLockedByError({});
        signals.updateChargerWarning({});
        signals.updatePowerBoardCommunicationStatus(Kovanta_ChargePlatform::PowerBoardCommunicationStatus::Lost);
    });
    // After join the signals have been handed over but may not have arrived; waitFor covers their
    // way across the bus.
    core.join();
    const auto received = recorder.waitFor(6);
    ASSERT_EQ(received.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"UpdateChargerState", "(uint32 2, 2)"},
        {"UpdateChargerLockedByError", "([uint32 5, 17],)"},
        {"UpdateChargerWarning", "([uint32 40],)"},
        {"UpdateChargerLockedByError", "(@au [],)"},
        {"UpdateChargerWarning", "(@au [],)"},
        {"UpdatePowerBoardCommunicationStatus", "(uint32 0,)"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].path, chargingPath);
        EXPECT_EQ(received[i].interface, observer);
        EXPECT_EQ(received[i].member, expected[i].first);
        EXPECT_EQ(received[i].parameters.print(true).raw(), expected[i].second);
    }
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Emitting signal for 'UpdateChargerLockedByError' (interface "
                                            "'com.kovanta.tessard.EvseStateObserver')"));
}

TEST_F(ChargingObjectTest, ObserverSignalThatCannotBeSentIsLoggedAndDropped)
{
    RunningService service(bus);
    dbus::EvseStateObserverSignals signals;
    // get_sync returns the process's shared system bus connection, the one the signals go out on,
    // so closing it makes the next emission fail. A local close does not trigger GDBus's
    // exit-on-close, which reacts to the peer vanishing.
    Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM)->close_sync();
    // The core makes these calls on its notification thread, so a failed emission must not throw
    // into it.
    EXPECT_NO_THROW(signals.updateChargerLockedByError({PowerBoardError(5)}));
    bool logged = false;
    // rfind with position 0 is a test for the prefix; what follows it is the text of the failure
    // and is left open.
    for (const std::string& message : journal.messages(LOG_ERR))
        logged = logged || message.rfind("Failure when emitting signal: ", 0) == 0;
    EXPECT_TRUE(logged);
}

}  // namespace
