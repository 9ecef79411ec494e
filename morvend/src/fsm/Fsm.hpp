#pragma once

#include "CoreContext.hpp"
#include "dbus/SignalEmitter.hpp"
#include "fsm/Event.hpp"
#include "fsm/SessionStatus.hpp"
#include "fsm/State.hpp"
#include "fsm/TransactionTracker.hpp"

#include <cstdint>
#include <memory>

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
    // In Initial (no hook runs), no previous state, session 0, no
    // transaction, empty last inputs with connector (0, 0).
    explicit Fsm(const CoreContext& context);
    ~Fsm();
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    // One event cycle: log the event, merge the last inputs into it, store
    // the result as the last inputs, let the current state's rules act on
    // it, then publish() what changed.
    void handleEvent(Event event);

    // Leaves the current state (onExit, onExitState), keeps it as the
    // previous state (the one held before is destroyed) and enters `next`
    // (onEnter, onEnterState). Called from a state's rules only.
    void switchState(std::unique_ptr<State> next);

    // Announces a changed ChargingSessionStatus and a changed transaction
    // (TransactionStatus with TransactionStartTime when it is 1, else
    // TransactionStopTime) in one PropertiesChanged of State2.Charging on
    // the connector's object; nothing when nothing changed.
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
    void emit(const framework::ConnectorId& connector, const dbus::SignalEmitter::Changed& changed) const;

    const CoreContext& context_;
    std::unique_ptr<State> current_;
    SessionStatus sessionStatus_;
    TransactionTracker transactionTracker_;
    std::unique_ptr<State> previous_;
    Event lastInputs_;
    std::uint64_t entries_ = 0;
};

}  // namespace morvend::fsm
