/*
 * These tests pin down how an Event carries a connector's inputs and what the state machines make
 * of them. An event may hold just some inputs; merging it with the last known values fills the
 * gaps, and questions such as whether the connector is authorised are answered from the result.
 * The Event tests check printing, merging and those answers on bare events. The later ones post
 * events to an Fsm and read back its last inputs, then look up machines in an FsmMap built from
 * the topology of a MachineEnvironment.
 */
#include "MachineFixture.hpp"
#include "fsm/Fsm.hpp"
#include "fsm/FsmMap.hpp"

#include <gtest/gtest.h>
#include <optional>

using framework::ConnectorId;
using morvend::fsm::Event;
using morvend::fsm::Fsm;
using morvend::fsm::FsmMap;

TEST(Event, PrintsThePresentInputsInFieldOrder)
{
    // The setters are called in an order unlike the printed one, so the text shows that the order
    // of setting has no influence. Zero, false and an empty session are printed as values, whereas
    // an input never set is left out.
    struct Case {
        Ev event;
        const char* text;
    } cases[] = {
        {Ev(), "{ }"},
        {Ev().ps(-1).as(1), "{ 'AvailabilityState': 1 'PilotState': -1 }"},
        {Ev().tae().lbe(true).ps(2).fc(false).cl(0xFFFFFFFFu).cas(1).cs(2).as(0),
         "{ 'AvailabilityState': 0 'ChargerState': 2 'ChargingAuthStatus': 1 'CurrentLimit': 4294967295 "
         "'FreeCharging': 0 'PilotState': 2 'LockedByError': 1 'TimeToAuthorizeExpired': 1 }"},
        {Ev().pv().as(1), "{ 'AvailabilityState': 1 'PresentValues': 1 }"},
        {Ev().authSession("").vs("a1").cas(1),
         "{ 'ChargingAuthStatus': 1 'VehicleSession': 'a1' 'AuthorizedSession': '' }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.event.event.toString(), c.text);
    }
}

TEST(Event, MergesOnlyTheInputsItLacks)
{
    // PilotState is set on both sides and keeps its own 2, not the last 1. AvailabilityState and
    // LockedByError are missing here and come from the last event. The connector stays 1, 2, and
    // the two one-off flags, TimeToAuthorizeExpired and PresentValues, are not carried over.
    Event mine = Ev().at(1, 2).ps(2);
    Event last = Ev().at(2, 1).ps(1).as(1).lbe(true).tae().pv();
    mine.merge(last);
    EXPECT_EQ(mine.toString(), "{ 'AvailabilityState': 1 'PilotState': 2 'LockedByError': 1 }");
    EXPECT_EQ(mine.connector, framework::ConnectorId(1, 2));
    EXPECT_FALSE(mine.TimeToAuthorizeExpired);
    EXPECT_FALSE(mine.PresentValues);

    EXPECT_FALSE(Event().hasAnyValue());
    EXPECT_TRUE(Ev().tae().event.hasAnyValue());
    // An input set to false still counts as a value; presence matters here, not truth.
    EXPECT_TRUE(Ev().fc(false).event.hasAnyValue());
}

// An input made unknown (its peer left, tessard's PilotState below 0) takes
// no last value: it is absent after the merge.
TEST(Event, AForgottenInputTakesNoLastValue)
{
    const Event last = Ev().as(1).cs(2).ps(2).cl(16000).vs("a1").cas(1).authSession("a1").fc(false).lbe(false);
    // Without this precondition the negative checks below would prove nothing, since the last
    // values themselves might not count as known.
    ASSERT_TRUE(last.knowsTessard());
    Event tessardGone = Ev().forgetTessard();
    tessardGone.merge(last);
    EXPECT_EQ(tessardGone.toString(), "{ 'AvailabilityState': unknown 'ChargerState': unknown 'ChargingAuthStatus': 1 "
                                      "'CurrentLimit': unknown 'FreeCharging': 0 'PilotState': unknown "
                                      "'LockedByError': 0 'VehicleSession': unknown 'AuthorizedSession': 'a1' }");
    EXPECT_FALSE(tessardGone.knowsTessard());
    EXPECT_TRUE(tessardGone.hasAnyValue());
    Event gatewardenGone = Ev().forgetGatewarden();
    gatewardenGone.merge(last);
    EXPECT_TRUE(gatewardenGone.knowsTessard());
    EXPECT_FALSE(gatewardenGone.knowsAuthorisation());
    EXPECT_FALSE(gatewardenGone.AuthorizedSession.present);
    // tessard's "no reading of the board": PilotState below 0, or
    // VehicleSession "".
    for (const Ev& unreadInput : {Ev().pilotFromTessard(-1), Ev().vs("")}) {
        // The merge changes the event, so it runs on a copy of the const loop variable.
        Event unread = unreadInput;
        unread.merge(last);
        EXPECT_FALSE(unread.knowsTessard()) << unread.toString();
    }
}

// What gatewarden reported of the authorisation: one value suffices for a
// yes; a no needs both.
TEST(Event, TellsTheAuthorisationFromWhatWasRead)
{
    // An empty optional means undecided, which differs from a no. With a 1 bound to a0 while a1 is
    // there, the 1 counts as a no: FreeCharging 0 then gives false, but FreeCharging not read
    // leaves the answer open.
    const struct {
        const char* name;
        Ev inputs;
        std::optional<bool> authorised;
    } cases[] = {
        {"nothing", Ev(), std::nullopt},
        {"authorised", Ev().cas(1), true},
        {"free charging", Ev().fc(true), true},
        {"authorised, no free charging", Ev().cas(1).fc(false), true},
        {"not authorised, FreeCharging not read", Ev().cas(0), std::nullopt},
        {"no free charging, ChargingAuthStatus not read", Ev().fc(false), std::nullopt},
        {"neither", Ev().cas(0).fc(false), false},
        // An authorisation belongs to the vehicle tessard reported when it
        // was given: for another one it is none.
        {"for the vehicle there", Ev().cas(1).fc(false).authSession("a1").vs("a1"), true},
        {"for no vehicle in particular", Ev().cas(1).fc(false).authSession("").vs("a1"), true},
        {"for another vehicle", Ev().cas(1).fc(false).authSession("a0").vs("a1"), false},
        {"for another vehicle, FreeCharging not read", Ev().cas(1).authSession("a0").vs("a1"), std::nullopt},
        {"for another vehicle, with free charging", Ev().cas(1).fc(true).authSession("a0").vs("a1"), true},
        {"for a vehicle while tessard's is not known", Ev().cas(1).fc(false).authSession("a0"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.inputs.event.authorised(), c.authorised);
    }
}

TEST(Event, OnlyLockedByErrorSeesTheLastValuesOfTheOtherInputs)
{
    MachineEnvironment env;
    Fsm fsm(env.context);
    fsm.handleEvent(Ev().as(1).cs(1).ps(1).cl(6000).cas(1).fc(false));
    // This event carries LockedByError alone, so the other six values expected below can only stem
    // from the event before it.
    fsm.handleEvent(Ev().lbe(true));
    EXPECT_EQ(fsm.lastInputs().toString(),
              "{ 'AvailabilityState': 1 'ChargerState': 1 'ChargingAuthStatus': 1 'CurrentLimit': 6000 "
              "'FreeCharging': 0 'PilotState': 1 'LockedByError': 1 }");
    EXPECT_EQ(fsm.currentState().getId(), id(S::Faulted));
}

TEST(Event, TimeToAuthorizeExpiredHoldsForExactlyOneCycle)
{
    MachineEnvironment env;
    Fsm fsm(env.context);
    fsm.handleEvent(Ev().tae());
    EXPECT_TRUE(fsm.lastInputs().TimeToAuthorizeExpired);
    // The second event lacks the flag, and the machine must not fill it in from the first;
    // otherwise one expiry would count again in later cycles.
    fsm.handleEvent(Ev().as(1));
    EXPECT_FALSE(fsm.lastInputs().TimeToAuthorizeExpired);
}

TEST(FsmMap, RejectsAnEventForAConnectorWithoutMachine)
{
    MachineEnvironment env;  // one board with one connector
    FsmMap machines(env.context);
    EXPECT_EQ(machines.size(), 1u);
    try {
        machines.get(framework::ConnectorId(2, 1)).postEvent(Ev().at(2, 1).as(1));
        // Reached only if nothing was thrown. It records the failure without leaving the test, so
        // the checks below still run.
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    auto machine = machines.get(framework::ConnectorId(1, 1));
    EXPECT_EQ(machine.getStatus(), 0u);
    // The machine is found under 1, 1 but has handled no event yet, and until then it reports
    // connector 0, 0.
    EXPECT_EQ(machine.getConnectorId(), framework::ConnectorId(0, 0));
    EXPECT_TRUE(env.emitter.all().empty());
}

TEST(FsmMap, HoldsOneFreshMachinePerConnectorOfTheTopology)
{
    // Two boards with two connectors each give the four machines expected below.
    MachineEnvironment env({{1, {1, 2}}, {2, {1, 2}}});
    FsmMap machines(env.context);
    EXPECT_EQ(machines.size(), 4u);
    // Board 1 exists but has no connector 3, so the lookup must match the pair, not just the
    // board.
    EXPECT_THROW(machines.get(framework::ConnectorId(1, 3)), std::out_of_range);
    auto machine = machines.get(framework::ConnectorId(2, 2));
    EXPECT_EQ(machine.getStatus(), 0u);
    EXPECT_EQ(machine.getChargingSessionStatus(), 0u);
    EXPECT_EQ(machine.getTransactionStatus(), 0u);
    EXPECT_EQ(machine.getTransactionStartTime(), 0u);
    EXPECT_EQ(machine.getTransactionStopTime(), 0u);
}
