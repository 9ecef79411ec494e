// The morvend binary between the fakes of tessard and gatewarden when another
// car takes the place of the one that charges: tessard's VehicleSession of
// the connector changes, gatewarden ends the authorisation bound to the
// earlier one, the new driver taps. Whatever the order in which morvend
// hears the two peers, the earlier transaction ends and the new car charges
// only in a transaction of its own, on an authorisation bound to it.
#include "Eventually.hpp"
#include "MorvendProcess.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>
#include <peers/FakeTessard.hpp>
#include <vector>

// Named: the file is compiled in one batch with others of its target.
namespace anothervehiclebus {

using namespace std::chrono_literals;
using testtools::FakeGatewarden;
using testtools::FakeTessard;

constexpr std::uint32_t charging = 3;
constexpr std::uint32_t finishing = 6;
const char* const chargingInterface = "com.kovanta.State2.Charging";
// tessard's VehicleSession of the car that plugs in first (the plug-in the
// connector awaits at the fake's start), and of the car swapped in for it
// between two readings (the next plug-in the board counts).
const std::string earlierCar = FakeTessard::vehicleIdentity(testtools::FakeTessardOptions{}.boot, 0, 1);
const std::string newCar = FakeTessard::vehicleIdentity(testtools::FakeTessardOptions{}.boot, 0, 2);

// One board with one connector awaiting the car `earlierCar`, and morvend.
struct Stack {
    Stack()
    {
        tessard.setCurrentLimit(1, 1, 16000);
        tessard.join();
        gatewarden.setVehicleSession(1, earlierCar);
        morvend.start();
    }

    std::uint32_t morvendU(const char* property)
    {
        return morvend.getU(MorvendProcess::connectorPath(1, 1), chargingInterface, property);
    }
    bool reaches(std::uint32_t status)
    {
        return morvend.waitUntil([&] { return morvend.status(1, 1) == status; }, 10s);
    }
    // The driver taps: gatewarden binds the authorisation to the vehicle it
    // knows at the board.
    bool tap(const char* tag)
    {
        const auto tagArgument = Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(tag));
        return testtools::callMethod(bus.connect(), FakeGatewarden::name, FakeGatewarden::rootPath,
                                     FakeGatewarden::managementInterface, "RemoteAuthorization", tagArgument)
            .ok;
    }

    testtools::PrivateBus bus;
    FakeTessard tessard{bus.address(), {{1}, false}};
    FakeGatewarden gatewarden{bus.address()};
    MorvendProcess morvend{bus};
};

std::int64_t now_s()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(MorvendAnotherVehicle, EndsTheEarlierTransactionInEveryOrderOfItsPeers)
{
    using Step = std::function<void(Stack&)>;
    // What each peer does when it learns of the new car, as tessard and
    // gatewarden do: tessard reports its VehicleSession (and keeps the
    // charger on only for an authorisation bound to it); gatewarden ends the
    // authorisation bound to the earlier car.
    const Step tessardSees = [](Stack& s) { s.tessard.setPlugCycles(1, 1, 2); };
    const Step gatewardenSees = [](Stack& s) { s.gatewarden.setVehicleSession(1, newCar); };
    const Step chargerOff = [](Stack& s) { s.tessard.setChargerState(1, 1, 0); };
    const Step chargerOn = [](Stack& s) { s.tessard.setChargerState(1, 1, 2); };
    const Step tap = [](Stack& s) { ASSERT_TRUE(s.tap("TAG2")); };
    // A tap that gatewarden bound to the new car before it ended the
    // earlier one's authorisation: 1 -> 1 with another binding.
    const Step boundAnew = [](Stack& s) {
        s.gatewarden.setAuthorizedSession(1, newCar);
        s.gatewarden.setAuthorizedTag(1, "TAG2");
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool charges;  // the new car, in a transaction of its own
    } cases[] = {
        {"tessard first, then gatewarden's 0 and a tap",
         {tessardSees, chargerOff, gatewardenSees, tap, chargerOn},
         true},
        {"gatewarden's 0 and a tap first, then tessard",
         {gatewardenSees, chargerOff, tap, tessardSees, chargerOn},
         true},
        {"a tap bound anew without a 0, then tessard", {boundAnew, chargerOff, tessardSees, chargerOn}, true},
        {"tessard, then gatewarden's 0, no tap", {tessardSees, chargerOff, gatewardenSees}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        stack.tessard.setPilotState(1, 1, 1);
        ASSERT_EQ(stack.tessard.vehicleSession(1, 1), earlierCar);
        ASSERT_TRUE(stack.tap("TAG1"));
        stack.tessard.setConnectorProperties(1, 1, {{"PilotState", Glib::Variant<gint32>::create(2)},
                                                    {"ChargerState", Glib::Variant<guint32>::create(2)}});
        ASSERT_TRUE(stack.reaches(charging)) << stack.morvend.output();
        ASSERT_TRUE(stack.morvend.waitUntil([&] { return stack.morvendU("TransactionStatus") == 1; }))
            << stack.morvend.output();
        const std::uint32_t started = stack.morvendU("TransactionStartTime");
        // A transaction that starts later starts in a later second.
        ASSERT_TRUE(testtools::eventually([&] { return now_s() > started; }, 5s));
        SignalRecorder published(stack.bus.connect(), "org.freedesktop.DBus.Properties", "PropertiesChanged");

        for (const Step& step : c.steps)
            step(stack);
        ASSERT_TRUE(stack.reaches(c.charges ? charging : finishing)) << stack.morvend.output();
        const std::vector<guint32> expected = c.charges ? std::vector<guint32>{0, 1} : std::vector<guint32>{0};
        EXPECT_TRUE(published.waitUntil([&](const std::vector<SignalRecorder::Received>& signals) {
            return changedValues<guint32>(signals, MorvendProcess::connectorPath(1, 1), "TransactionStatus") ==
                   expected;
        })) << stack.morvend.output();
        EXPECT_EQ(stack.morvendU("TransactionStatus"), c.charges ? 1u : 0u);
        const std::uint32_t stopped = stack.morvendU("TransactionStopTime");
        EXPECT_GT(stopped, started);
        if (c.charges) {
            EXPECT_GE(stack.morvendU("TransactionStartTime"), stopped) << "the earlier transaction went on";
        }
        EXPECT_EQ(stack.morvend.stop(), 0);
    }
}

}  // namespace anothervehiclebus
