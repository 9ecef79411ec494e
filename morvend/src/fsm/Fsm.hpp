#pragma once

#include "CoreContext.hpp"
#include "dbus/SignalEmitter.hpp"
#include "fsm/Event.hpp"
#include "fsm/SessionStatus.hpp"
#include "fsm/SessionStore.hpp"
#include "fsm/StartupDecision.hpp"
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
    // run. What happens to them at the start is the StartupDecision's (a
    // machine of a daemon that keeps sessions, context.sessions): a session
    // in progress (or a running transaction) of this boot is held until the
    // peers' values are known; one of an earlier boot (a power cut) is not
    // taken up: its transaction ends (published and stored with the first
    // cycle; logged at priority 6) at the last time that boot was known to
    // run (StoredSession::lastKnownRunning_s, not before its start) and the
    // connector starts without a session.
    explicit Fsm(const CoreContext& context, const std::optional<StoredSession>& stored = {});
    ~Fsm();
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    // One event cycle: log the event, merge the last inputs into it, let
    // the start-up decision see the result (StartupDecision::beforeRules),
    // store it as the last inputs, let the current state's rules act on it
    // unless the decision skips them (and those of a state entered with
    // actOnTheSameInputs, or left Initial as the decision says), let the
    // decision end a hold or a wait or a withdrawn transaction (afterRules),
    // then publish() what changed.
    void handleEvent(Event event);

    // Whether a stored session is held (not decided yet). While held,
    // ChargingSessionStatus and the transaction stay as stored: the states'
    // hooks leave them alone.
    bool isHeld() const { return decision_.holdsSession(); }
    // Whether state entries and exits start and stop the transaction: not
    // while a stored session is held, nor while the machine waits for the
    // peers.
    bool tracksTransactions() const { return decision_.tracksTransactions(); }
    // Whether the held transaction is not known on the bus yet: tessard has
    // not shown its vehicle at the connector
    // (StartupDecision::withholdsTransaction).
    bool withholdsTransaction() const { return decision_.withholdsTransaction(transactionTracker_); }
    // A read from the bus found the transaction withheld: publish()
    // announces it once it is known (or has ended).
    void noteWithheldRead() { withheldRead_ = true; }
    // The stop check of a state exit: the transaction's stop conditions on
    // the last inputs, an authorisation that gatewarden's values do not tell
    // counted as holding (StartupDecision::stopCheckInputs).
    void checkTransactionStop() { transactionTracker_.checkStop(decision_.stopCheckInputs(lastInputs_)); }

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
    // TransactionStopTime; and a transaction that a read found withheld
    // once it is known, with TransactionStartTime) in one PropertiesChanged
    // of State2.Charging on the connector's object; nothing when nothing
    // changed. Before, unless
    // held (or a held transaction ended), what a restart needs is stored
    // (context().sessions): the transaction, and the session unless tessard
    // reports no vehicle (a vehicle not known ends nothing); the store
    // writes only what changed.
    void publish();

    // Announces Status = `status` for `connector` (used by the status
    // timers; does not touch the machine).
    void publishStatus(std::uint32_t status, const framework::ConnectorId& connector) const;

    State& currentState() { return *current_; }
    std::uint32_t currentStateId() const { return current_->getId(); }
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
    // A read from the bus found the transaction withheld, and it has not
    // been announced since.
    bool withheldRead_ = false;
    // After transactionTracker_: its constructor ends an earlier boot's
    // transaction.
    StartupDecision decision_;
};

}  // namespace morvend::fsm
