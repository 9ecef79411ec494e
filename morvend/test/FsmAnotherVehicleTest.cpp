// The machine of the daemon when the vehicle at the connector is another one
// than the one whose transaction runs: tessard reports another
// VehicleSession while a vehicle is connected, or gatewarden's 1 belongs to
// another vehicle. The earlier transaction ends at once, whatever the order
// in which the two peers tell; the vehicle there now never charges in it,
// and has a transaction of its own only on an authorisation that counts for
// it (or free charging).
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Named: the file is compiled in one batch with others of its target.
namespace anothervehicle {

constexpr std::int64_t t0 = DaemonMachine::t0;
const std::uint32_t swapped = static_cast<std::uint32_t>(t0) + 60;
const char* const earlierCar = DaemonMachine::firstCar;
const char* const newCar = "car-2";

struct Step {
    Ev event;
    S state;
    std::uint32_t transaction;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Whether the vehicle there now charges, in a transaction of its own,
    // after the steps.
    bool newTransaction;
    // TxStopPoint, when not the default: with none, only the vehicle's
    // identity ends a transaction.
    std::vector<guint32> txStop = {1, 2};
    bool freeCharging = false;
};

// Charges `earlierCar` on an authorisation bound to it (or on free
// charging) from t0, then runs the steps a minute later.
void expectSwap(const Case& c)
{
    SCOPED_TRACE(c.name);
    DaemonMachine connector;
    connector.env.configuration.setConfiguration(
        {{"TxStopPoint", Glib::Variant<std::vector<guint32>>::create(c.txStop)}});
    connector.post(Ev().ps(1));
    if (c.freeCharging)
        connector.post(Ev().fc(true).cas(1));
    else
        connector.post(Ev().authSession(earlierCar).cas(1));
    connector.post(Ev().ps(2).cs(2));
    ASSERT_EQ(connector.status(), id(S::Charging));
    ASSERT_EQ(connector.transaction(), 1u);
    connector.env.clock.advance(60);
    bool earlierEnded = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("after step " + std::to_string(i + 1) + ": " + c.steps[i].event.event.toString());
        connector.post(c.steps[i].event);
        EXPECT_EQ(connector.status(), id(c.steps[i].state));
        EXPECT_EQ(connector.transaction(), c.steps[i].transaction);
        earlierEnded = earlierEnded || connector.transaction() == 0;
        if (earlierEnded && connector.transaction() == 1) {
            EXPECT_EQ(connector.machine.getTransactionStartTime(), swapped) << "the earlier transaction went on";
        }
    }
    // The earlier transaction ended when the other vehicle was told, and
    // that end was announced on its own, before a new start.
    EXPECT_EQ(connector.machine.getTransactionStopTime(), swapped);
    const std::vector<std::uint32_t> announced =
        c.newTransaction ? std::vector<std::uint32_t>{1, 0, 1} : std::vector<std::uint32_t>{1, 0};
    EXPECT_EQ(connector.transactions(), announced);
}

// tessard and gatewarden tell of the other vehicle in every order: tessard's
// VehicleSession before or after gatewarden's 0, gatewarden's 1 for the new
// vehicle before tessard's VehicleSession (a tap that came before the earlier
// authorisation ended: 1 -> 1 with another binding), tessard not known in
// between. tessard switches the charger off as long as the authorisation is
// the earlier vehicle's, on for the new vehicle's.
TEST(FsmAnotherVehicle, EndsTheEarlierTransactionWhicheverPeerTellsFirst)
{
    const Ev tessardGone = Ev().forgetTessard();
    const auto reading = [](const char* vehicle) { return Ev().as(1).ps(2).cs(2).cl(16000).vs(vehicle).pv(); };
    const Ev newVehicle = Ev().vs(newCar);
    const Ev chargerOff = Ev().cs(0);
    const Ev chargerOn = Ev().cs(2);
    const Ev ended = Ev().cas(0);
    const Ev boundToNewCar = Ev().authSession(newCar);
    const Ev authorised = Ev().cas(1);
    const Case cases[] = {
        {"tessard's vehicle before gatewarden's 0, then a tap for it",
         {{newVehicle, S::Finishing, 0},
          {chargerOff, S::Finishing, 0},
          {ended, S::Finishing, 0},
          {boundToNewCar, S::Finishing, 0},
          {authorised, S::Finishing, 0},
          {chargerOn, S::Charging, 1}},
         true},
        {"tessard's vehicle after gatewarden's 0, then a tap for it",
         {{ended, S::Finishing, 0},
          {newVehicle, S::Finishing, 0},
          {chargerOff, S::Finishing, 0},
          {boundToNewCar, S::Finishing, 0},
          {authorised, S::Finishing, 0},
          {chargerOn, S::Charging, 1}},
         true},
        {"gatewarden's 0 ends nothing by the stop conditions: tessard's vehicle does",
         {{ended, S::Finishing, 1}, {newVehicle, S::Finishing, 0}, {chargerOff, S::Finishing, 0}},
         false,
         {}},
        {"gatewarden's 0 and 1 for the new vehicle before tessard's",
         {{ended, S::Finishing, 0},
          {boundToNewCar, S::Finishing, 0},
          {authorised, S::Finishing, 0},
          {newVehicle, S::Charging, 1}},
         true},
        {"gatewarden's 1 bound anew without a 0, before tessard's",
         {{boundToNewCar, S::Finishing, 0}, {authorised, S::Finishing, 0}, {newVehicle, S::Charging, 1}},
         true},
        {"gatewarden's 1 bound anew ends it even where the stop conditions would not",
         {{boundToNewCar, S::Finishing, 0}, {newVehicle, S::Charging, 1}},
         true,
         {}},
        {"tessard's vehicle, then gatewarden's 1 bound anew without a 0",
         {{newVehicle, S::Finishing, 0},
          {chargerOff, S::Finishing, 0},
          {boundToNewCar, S::Finishing, 0},
          {chargerOn, S::Charging, 1}},
         true},
        {"tessard not known, then back with another vehicle",
         {{tessardGone, S::Charging, 1},
          {reading(newCar), S::Finishing, 0},
          {chargerOff, S::Finishing, 0},
          {boundToNewCar, S::Finishing, 0},
          {chargerOn, S::Charging, 1}},
         true},
        {"tessard not known, gatewarden's 1 for the new vehicle, then tessard back",
         {{tessardGone, S::Charging, 1}, {boundToNewCar, S::Charging, 0}, {reading(newCar), S::Charging, 1}},
         true},
        {"tessard not known, gatewarden's 0, then tessard back with another vehicle: it waits",
         {{tessardGone, S::Charging, 1},
          {ended, S::Charging, 0},
          {reading(newCar), S::Finishing, 0},
          {chargerOff, S::Finishing, 0}},
         false},
        {"free charging: the new vehicle charges at once in a transaction of its own",
         {{newVehicle, S::Charging, 1}},
         true,
         {1, 2},
         true},
        {"free charging, tessard not known in between",
         {{tessardGone, S::Charging, 1}, {reading(newCar), S::Charging, 1}},
         true,
         {1, 2},
         true},
    };
    for (const Case& c : cases)
        expectSwap(c);
}

// What is no other vehicle ends nothing by itself: tessard back with the same
// one, an authorisation given again for it, one for no vehicle in
// particular. A vehicle that leaves ends its transaction as before, whatever
// the VehicleSession of the empty connector.
TEST(FsmAnotherVehicle, EndsNothingForTheSameVehicle)
{
    const struct {
        const char* name;
        std::vector<Ev> events;
        S state;
        std::uint32_t transaction;
    } cases[] = {
        {"tessard back with the same vehicle",
         {Ev().forgetTessard(), Ev().as(1).ps(2).cs(2).cl(16000).vs(earlierCar).pv()},
         S::Charging,
         1},
        {"gatewarden's 1 for the same vehicle again", {Ev().authSession(earlierCar).cas(1)}, S::Charging, 1},
        {"gatewarden's 1 for no vehicle in particular", {Ev().authSession("").cas(1)}, S::Charging, 1},
        {"gatewarden not known", {Ev().forgetGatewarden()}, S::Charging, 1},
        {"the vehicle leaves", {Ev().ps(0).cs(0).vs(newCar)}, S::Available, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        DaemonMachine connector;
        connector.post(Ev().ps(1));
        connector.post(Ev().authSession(earlierCar).cas(1));
        connector.post(Ev().ps(2).cs(2));
        for (const Ev& event : c.events)
            connector.post(event);
        EXPECT_EQ(connector.status(), id(c.state));
        EXPECT_EQ(connector.transaction(), c.transaction);
        EXPECT_EQ(connector.machine.getTransactionStartTime(), static_cast<std::uint32_t>(t0));
        EXPECT_EQ(log.countContaining("another vehicle"), 0u);
    }
}

// gatewarden's 1 for another vehicle than the one at the connector is no
// authorisation of it: no transaction starts on it (TxStartPoint 2), the
// time to authorise runs, and one for the vehicle there starts it.
TEST(FsmAnotherVehicle, AnAuthorisationOfAnotherVehicleStartsNothing)
{
    DaemonMachine connector({2});
    connector.post(Ev().ps(1));
    connector.post(Ev().authSession("car-0").cas(1));
    EXPECT_EQ(connector.status(), id(S::Preparing));
    EXPECT_EQ(connector.transaction(), 0u);
    connector.env.passSeconds(300);
    EXPECT_EQ(connector.status(), id(S::Finishing)) << "the time to authorise did not run";
    connector.post(Ev().authSession(earlierCar));
    EXPECT_EQ(connector.transaction(), 0u);
    connector.post(Ev().cs(1));
    EXPECT_EQ(connector.status(), id(S::Preparing));
    EXPECT_EQ(connector.transaction(), 1u);
}

}  // namespace anothervehicle
