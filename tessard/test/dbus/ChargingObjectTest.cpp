// "/com/kovanta/charging": the Ocpp and Reboot interfaces against the fake
// core.

#include "CommandCases.hpp"
#include "DBusErrorMatchers.hpp"
#include "RunningService.hpp"

#include "dbus/OcppInterface.hpp"
#include "dbus/RebootInterface.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessardtest;

const std::string ocpp = "com.kovanta.tessard.Ocpp";
const std::string reboot = "com.kovanta.tessard.Reboot";

class ChargingObjectTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(ChargingObjectTest, ChargedEnergyTotalIsInWholeWattHours)
{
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
        service.board().setData(values);
        const auto result = service.call(chargingPath, ocpp, "GetChargedEnergyTotal");
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(result.reply.print(true), "(" + std::to_string(c.wh) + ",)");
    }
}

TEST_F(ChargingObjectTest, IsVehicleConnectedFollowsThePilotState)
{
    RunningService service(bus);
    const auto before = service.call(chargingPath, reboot, "IsVehicleConnected");
    EXPECT_EQ(before.errorMessage, "Invalid data");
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
    for (dbus::Interface* interface : {static_cast<dbus::Interface*>(&ocppInterface),
                                       static_cast<dbus::Interface*>(&rebootInterface)}) {
        SCOPED_TRACE(interface->getName());
        EXPECT_TRUE(throwsDBusError([&] { interface->onMethodCall("", chargingPath, "Unlock", {}); },
                                    Gio::DBus::Error::UNKNOWN_METHOD, "method Unlock unknown"));
        EXPECT_TRUE(throwsDBusError([&] { interface->onGetProperty(out, "", chargingPath, "State"); },
                                    Gio::DBus::Error::UNKNOWN_PROPERTY, "property State unknown"));
    }
    EXPECT_EQ(router.transactionNotices(), 0);
}

}  // namespace
