// The machine of the daemon (one that keeps sessions and follows its peers)
// when a peer is not known: tessard's values unknown (left, another owner not
// read yet, a PilotState below 0) derive no state; gatewarden's unknown
// neither authorise nor end anything; and gatewarden's withdrawal of an
// authorisation ends the transaction of that authorisation, whatever comes
// around it.
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

constexpr std::int64_t t0 = DaemonMachine::t0;
const std::uint32_t started = static_cast<std::uint32_t>(t0);
const std::uint32_t swapped = started + 60;

}  // namespace

// A car swapped in while tessard restarted: tessard, back, switches the
// charger off and has gatewarden withdraw the session's authorisation; the
// new driver taps at once. Whatever the order of gatewarden's 0, its next 1
// and tessard's reading, the earlier transaction ends with the withdrawal and
// the new car charges in a transaction of its own.
TEST(FsmWithdrawal, EndsTheTransactionOfTheAuthorisationWhateverComesAround)
{
    const Ev tessardBackOff = Ev().as(1).ps(2).cs(0).cl(16000).vs(DaemonMachine::firstCar).pv();
    const Ev tessardBackCharging = Ev().as(1).ps(2).cs(2).cl(16000).vs(DaemonMachine::firstCar).pv();
    const struct {
        const char* name;
        std::vector<Ev> events;
    } cases[] = {
        {"0 and 1 before tessard is read, which finds the new car charging",
         {Ev().forgetTessard(), Ev().cas(0), Ev().cas(1), tessardBackCharging}},
        {"0 before tessard is read, 1 after", {Ev().forgetTessard(), Ev().cas(0), tessardBackOff, Ev().cas(1), Ev().cs(2)}},
        {"0 and 1 after tessard is read", {Ev().forgetTessard(), tessardBackOff, Ev().cas(0), Ev().cas(1), Ev().cs(2)}},
        {"0 and 1 within one reading of a tessard that stayed", {Ev().cas(0), Ev().cas(1)}},
        {"0 and 1 within one reading, then the charger off and on", {Ev().cas(0), Ev().cas(1), Ev().cs(0), Ev().cs(2)}},
        {"0 while tessard is read, 1 with the car drawing", {Ev().forgetTessard(), Ev().cas(0), tessardBackCharging, Ev().cas(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        DaemonMachine connector;
        connector.charge();
        ASSERT_EQ(connector.status(), id(S::Charging));
        ASSERT_EQ(connector.machine.getTransactionStartTime(), started);
        connector.env.clock.advance(60);
        for (const Ev& event : c.events) {
            if (event.event.ChargingAuthStatus.present && event.event.ChargingAuthStatus.value == 1) {
                EXPECT_EQ(connector.transaction(), 0u) << "a transaction before the tap";
            }
            connector.post(event);
        }
        EXPECT_EQ(connector.status(), id(S::Charging));
        EXPECT_EQ(connector.transaction(), 1u);
        EXPECT_EQ(connector.machine.getTransactionStartTime(), swapped) << "the earlier transaction went on";
        EXPECT_EQ(connector.machine.getTransactionStopTime(), swapped);
        // The end was announced on its own, before the new start.
        EXPECT_EQ(connector.transactions(), (std::vector<std::uint32_t>{1, 0, 1}));
    }
}

// The withdrawal without another authorisation: the car is done (tessard
// switches the charger off), and no state is Charging without a transaction.
TEST(FsmWithdrawal, LeavesNoChargeWithoutATransaction)
{
    const struct {
        const char* name;
        Ev before;  // the state at the withdrawal
        S after;
    } cases[] = {
        {"charging", Ev(), S::Finishing},
        {"suspended by the vehicle", Ev().ps(1).cs(1), S::Finishing},
        {"suspended by the charger", Ev().ps(1).cs(1).cl(0), S::Finishing},
        {"the vehicle left at once", Ev(), S::Available},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonMachine connector;
        connector.charge();
        connector.post(c.before);
        connector.post(c.after == S::Available ? Ev().cas(0).ps(0) : Ev().cas(0));
        EXPECT_EQ(connector.status(), id(c.after));
        EXPECT_EQ(connector.transaction(), 0u);
        connector.env.passSeconds(3);
        ASSERT_FALSE(connector.published().empty());
        EXPECT_EQ(connector.published().back(), id(c.after));
        // tessard switches the charger off, then the vehicle leaves.
        connector.post(Ev().cs(0));
        connector.post(Ev().ps(0));
        EXPECT_EQ(connector.status(), id(S::Available));
        EXPECT_EQ(connector.transaction(), 0u);
    }
}

// gatewarden withdraws the authorisation of a charge while the car still
// draws (tessard, back from a restart, reads it before it switches the
// charger off, or the board carries the switch-off out late), and another
// authorisation may follow: the new driver's tap, or free charging. In every
// order of gatewarden's 0, tessard's reading and the next authorisation, the
// transaction of the withdrawn authorisation ends with the 0, no transaction
// starts for the current that nobody authorised, and the charge of the next
// authorisation has a transaction of its own. The daemon's machine, which
// follows its peers (tessard may not be known at the 0); the state and
// TransactionStatus after each step.
TEST(FsmWithdrawal, AWithdrawnChargeHasNoTransactionUntilAnAuthorisationComes)
{
    struct Step {
        Ev event;
        S state;
        std::uint32_t transaction;
    };
    const Ev plugged = Ev().ps(1);
    const Ev authorised = Ev().cas(1);
    const Ev draws = Ev().ps(2).cs(2);
    // tessard's first reading after it was not known: the car draws.
    const Ev reading = Ev().as(1).ps(2).cs(2).cl(16000).vs(DaemonMachine::firstCar).pv();
    const Ev tessardGone = Ev().forgetTessard();
    const Ev withdrawn = Ev().cas(0);
    const struct {
        const char* name;
        std::vector<Ev> before;  // where the charge stands, from Available
        std::vector<Step> steps;
        std::vector<std::uint32_t> transactions;  // all announced, in order
    } cases[] = {
        {"0, tessard's reading, tessard switches the charger off, the new tag's 1",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {withdrawn, S::Charging, 0},
          {reading, S::Finishing, 0},
          {Ev().cs(0), S::Finishing, 0},
          {authorised, S::Finishing, 0},
          {Ev().cs(2), S::Charging, 1}},
         {1, 0, 1}},
        {"0, tessard's reading, the new tag's 1 while the car draws",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {withdrawn, S::Charging, 0},
          {reading, S::Finishing, 0},
          {authorised, S::Charging, 1}},
         {1, 0, 1}},
        {"tessard's reading, 0, the new tag's 1",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {reading, S::Charging, 1},
          {withdrawn, S::Finishing, 0},
          {authorised, S::Charging, 1}},
         {1, 0, 1}},
        {"0 and tessard's reading of a tessard that stayed, no tap: the car leaves",
         {plugged, authorised, draws},
         {{withdrawn, S::Finishing, 0}, {reading, S::Finishing, 0}, {Ev().ps(0).cs(0), S::Available, 0}},
         {1, 0}},
        {"0, tessard's reading, tessard's reading again: the car waits",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {withdrawn, S::Charging, 0},
          {reading, S::Finishing, 0},
          {reading, S::Finishing, 0}},
         {1, 0}},
        {"paused: 0, tessard's reading finds the car drawing, the new tag's 1",
         {plugged, authorised, draws, Ev().ps(1).cs(1)},
         {{tessardGone, S::SuspendedEV, 1},
          {withdrawn, S::SuspendedEV, 0},
          {reading, S::Finishing, 0},
          {authorised, S::Charging, 1}},
         {1, 0, 1}},
        {"authorised in Preparing: 0, tessard's reading finds the car drawing, the new tag's 1",
         {plugged, authorised},
         {{tessardGone, S::Preparing, 0},
          {withdrawn, S::Preparing, 0},
          {reading, S::Preparing, 0},
          {authorised, S::Charging, 1}},
         {1}},
        {"0, tessard's reading, the car pauses and draws again at a charger still on, then the new tag's 1",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {withdrawn, S::Charging, 0},
          {reading, S::Finishing, 0},
          {Ev().ps(1).cs(1), S::Finishing, 0},
          {draws, S::Finishing, 0},
          {Ev().cs(0), S::Finishing, 0},
          {authorised, S::Finishing, 0},
          {Ev().cs(1), S::Preparing, 0},
          {draws, S::Charging, 1}},
         {1, 0, 1}},
        {"authorised in Preparing: 0, tessard's reading, read again after its next restart, the new tag's 1",
         {plugged, authorised},
         {{tessardGone, S::Preparing, 0},
          {withdrawn, S::Preparing, 0},
          {reading, S::Preparing, 0},
          {tessardGone, S::Preparing, 0},
          {reading, S::Preparing, 0},
          {authorised, S::Charging, 1}},
         {1}},
        {"0, tessard's reading, the new tag's 1 while tessard is not known",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {withdrawn, S::Charging, 0},
          {reading, S::Finishing, 0},
          {tessardGone, S::Finishing, 0},
          {authorised, S::Finishing, 0},
          {reading, S::Charging, 1}},
         {1, 0, 1}},
        {"0, tessard's reading, then free charging (every board authorised)",
         {plugged, authorised, draws},
         {{tessardGone, S::Charging, 1},
          {withdrawn, S::Charging, 0},
          {reading, S::Finishing, 0},
          {Ev().fc(true).cas(1), S::Charging, 1}},
         {1, 0, 1}},
        {"free charging: tessard's first reading finds a car that draws",
         {Ev().fc(true)},
         {{tessardGone, S::Available, 0}, {reading, S::Charging, 1}},
         {1}},
        {"free charging: a car that draws at once",
         {Ev().fc(true)},
         {{draws, S::Charging, 1}},
         {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonMachine connector;
        for (const Ev& event : c.before)
            connector.post(event);
        connector.env.clock.advance(60);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("after step " + std::to_string(i + 1));
            connector.post(c.steps[i].event);
            EXPECT_EQ(connector.status(), id(c.steps[i].state));
            EXPECT_EQ(connector.transaction(), c.steps[i].transaction);
        }
        EXPECT_EQ(connector.transactions(), c.transactions);
        if (connector.transaction() == 1) {
            EXPECT_EQ(connector.machine.getTransactionStartTime(), DaemonMachine::t0 + 60);
        }
    }
}

// tessard's values not known (it left, another owner is not read yet, or it
// reports no reading of the board: PilotState below 0): no state is derived
// from them, nothing is published, no transaction ends; an expiry or a fault
// met meanwhile acts once tessard is read again, on what it reports then.
TEST(FsmUnknownPeer, WithoutTessardsValuesTheMachineStaysWhereItIs)
{
    const struct {
        const char* name;
        Ev unknown;  // how tessard's values become unknown
    } cases[] = {
        {"tessard left", Ev().forgetTessard()},
        {"tessard has no reading of the board", Ev().pilotFromTessard(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonMachine connector;
        connector.charge();
        connector.env.passSeconds(3);
        const auto before = connector.published();
        connector.post(c.unknown);
        // What would have moved it: the vehicle gone, a fault, inoperative.
        connector.post(Ev().lbe(true));
        connector.post(Ev().cas(1).fc(false));
        connector.env.passSeconds(30);
        EXPECT_EQ(connector.status(), id(S::Charging));
        EXPECT_EQ(connector.transaction(), 1u);
        EXPECT_EQ(connector.published(), before);
        // Read again: the fault reported meanwhile acts now.
        connector.post(Ev().as(1).ps(2).cs(2).cl(16000).vs(DaemonMachine::firstCar).pv());
        EXPECT_EQ(connector.status(), id(S::Faulted));
        connector.post(Ev().lbe(false).ps(0).cs(0));
        EXPECT_EQ(connector.status(), id(S::Available));
        EXPECT_EQ(connector.transaction(), 0u);
    }
}

// Preparing's time to authorise runs out while tessard is not known: the
// expiry acts when tessard is read again, on what it reports then.
TEST(FsmUnknownPeer, AnExpiryWithoutTessardActsOnItsNextReading)
{
    for (const bool vehicleLeft : {false, true}) {
        SCOPED_TRACE(vehicleLeft ? "the vehicle left meanwhile" : "the vehicle still waits");
        DaemonMachine connector;
        connector.post(Ev().ps(1));
        ASSERT_EQ(connector.status(), id(S::Preparing));
        connector.post(Ev().forgetTessard());
        connector.env.passSeconds(300);
        EXPECT_EQ(connector.status(), id(S::Preparing));
        connector.post(Ev().as(1).ps(vehicleLeft ? 0 : 1).cs(0).cl(16000).vs(DaemonMachine::firstCar).pv());
        EXPECT_EQ(connector.status(), id(vehicleLeft ? S::Available : S::Finishing));
    }
}

// gatewarden's values not known (it left, or its next owner is not read
// yet): nothing is authorised on what it said before, and nothing ends on
// the lack of it; what it reports when it is read again decides.
TEST(FsmUnknownPeer, WithoutGatewardensValuesNothingIsAuthorisedNorEnded)
{
    {
        SCOPED_TRACE("a transaction that starts with the authorisation (TxStartPoint 2)");
        DaemonMachine connector({2});
        connector.post(Ev().cas(1));
        connector.post(Ev().forgetGatewarden());
        connector.post(Ev().ps(1));  // plugged in while gatewarden is away
        EXPECT_EQ(connector.status(), id(S::Preparing));
        EXPECT_EQ(connector.transaction(), 0u) << "started on the departed gatewarden's authorisation";
        connector.post(Ev().cas(1).fc(false));
        EXPECT_EQ(connector.transaction(), 0u);
        connector.post(Ev().ps(2).cs(2));
        EXPECT_EQ(connector.transaction(), 1u);
    }
    const struct {
        const char* name;
        Ev back;
        S after;
        std::uint32_t transaction;
    } cases[] = {
        {"back with the authorisation", Ev().cas(1).fc(false), S::SuspendedEV, 1},
        {"back with the authorisation, FreeCharging not read", Ev().cas(1), S::SuspendedEV, 1},
        {"back without it", Ev().cas(0).fc(false), S::Finishing, 0},
        {"back without it, FreeCharging not read yet", Ev().cas(0), S::SuspendedEV, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonMachine connector;
        connector.charge();
        connector.post(Ev().forgetGatewarden());
        // The car pauses while gatewarden is away: the exit of Charging
        // does not end the transaction on an authorisation not known.
        connector.post(Ev().ps(1).cs(1));
        ASSERT_EQ(connector.status(), id(S::SuspendedEV));
        ASSERT_EQ(connector.transaction(), 1u);
        connector.post(c.back);
        EXPECT_EQ(connector.status(), id(c.after));
        EXPECT_EQ(connector.transaction(), c.transaction);
    }
}
