/*
 * Drives single state machines through their transition rules, then through their log lines and
 * the time Preparing grants for an authorisation. An event goes in through handleEvent, is merged
 * with the inputs received before it, and the current state picks the next one from that merge.
 * The table test puts a machine straight into its starting state with switchState, while most of
 * the others walk there by events, so that timers and earlier inputs are as in a real run. Time
 * moves when a test passes ticks on its environment, 100 to the second, so a 300 s timeout needs
 * 30000 ticks and no real waiting.
 */
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "fsm/Fsm.hpp"
#include "fsm/Ocpp16States.hpp"

#include <gtest/gtest.h>
#include <optional>

using morvend::fsm::Fsm;
using morvend::fsm::ocpp16::makeState;

namespace {

// Puts a new machine into `status` (Faulted by way of Charging, so that it
// has a state to return to).
void enter(Fsm& fsm, S status)
{
    if (status == S::Faulted)
        fsm.switchState(makeState(S::Charging));
    // A new machine already stands in Initial, so that status needs no switch. For Faulted this is
    // the second switch, made from Charging.
    if (status != S::Initial)
        fsm.switchState(makeState(status));
}

// Gives each test a machine of its own in Initial, together with the environment whose ticks drive
// that machine's timers. Tests that loop over cases build a local pair instead, so that one case
// leaves no inputs, timers or elapsed time to the next.
class FsmRules : public ::testing::Test {
protected:
    // Handles the event on the calling thread, so the state can be checked as soon as this
    // returns.
    void post(const morvend::fsm::Event& event) { fsm.handleEvent(event); }
    std::uint32_t status() { return fsm.currentState().getId(); }

    // Declared before fsm because members are constructed in this order and fsm takes its context
    // from env; the reverse order of destruction also lets env outlive the machine.
    MachineEnvironment env;
    Fsm fsm{env.context};
};

}  // namespace

// Every rule of every state: (state, merged inputs) -> next state, and where
// a case names it, the state after the same inputs once more.
TEST_F(FsmRules, ChooseTheNextStateFromTheMergedInputs)
{
    struct Case {
        const char* rule;
        S from;
        Ev inputs;
        S next;
        // Left empty by most rows, which then send their inputs once. A row fills it where the
        // first switch leaves inputs that the new state acts on in its turn.
        std::optional<S> thenNext = std::nullopt;
    };
    // Rows of one state also fix which rule wins when several match. In Preparing, pilot 2 and
    // charger 2 with an expiry give Charging, and pilot 0 and charger 0 with an expiry give
    // Available, but pilot 1 and charger 1 with an expiry give Finishing, where a limit of 1 and
    // no expiry would give SuspendedEV. Inputs a row leaves out count too: from Available, plugged
    // in with free charging and no limit given ends in SuspendedEVSE, just as a limit of 0 does.
    // Changing the order of the rules in a state shows up here.
    const Case cases[] = {
        {"initial: operative", S::Initial, Ev().as(1), S::Available},
        {"initial: inoperative", S::Initial, Ev().as(0), S::Unavailable},
        {"initial: absent availability reads 0", S::Initial, Ev().ps(1), S::Unavailable},
        {"initial: other availability stays", S::Initial, Ev().as(2), S::Initial},
        {"initial: ignores a fault", S::Initial, Ev().as(1).lbe(true), S::Available, S::Faulted},
        {"initial: the new state acts from the next event", S::Initial, Ev().as(1).ps(1), S::Available,
         S::Preparing},

        {"available: fault", S::Available, Ev().as(1).lbe(true), S::Faulted},
        {"available: inoperative", S::Available, Ev().as(0).ps(1), S::Unavailable},
        {"available: plugged, no free charging", S::Available, Ev().as(1).ps(1).cs(1).fc(false), S::Preparing},
        {"available: plugged, free charging, limit", S::Available, Ev().as(1).ps(1).cs(1).fc(true).cl(16000),
         S::SuspendedEV},
        {"available: plugged, free charging, no limit", S::Available, Ev().as(1).ps(1).cs(1).fc(true).cl(0),
         S::SuspendedEVSE},
        {"available: pilot 1 with free charging waits for the charger", S::Available,
         Ev().as(1).ps(1).cs(0).fc(true), S::Available},
        {"available: charger 1, no free charging", S::Available, Ev().as(1).ps(0).cs(1).fc(false), S::Preparing},
        {"available: charger 1, pilot 2, free charging", S::Available, Ev().as(1).ps(2).cs(1).fc(true).cl(1),
         S::SuspendedEV},
        {"available: charger 1, pilot 2, free charging, no limit", S::Available, Ev().as(1).ps(2).cs(1).fc(true),
         S::SuspendedEVSE},
        {"available: charger 1, pilot 0, free charging", S::Available, Ev().as(1).ps(0).cs(1).fc(true),
         S::Available},
        {"available: energy with free charging", S::Available, Ev().as(1).ps(2).cs(2).fc(true), S::Charging},
        {"available: energy without free charging stays", S::Available, Ev().as(1).ps(2).cs(2).fc(false),
         S::Available},
        {"available: pilot 2 alone stays", S::Available, Ev().as(1).ps(2).cs(0).fc(false), S::Available},
        {"available: unread pilot stays", S::Available, Ev().as(1).ps(-1), S::Available},
        {"available: authorised, energy at the first reading", S::Available,
         Ev().as(1).ps(2).cs(2).fc(false).cas(1), S::Charging},
        {"available: not authorised, energy stays", S::Available, Ev().as(1).ps(2).cs(2).fc(false).cas(0),
         S::Available},
        {"available: authorised, pilot 2 alone stays", S::Available, Ev().as(1).ps(2).cs(0).fc(false).cas(1),
         S::Available},
        {"available: authorised, charger 2 without pilot 2 waits in Preparing", S::Available,
         Ev().as(1).ps(1).cs(2).fc(false).cas(1), S::Preparing},

        {"preparing: fault", S::Preparing, Ev().ps(1).lbe(true), S::Faulted},
        {"preparing: vehicle gone", S::Preparing, Ev().ps(0).cs(0), S::Available},
        {"preparing: pilot 0, charger 1, expired", S::Preparing, Ev().ps(0).cs(1).tae(), S::Finishing},
        {"preparing: pilot 0, charger 1", S::Preparing, Ev().ps(0).cs(1), S::Preparing},
        {"preparing: energy", S::Preparing, Ev().ps(2).cs(2), S::Charging},
        {"preparing: energy beats expiry", S::Preparing, Ev().ps(2).cs(2).tae(), S::Charging},
        {"preparing: vehicle gone beats expiry", S::Preparing, Ev().ps(0).cs(0).tae(), S::Available},
        {"preparing: pilot 2, charger 1, expired", S::Preparing, Ev().ps(2).cs(1).tae(), S::Finishing},
        {"preparing: pilot 2, charger 1", S::Preparing, Ev().ps(2).cs(1), S::Preparing},
        {"preparing: expired", S::Preparing, Ev().ps(1).cs(1).tae(), S::Finishing},
        {"preparing: plugged, limit", S::Preparing, Ev().ps(1).cs(1).cl(1), S::SuspendedEV},
        {"preparing: plugged, no limit", S::Preparing, Ev().ps(1).cs(1).cl(0), S::SuspendedEVSE},
        {"preparing: waits", S::Preparing, Ev().ps(1).cs(0), S::Preparing},
        {"preparing: ignores availability", S::Preparing, Ev().as(0).ps(1).cs(0), S::Preparing},

        {"charging: fault", S::Charging, Ev().ps(2).cs(2).lbe(true), S::Faulted},
        {"charging: vehicle gone", S::Charging, Ev().ps(0).cs(2), S::Available},
        {"charging: charger done", S::Charging, Ev().ps(2).cs(0), S::Finishing},
        {"charging: paused, limit", S::Charging, Ev().ps(1).cs(1).cl(1), S::SuspendedEV},
        {"charging: paused, no limit", S::Charging, Ev().ps(1).cs(1).cl(0), S::SuspendedEVSE},
        {"charging: ignores availability 0", S::Charging, Ev().as(0).ps(2).cs(2), S::Charging},

        {"suspendedEV: fault", S::SuspendedEV, Ev().lbe(true), S::Faulted},
        {"suspendedEV: energy", S::SuspendedEV, Ev().ps(2).cs(2).cl(0), S::Charging},
        {"suspendedEV: charger done", S::SuspendedEV, Ev().ps(1).cs(0).cl(1), S::Finishing},
        {"suspendedEV: limit 0 before vehicle gone", S::SuspendedEV, Ev().ps(0).cs(1).cl(0), S::SuspendedEVSE,
         S::Available},
        {"suspendedEV: vehicle gone", S::SuspendedEV, Ev().ps(0).cs(1).cl(1), S::Available},
        {"suspendedEV: waits", S::SuspendedEV, Ev().ps(1).cs(1).cl(1).as(0), S::SuspendedEV},

        {"suspendedEVSE: fault", S::SuspendedEVSE, Ev().lbe(true), S::Faulted},
        {"suspendedEVSE: energy without limit stays", S::SuspendedEVSE, Ev().ps(2).cs(2).cl(0), S::SuspendedEVSE},
        {"suspendedEVSE: energy with limit", S::SuspendedEVSE, Ev().ps(2).cs(2).cl(1), S::Charging},
        {"suspendedEVSE: charger done", S::SuspendedEVSE, Ev().ps(1).cs(0), S::Finishing},
        {"suspendedEVSE: limit back", S::SuspendedEVSE, Ev().ps(1).cs(1).cl(1), S::SuspendedEV},
        {"suspendedEVSE: vehicle gone", S::SuspendedEVSE, Ev().ps(0).cs(1).cl(0), S::Available},
        {"suspendedEVSE: waits", S::SuspendedEVSE, Ev().ps(1).cs(1).cl(0), S::SuspendedEVSE},

        {"finishing: fault", S::Finishing, Ev().as(0).lbe(true), S::Faulted},
        {"finishing: inoperative", S::Finishing, Ev().as(0).ps(0), S::Unavailable},
        {"finishing: vehicle gone", S::Finishing, Ev().as(1).ps(0), S::Available},
        {"finishing: charger asks again", S::Finishing, Ev().as(1).ps(1).cs(1), S::Preparing},
        {"finishing: waits", S::Finishing, Ev().as(1).ps(1).cs(0), S::Finishing},
        {"finishing: authorised, energy at the first reading", S::Finishing, Ev().as(1).ps(2).cs(2).cas(1),
         S::Charging},
        {"finishing: free charging, energy at the first reading", S::Finishing,
         Ev().as(1).ps(2).cs(2).cas(0).fc(true), S::Charging},
        {"finishing: not authorised, energy stays", S::Finishing, Ev().as(1).ps(2).cs(2).cas(0).fc(false),
         S::Finishing},
        {"finishing: authorisation not known, energy stays", S::Finishing, Ev().as(1).ps(2).cs(2), S::Finishing},
        {"finishing: charger 2 without pilot 2 waits", S::Finishing, Ev().as(1).ps(1).cs(2), S::Finishing},
        {"finishing: inoperative before energy", S::Finishing, Ev().as(0).ps(2).cs(2), S::Unavailable},

        {"reserved: stays whatever comes", S::Reserved, Ev().as(0).ps(0).lbe(true), S::Reserved},

        {"unavailable: fault", S::Unavailable, Ev().as(0).lbe(true), S::Faulted},
        {"unavailable: inoperative ignores the vehicle", S::Unavailable, Ev().as(0).ps(1).cs(1), S::Unavailable},
        {"unavailable: other availability stays", S::Unavailable, Ev().as(2).ps(0), S::Unavailable},
        {"unavailable: plugged, no free charging", S::Unavailable, Ev().as(1).ps(1).fc(false), S::Preparing},
        {"unavailable: plugged, free charging, limit", S::Unavailable, Ev().as(1).ps(1).cs(1).fc(true).cl(1),
         S::SuspendedEV},
        {"unavailable: plugged, free charging, no limit", S::Unavailable, Ev().as(1).ps(1).cs(1).fc(true),
         S::SuspendedEVSE},
        {"unavailable: pilot 1 with free charging", S::Unavailable, Ev().as(1).ps(1).cs(0).fc(true),
         S::Available},
        {"unavailable: charger 1 with free charging via Available", S::Unavailable,
         Ev().as(1).ps(2).cs(1).fc(true).cl(1), S::Available, S::SuspendedEV},
        {"unavailable: charger 1 without free charging", S::Unavailable, Ev().as(1).ps(0).cs(1).fc(false),
         S::Preparing},
        {"unavailable: energy with free charging", S::Unavailable, Ev().as(1).ps(2).cs(2).fc(true), S::Charging},
        {"unavailable: energy without free charging", S::Unavailable, Ev().as(1).ps(2).cs(2).fc(false),
         S::Available},
        {"unavailable: authorised, energy at the first reading", S::Unavailable,
         Ev().as(1).ps(2).cs(2).fc(false).cas(1), S::Charging},
        {"unavailable: inoperative ignores an authorised car that draws", S::Unavailable,
         Ev().as(0).ps(2).cs(2).cas(1), S::Unavailable},
        {"unavailable: pilot 2 alone", S::Unavailable, Ev().as(1).ps(2).cs(0), S::Available},
        {"unavailable: operative, no vehicle", S::Unavailable, Ev().as(1).ps(0).cs(0), S::Available},

        {"faulted: waits while locked", S::Faulted, Ev().ps(2).cs(2).lbe(true), S::Faulted},
        {"faulted: returns when unlocked", S::Faulted, Ev().ps(2).cs(2).lbe(false), S::Charging},

        // Values read after a start, not signalled: a session that began
        // unseen is taken up where it stands.
        {"present values: energy without free charging", S::Available, Ev().as(1).ps(2).cs(2).fc(false).pv(),
         S::Charging},
        {"present values: charger on, limit", S::Available, Ev().as(1).ps(1).cs(1).fc(false).cl(1).pv(),
         S::SuspendedEV},
        {"present values: vehicle asks, charger on, no limit", S::Available, Ev().as(1).ps(2).cs(1).cl(0).pv(),
         S::SuspendedEVSE},
        {"present values: charger off, no free charging", S::Available,
         Ev().as(1).ps(2).cs(0).fc(false).cas(1).pv(), S::Preparing},
        {"present values: charger off, free charging waits", S::Available, Ev().as(1).ps(1).cs(0).fc(true).pv(),
         S::Available},
        {"present values: unknown charger state as signalled", S::Available, Ev().as(1).ps(1).cs(7).fc(true).pv(),
         S::Available},
        {"present values: no vehicle as signalled", S::Available, Ev().as(1).ps(0).cs(2).fc(false).pv(),
         S::Available},
        {"present values: unread pilot", S::Available, Ev().as(1).ps(-1).cs(2).pv(), S::Available},
        {"present values: inoperative first", S::Available, Ev().as(0).ps(2).cs(2).pv(), S::Unavailable},
        {"present values: unavailable, energy", S::Unavailable, Ev().as(1).ps(2).cs(2).fc(false).pv(),
         S::Charging},
        {"present values: unavailable, inoperative", S::Unavailable, Ev().as(0).ps(2).cs(2).pv(), S::Unavailable},
        {"present values: a running state keeps its rules", S::Charging, Ev().as(1).ps(2).cs(2).pv(), S::Charging},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        MachineEnvironment local;
        Fsm machine(local.context);
        // The state is set by a switch and not by events, so the row's inputs are the first the
        // machine merges and no value from a way there can influence the result.
        enter(machine, c.from);
        machine.handleEvent(c.inputs);
        EXPECT_EQ(machine.currentState().getId(), id(c.next));
        if (c.thenNext) {
            // Merging the same values again changes none of them, so a further switch comes from
            // the rules of the state just entered. With pilot 0, charger 1 and limit 0,
            // SuspendedEV first goes to SuspendedEVSE because of the limit, and only this second
            // event takes it to Available because the vehicle is gone.
            machine.handleEvent(c.inputs);
            EXPECT_EQ(machine.currentState().getId(), id(*c.thenNext));
        }
    }
}

TEST_F(FsmRules, ReservedReportsEveryEventAsAnError)
{
    // Recording begins before Reserved is entered, so the exact count of 2 below also shows that
    // the entry itself reports nothing: one message for each of the two events.
    LogRecorder log;
    enter(fsm, S::Reserved);
    post(Ev().as(1));
    // With the availability of 1 merged before it, this would take Available to Preparing;
    // Reserved has no rule that leaves it.
    post(Ev().ps(1));
    EXPECT_EQ(log.count("Reached invalid state Reserved", 3), 2u);
}

TEST_F(FsmRules, LogsTheEventTheMergeAndTheSwitch)
{
    LogRecorder log;
    post(Ev().as(1));
    // An unread pilot moves nothing in Available, so the switch logged by this test is the one of
    // the first event. The received line shows only what this event carries, while the merged line
    // also holds the availability kept from the event before.
    post(Ev().ps(-1));
    EXPECT_EQ(log.count("FSM: Received event { 'PilotState': -1 }", 7), 1u);
    EXPECT_EQ(log.count("FSM: Merged event { 'AvailabilityState': 1 'PilotState': -1 }", 7), 1u);
    EXPECT_EQ(log.count("FSM: Switching states from 'Initial' to 'Available'", 7), 1u);
}

// Faulted from Preparing returns to that very object, which starts a new
// authorisation timer and a new status timer.
TEST_F(FsmRules, FaultedReturnsToTheSamePreparingWithNewTimers)
{
    post(Ev().as(1));
    // Both the missing authorisation and the missing free charging have to be stated: as long as
    // they are not known, Preparing starts no timer, and the expiry checked below would not come.
    post(Ev().ps(1).cs(0).fc(false).cas(0));
    ASSERT_EQ(status(), id(S::Preparing));
    // Kept to compare addresses after the fault, since a newly made Preparing would report the
    // same id.
    const morvend::fsm::State* preparing = &fsm.currentState();
    // Uses up 100 of the 300 s. The 10 s in Faulted bring this to 110, so a timer that merely went
    // on would fire long before the full time checked below.
    env.passSeconds(100);
    post(Ev().lbe(true));
    ASSERT_EQ(status(), id(S::Faulted));
    env.passSeconds(10);
    post(Ev().lbe(false));
    ASSERT_EQ(status(), id(S::Preparing));
    EXPECT_EQ(&fsm.currentState(), preparing);
    const long returned = env.ticks();

    // The first timer would have expired 190 s after the return.
    env.pass(30000 - 1);
    // One tick short of 300 s after the return: still being in Preparing here rules out both the
    // old timer and a resumed remainder of it.
    EXPECT_EQ(status(), id(S::Preparing));
    env.pass(1);
    EXPECT_EQ(status(), id(S::Finishing));

    std::vector<std::uint32_t> published;
    for (const auto& e : env.emitter.statuses())
        published.push_back(e.changed.at("Status"));
    // Preparing, Faulted, Preparing. Available is missing because it was left in the tick it was
    // entered, before its 2 s had passed, and Finishing because it has only just been entered.
    EXPECT_EQ(published, (std::vector<std::uint32_t>{2, 9, 2}));
    // The return counts as a new entry for the status as well, so it is published 200 ticks, or 2
    // s, after it and not at once.
    EXPECT_EQ(env.emitter.statuses().back().tick, returned + 200);
}

TEST_F(FsmRules, FaultedFromChargingGoesStraightToAvailableWhenThePilotIsGone)
{
    LogRecorder log;
    // Free charging lets the car that draws current be taken up from Available; with neither it
    // nor an authorisation the machine would stay there.
    post(Ev().as(1).fc(true));
    post(Ev().ps(2).cs(2));
    ASSERT_EQ(status(), id(S::Charging));
    post(Ev().lbe(true));
    ASSERT_EQ(status(), id(S::Faulted));
    // The lock ends and the vehicle leaves in one event. Faulted would go back to Charging, whose
    // own rule for pilot 0 leads to Available, and the machine has to get there in a single
    // switch.
    post(Ev().lbe(false).ps(0));
    EXPECT_EQ(status(), id(S::Available));
    EXPECT_EQ(log.count("FSM: Switching states from 'Faulted' to 'Available'"), 1u);
    // The one match is the first entry into Charging. A second would mean that the machine passed
    // through Charging on its way out of Faulted and ran its entry again for a car that is gone.
    EXPECT_EQ(log.countContaining("to 'Charging'"), 1u);
}

// Preparing entered without free charging and authorisation expires after
// 300 s unless the vehicle leaves or charges first.
TEST_F(FsmRules, PreparingExpiresToFinishingAfterItsTimeout)
{
    // Each set of inputs has to keep Preparing when it arrives and also lead to Finishing once the
    // expiry is merged with it; the rule table holds the matching rows.
    struct Case {
        const char* name;
        Ev later;  // inputs after entry that keep Preparing
    } cases[] = {
        {"still plugged", Ev().ps(1).cs(0)},
        {"pilot 0, charger 1", Ev().ps(0).cs(1)},
        {"pilot 2, charger 1", Ev().ps(2).cs(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineEnvironment local;
        Fsm machine(local.context);
        machine.handleEvent(Ev().as(1));
        machine.handleEvent(Ev().ps(1).cas(0).fc(false));
        ASSERT_EQ(machine.currentState().getId(), id(S::Preparing));
        local.passSeconds(100);
        machine.handleEvent(c.later);
        ASSERT_EQ(machine.currentState().getId(), id(S::Preparing));
        // 100 s have gone by, so 20000 ticks are left of the 30000. A timer restarted by the later
        // event would still have 100 s to run at the check that follows the last tick.
        local.pass(20000 - 1);  // the timer counts from entry, not from the last event
        EXPECT_EQ(machine.currentState().getId(), id(S::Preparing));
        local.pass(1);
        EXPECT_EQ(machine.currentState().getId(), id(S::Finishing));
        // The timer does not switch the state itself: its expiry is merged like any other input
        // and Preparing's rules decide. That is why the rule table can try an expiry by simply
        // setting tae().
        EXPECT_TRUE(machine.lastInputs().TimeToAuthorizeExpired);  // came as an event
    }
}

TEST_F(FsmRules, PreparingStartsNoTimerWhenAuthorisedOrFreeOnEntry)
{
    {
        SCOPED_TRACE("authorised");
        MachineEnvironment local;
        Fsm machine(local.context);
        machine.handleEvent(Ev().as(1));
        machine.handleEvent(Ev().ps(1).cas(1));
        ASSERT_EQ(machine.currentState().getId(), id(S::Preparing));
        // The withdrawal finds a Preparing that was entered authorised. The 400 s that follow
        // exceed the time to authorise by 100 s, so a timer started here would have led to
        // Finishing by the last check.
        machine.handleEvent(Ev().cas(0));  // losing it later starts none either
        local.passSeconds(400);
        EXPECT_EQ(machine.currentState().getId(), id(S::Preparing));
    }
    {
        SCOPED_TRACE("free charging, entered from Finishing");
        MachineEnvironment local;
        Fsm machine(local.context);
        machine.handleEvent(Ev().as(1).fc(true));
        machine.handleEvent(Ev().ps(2).cs(2));
        // The way round by Finishing is needed because, with free charging, Available answers
        // pilot 1 and charger 1 with a suspended state; from Finishing the same inputs lead to
        // Preparing.
        machine.handleEvent(Ev().cs(0));
        ASSERT_EQ(machine.currentState().getId(), id(S::Finishing));
        machine.handleEvent(Ev().ps(1).cs(1));
        ASSERT_EQ(machine.currentState().getId(), id(S::Preparing));
        // Only time passes here. Another event would have the merged pilot 1 and charger 1 judged
        // by Preparing's rules, which lead on to a suspended state and would hide whether a timer
        // had run.
        local.passSeconds(400);
        EXPECT_EQ(machine.currentState().getId(), id(S::Preparing));
    }
}

// Nobody can authorise while gatewarden's values are not known: Preparing
// entered then counts its time to authorise from the event that brings
// them, and starts no timer when they say free charging or authorised.
TEST_F(FsmRules, PreparingCountsTheTimeToAuthoriseFromWhenGatewardenIsKnown)
{
    struct Case {
        const char* name;
        Ev gatewarden;
        S after;  // 300 s after gatewarden's values came
    } cases[] = {
        {"not authorised", Ev().cas(0).fc(false), S::Finishing},
        {"free charging", Ev().cas(0).fc(true), S::Preparing},
        {"authorised", Ev().cas(1).fc(false), S::Preparing},
        {"only part of them", Ev().cas(0), S::Preparing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineEnvironment local;
        Fsm machine(local.context);
        machine.handleEvent(Ev().as(1));
        // Neither the authorisation nor free charging is given, so both are still unknown when
        // Preparing is entered.
        machine.handleEvent(Ev().ps(1).cs(0));
        ASSERT_EQ(machine.currentState().getId(), id(S::Preparing));
        // Longer than the 300 s on purpose: a timer counting from the entry would already have
        // expired.
        local.passSeconds(400);
        ASSERT_EQ(machine.currentState().getId(), id(S::Preparing));
        // Where a timer is due, it starts with this event, 400 s after the entry, and Finishing
        // follows at 700 s. An authorisation of 0 alone is not enough to start it, since free
        // charging may still turn out to be on.
        machine.handleEvent(c.gatewarden);
        local.pass(30000 - 1);
        // Holds for all four cases; only the tick after it tells them apart.
        EXPECT_EQ(machine.currentState().getId(), id(S::Preparing));
        local.pass(1);
        EXPECT_EQ(machine.currentState().getId(), id(c.after));
    }
}

TEST_F(FsmRules, AnExpiryThatReachesAnotherStateOnlyAppliesItsRules)
{
    post(Ev().as(1));
    post(Ev().ps(1));
    ASSERT_EQ(status(), id(S::Preparing));
    env.passSeconds(299);
    // Moves on one second before 300 s are reached, so the 5 s below carry the machine past that
    // moment in SuspendedEV.
    post(Ev().ps(1).cs(1).cl(1));  // SuspendedEV: Preparing's timer is stopped
    ASSERT_EQ(status(), id(S::SuspendedEV));
    env.passSeconds(5);
    EXPECT_EQ(status(), id(S::SuspendedEV));
    // Delivers an expiry by hand to a state that is not Preparing. The merged pilot 1, charger 1
    // and limit 1 match no rule that leaves SuspendedEV, so the machine stays, whereas Preparing
    // would answer the same inputs with Finishing.
    post(Ev().tae());
    EXPECT_EQ(status(), id(S::SuspendedEV));
}
