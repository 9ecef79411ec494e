#pragma once

#include "CoreContext.hpp"
#include "dbus/SignalEmitter.hpp"
#include "fsm/Event.hpp"
#include "fsm/SessionStatus.hpp"
#include "fsm/SessionStore.hpp"
#include "fsm/State.hpp"
#include "fsm/TransactionTracker.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace morvend::fsm {

// The state machine of one connector: its current and previous state, its
// last inputs, its charging-session status and its transaction tracker.
//
// Not thread-safe by itself: every operation assumes the process-wide FSM
// mutex is held. Code outside a cycle reaches a machine through an
// FsmHandle, which takes the mutex; code inside a cycle (the states' hooks
// and rules) works on the Fsm directly and never through a handle.
class Fsm {
public:
    // In Initial (no hook runs), no previous state, empty last inputs with
    // connector (0, 0); session 0 and no transaction, or the session and
    // transaction that the daemon stored for this connector at its last
    // run. A stored session in progress (or a running transaction) of this
    // boot is held until the peers' values are known (see handleEvent); one
    // of an earlier boot (a power cut) is not taken up: its transaction ends
    // (published and stored with the first cycle; logged at priority 6) at
    // the last time that boot was known to run (StoredSession::
    // lastKnownRunning_s, not before its start) and the connector starts
    // without a session.
    //
    // A machine of a daemon that keeps sessions (context.sessions) with no
    // usable stored one (none, or an earlier boot's) waits for the peers:
    // no transaction starts until tessard's and gatewarden's values are
    // known (see handleEvent).
    explicit Fsm(const CoreContext& context, const std::optional<StoredSession>& stored = {});
    ~Fsm();
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    // One event cycle: log the event, merge the last inputs into it, store
    // the result as the last inputs, let the current state's rules act on
    // it (and those of a state entered with actOnTheSameInputs), then
    // publish() what changed.
    //
    // A hold ends, after the rules, once tessard's pilot state is known (a
    // value read or signalled, not the -1 of a failed read; the first such
    // value counts as present values, a session may have begun unseen) and
    // gatewarden's ChargingAuthStatus is known too, or the wait for it is
    // over (StoredSessionWaitOver). The session then is what the state
    // reached says (1 unless Initial, Available or Unavailable). A held
    // transaction goes on only while its vehicle is in the session on a
    // charger that is on (Charging, SuspendedEV, SuspendedEVSE, or Faulted)
    // and its stop conditions hold on the present inputs (an authorisation
    // that is not known yet counts as holding, and is checked once it
    // comes); otherwise it ended while morvend was away and stops now. A
    // transaction that did not run starts if the state's entry would start
    // it. Each outcome is logged at priority 6.
    //
    // A machine that waits for the peers (no usable stored session) follows
    // the rules as usual, but starts no transaction until tessard's pilot
    // state and gatewarden's ChargingAuthStatus are known (read or
    // signalled; without a bound: nothing authorises a charge while
    // gatewarden is away). Then the state is taken anew from the last
    // inputs as present values (the rules ran on gatewarden's defaults
    // until then), and a transaction starts if that state's entry would
    // start it.
    //
    // Either way, when the peers' values are known and no transaction runs:
    // a vehicle at a charger that is on (ChargerState 1 or 2) with neither
    // ChargingAuthStatus 1 nor FreeCharging (known from gatewarden) is not
    // in a session of this boot's: the charger is on from before (a reboot
    // under a powered board, an authorisation that ended meanwhile) and
    // tessard switches it off. The charger counts as off (ChargerState 0)
    // until tessard reports its ChargerState again or gatewarden an
    // authorisation (ChargingAuthStatus 1 or FreeCharging true), so the
    // connector waits in Preparing for an authorisation; logged at
    // priority 6.
    void handleEvent(Event event);

    // Whether a stored session is held (not decided yet). While held, ChargingSessionStatus and the transaction stay as stored:
    // the states' hooks leave them alone (Initial's defaults, or the
    // Unavailable of an absent tessard, say nothing about a session).
    bool isHeld() const { return held_; }
    // Whether state entries and exits start and stop the transaction: not
    // while a stored session is held, nor while the machine waits for the
    // peers.
    bool tracksTransactions() const { return !held_ && !awaitingPeers_; }

    // Leaves the current state (onExit, onExitState), keeps it as the
    // previous state (the one held before is destroyed) and enters `next`
    // (onEnter, onEnterState). Called from a state's rules only.
    void switchState(std::unique_ptr<State> next);

    // Lets the state that a rule has just entered apply its own rules to
    // this cycle's inputs as well, once the rule has returned (not from the
    // next event on, as usual): for a reading that skipped a state, which
    // leads where the skipped state would have led. Called from a state's
    // rules only, after switchState.
    void actOnTheSameInputs() { actAgain_ = true; }

    // Announces a changed ChargingSessionStatus and a changed transaction
    // (TransactionStatus with TransactionStartTime when it is 1, else
    // TransactionStopTime) in one PropertiesChanged of State2.Charging on
    // the connector's object; nothing when nothing changed. Before, unless
    // held, what a restart needs is stored (context().sessions): the
    // transaction, and the session while a vehicle is connected; the store
    // writes only what changed.
    void publish();

    // Announces Status = `status` for `connector` (used by the status
    // timers; does not touch the machine).
    void publishStatus(std::uint32_t status, const framework::ConnectorId& connector) const;

    State& currentState() { return *current_; }
    // Counts the state entries of switchState: a status timer publishes only
    // while the entry that started it is the machine's last one.
    std::uint64_t entryCount() const { return entries_; }
    // Takes the previous state out of its slot (Faulted's return).
    std::unique_ptr<State> takePreviousState() { return std::move(previous_); }
    // Puts a taken state back into the empty slot.
    void restorePreviousState(std::unique_ptr<State> state) { previous_ = std::move(state); }
    const Event& lastInputs() const { return lastInputs_; }
    const framework::ConnectorId& connectorId() const { return lastInputs_.connector; }
    SessionStatus& sessionStatus() { return sessionStatus_; }
    const SessionStatus& sessionStatus() const { return sessionStatus_; }
    TransactionTracker& transactionTracker() { return transactionTracker_; }
    const TransactionTracker& transactionTracker() const { return transactionTracker_; }
    const CoreContext& context() const { return context_; }
    configuration::Morvend1& configuration() const { return *context_.configuration; }
    framework::TimerTask& timerTask() const { return *context_.timerTask; }

private:
    void endHold();
    // The end of the wait for the peers of a machine without a usable stored
    // session.
    void endWaitForPeers();
    // Whether the current state belongs to a charging session (any but
    // Initial, Available and Unavailable).
    bool inSession() const;
    // A vehicle at a charger that is on, with no authorisation known (see
    // handleEvent).
    bool chargerOnWithoutAuthorisation() const;
    // Counts the charger as off (ChargerState 0 in the last inputs) and
    // logs why.
    void countChargerAsOff();
    // A vehicle at a charger that is off (ChargerState 0) in the last inputs.
    bool vehicleAtChargerOff() const;
    // Switches to the state that the last inputs give as present values
    // (ocpp16::stateForPresentValues), unless the machine is in it.
    void takeStateFromPresentValues();
    // Whether the transaction taken up with a held session goes on: the
    // reason it ended, or null.
    const char* heldTransactionEnd();
    void emit(const framework::ConnectorId& connector, const dbus::SignalEmitter::Changed& changed) const;

    const CoreContext& context_;
    std::unique_ptr<State> current_;
    SessionStatus sessionStatus_;
    TransactionTracker transactionTracker_;
    std::unique_ptr<State> previous_;
    Event lastInputs_;
    std::uint64_t entries_ = 0;
    // Set by actOnTheSameInputs for the running cycle.
    bool actAgain_ = false;
    bool held_ = false;
    // No usable stored session: no transaction starts until the peers'
    // values are known.
    bool awaitingPeers_ = false;
    // While held or waiting: which peers' values are known, and whether the
    // wait for them is over (held only).
    bool tessardKnown_ = false;
    bool gatewardenKnown_ = false;
    bool waitOver_ = false;
    // FreeCharging has come from gatewarden (not the default of its absence).
    bool freeChargingKnown_ = false;
    // The charger counts as off (waitForAuthorisation); the ChargerState
    // tessard reported then.
    bool chargerCountedOff_ = false;
    std::uint32_t reportedChargerState_ = 0;
    // A transaction taken up before gatewarden's authorisation was known:
    // its stop conditions are checked once it comes.
    bool authorisationCheckDue_ = false;
    // An earlier boot's transaction ended at construction: announced by the
    // first cycle before its rules run.
    bool announceEndFirst_ = false;
};

}  // namespace morvend::fsm
