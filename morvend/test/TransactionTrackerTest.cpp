/*
 * Checks when a connector's transaction starts and stops while events lead its state machine
 * through a charging session, under configurable lists of start and stop codes. The main test runs
 * a table: each case gets a new environment, posts its steps with the clock moved on before each
 * one, and compares the final state, the transaction's status and times, and the changes announced
 * on the way. The second test replaces the start list while a machine is already in use.
 */
#include "MachineFixture.hpp"
#include "fsm/FsmMap.hpp"

#include <gtest/gtest.h>

using framework::ConnectorId;
using morvend::fsm::FsmMap;
using Changed = std::map<std::string, std::uint32_t>;
using Codes = std::vector<guint32>;

namespace {

// Fits into 32 bits, so `low` equals it and expected times can be written as low + step number.
// Only the last case of the table moves the clock beyond 32 bits.
constexpr std::int64_t t0 = 1700000000;

// One event after the clock has moved on by `after_s`.
struct Step {
    Ev event;
    // With the default, step n happens at t0 + n. A longer gap shifts what follows: steps of 1, 1
    // and 7 seconds put the third event at t0 + 9.
    std::int64_t after_s = 1;
};

struct Case {
    const char* name;
    // The values set as TxStartPoint and TxStopPoint. An empty stop list is a valid setting and
    // means that nothing stops the transaction.
    Codes start, stop;
    std::vector<Step> steps;
    S state;                             // after the last step
    // 1 while a transaction runs, otherwise 0. It is separate from the state: with an empty stop
    // list it is still 1 when the connector is Available again.
    std::uint32_t status;                // TransactionStatus
    // 0 until the first start or stop. A restart keeps the earlier stop time, so a running
    // transaction may have a stop time before its start time, such as low + 6 and low + 8.
    std::uint32_t startTime, stopTime;   // as read, low 32 bits
    // One map for each signal, in the order sent; empty when no transaction change may be
    // announced.
    std::vector<Changed> announced;      // transaction entries of the PropertiesChanged
};

// As the cases show, start code 5 waits for charging, 1 for the vehicle and 2 for the
// authorisation; stop code 1 acts when the vehicle leaves and 2 when the authorisation is gone.
const Codes defaultStart{5}, defaultStop{1, 2};
const std::uint32_t low = static_cast<std::uint32_t>(t0);

// A charging session with authorisation: Available, Preparing, Charging,
// Finishing, Available; the clock reads t0 + step number.
const std::vector<Step> session = {
    {Ev().as(1)},                // 1 Available
    {Ev().ps(1).cs(0)},          // 2 Preparing
    {Ev().cas(1)},               // 3 authorised, Preparing
    {Ev().ps(2).cs(2)},          // 4 Charging
    {Ev().cs(0)},                // 5 Finishing
    {Ev().ps(0)},                // 6 Available
};

}  // namespace

// Conditions take effect when the state switches, not when an input changes. In the case
// authorised again in Finishing, the authorisation is withdrawn at step 5 but the state stays
// Charging, so the stop time is low + 6, when Finishing is reached. An input never received fails
// the start conditions, yet a missing authorisation does count as gone for stop code 2.
TEST(TransactionTracker, StartsAndStopsAtTheConfiguredPoints)
{
    const Case cases[] = {
        {"defaults: charging starts, the vehicle leaving stops", defaultStart, defaultStop, session, S::Available,
         0, low + 4, low + 6,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 4}},
          {{"TransactionStatus", 0}, {"TransactionStopTime", low + 6}}}},
        {"defaults: suspended starts nothing, charging later does", defaultStart, defaultStop,
         {{Ev().as(1)}, {Ev().ps(1).cas(1)}, {Ev().cs(1).cl(1)}, {Ev().ps(2).cs(2)}}, S::Charging, 1, low + 4, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 4}}}},
        // A car that draws at the first reading after it came, or after the
        // charger went on again: the reading skipped Preparing, and leads
        // through it to Charging.
        {"defaults: authorised before the car came, which draws at once", defaultStart, defaultStop,
         {{Ev().as(1)}, {Ev().cas(1)}, {Ev().ps(2).cs(2)}}, S::Charging, 1, low + 3, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 3}}}},
        {"started by the authorisation: the car draws at once", {2}, defaultStop,
         {{Ev().as(1)}, {Ev().cas(1)}, {Ev().ps(2).cs(2)}}, S::Charging, 1, low + 3, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 3}}}},
        {"started by the vehicle: the car draws at once", {1}, defaultStop,
         {{Ev().as(1)}, {Ev().cas(1)}, {Ev().ps(2).cs(2)}}, S::Charging, 1, low + 3, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 3}}}},
        {"defaults: operative again with an authorised car that draws", defaultStart, defaultStop,
         {{Ev().as(0)}, {Ev().cas(1)}, {Ev().as(1).ps(2).cs(2)}}, S::Charging, 1, low + 3, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 3}}}},
        {"defaults: authorised again in Finishing, the car draws at once", defaultStart, defaultStop,
         {{Ev().as(1)},
          {Ev().ps(1).cs(0)},
          {Ev().cas(1)},
          {Ev().ps(2).cs(2)},  // 4 Charging
          {Ev().cas(0)},       // 5 withdrawn: Charging until the charger is off
          {Ev().cs(0)},        // 6 Finishing: stopped
          {Ev().cas(1)},       // 7 authorised again
          {Ev().cs(2)}},       // 8 the charger went on, the car draws
         S::Charging, 1, low + 8, low + 6,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 4}},
          {{"TransactionStatus", 0}, {"TransactionStopTime", low + 6}},
          {{"TransactionStatus", 1}, {"TransactionStartTime", low + 8}}}},
        {"a stop and a restart in one cycle announce the new start only", {1}, {2},
         {{Ev().as(1)}, {Ev().ps(1)}, {Ev().cs(1).cl(1), 7}}, S::SuspendedEV, 1, low + 9, low + 9,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 2}},
          {{"TransactionStatus", 1}, {"TransactionStartTime", low + 9}}}},
        {"inputs never received make every condition false", {1, 2, 5}, {},
         {{Ev().as(1)}, {Ev().as(0)}, {Ev().as(1)}}, S::Available, 0, 0, 0, {}},
        {"an authorisation never received stops at the first exit", {1}, {2},
         {{Ev().as(1)}, {Ev().ps(1)}, {Ev().ps(0)}}, S::Available, 0, low + 2, low + 3,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 2}},
          {{"TransactionStatus", 0}, {"TransactionStopTime", low + 3}}}},
        {"codes without condition never start", {3, 4}, defaultStop, session, S::Available, 0, 0, 0, {}},
        {"codes without condition never stop", defaultStart, {0, 3, 4, 6}, session, S::Available, 1, low + 4, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 4}}}},
        {"an empty stop list never stops", defaultStart, {}, session, S::Available, 1, low + 4, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 4}}}},
        {"a return from Faulted does not restart", defaultStart, defaultStop,
         {{Ev().as(1)}, {Ev().ps(1).cas(1)}, {Ev().ps(2).cs(2)}, {Ev().lbe(true)}, {Ev().lbe(false)}},
         S::Charging, 1, low + 3, 0, {{{"TransactionStatus", 1}, {"TransactionStartTime", low + 3}}}},
        {"times are the low 32 bits of the seconds", defaultStart, defaultStop,
         {{Ev().as(1).fc(true).cas(1), (std::int64_t(1) << 32) + 5 - t0}, {Ev().ps(2).cs(2), 1}}, S::Charging, 1, 6,
         0, {{{"TransactionStatus", 1}, {"TransactionStartTime", 6}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that no clock value, configuration or announcement carries over
        // from the one before.
        MachineEnvironment env;
        env.clock.set(t0);
        env.configuration.setConfiguration({{"TxStartPoint", Glib::Variant<Codes>::create(c.start)},
                                            {"TxStopPoint", Glib::Variant<Codes>::create(c.stop)}});
        FsmMap machines(env.context);
        auto machine = machines.get(framework::ConnectorId(1, 1));
        for (const auto& step : c.steps) {
            // Moved before the event is posted, because the event's own time is what a start or
            // stop records. In the last case the first step brings the clock to 2^32 + 5 and the
            // second to 2^32 + 6, which is read as 6.
            env.clock.advance(step.after_s);
            machine.postEvent(step.event);
        }
        EXPECT_EQ(machine.getStatus(), id(c.state));
        EXPECT_EQ(machine.getTransactionStatus(), c.status);
        EXPECT_EQ(machine.getTransactionStartTime(), c.startTime);
        EXPECT_EQ(machine.getTransactionStopTime(), c.stopTime);

        std::vector<Changed> announced;
        // The session status shares these signals but is not under test. It is removed from a
        // copy, and a signal that held nothing else is skipped, so that `announced` lists
        // transaction changes alone.
        for (const auto& e : env.emitter.others()) {
            Changed transaction = e.changed;
            transaction.erase("ChargingSessionStatus");
            if (!transaction.empty())
                announced.push_back(transaction);
        }
        // Compares number, order and content: a stop and restart within one event must give a
        // single map with the new start and no TransactionStopTime.
        EXPECT_EQ(announced, c.announced);
    }
}

// The start list is not fixed when the machines are built: one set later applies from the next
// switch of state.
TEST(TransactionTracker, ReadsTheCodeListsAtEverySwitch)
{
    MachineEnvironment env;
    FsmMap machines(env.context);
    auto machine = machines.get(framework::ConnectorId(1, 1));
    machine.postEvent(Ev().as(1));
    machine.postEvent(Ev().ps(1));  // Preparing: {5} does not hold
    EXPECT_EQ(machine.getTransactionStatus(), 0u);
    // The vehicle is already connected here, so the new list {1} would hold at once; the test
    // posts another event because the list is read at a switch.
    env.configuration.setConfiguration({{"TxStartPoint", Glib::Variant<Codes>::create({1})}});
    machine.postEvent(Ev().cs(1).cl(1));  // SuspendedEV: vehicle connected
    // Start code 5 would not hold in SuspendedEV, so a status of 1 shows that the new list was
    // used.
    EXPECT_EQ(machine.getTransactionStatus(), 1u);
}
