#pragma once

#include "fsm/ConnectorStatus.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace framework {
class Timer;
}  // namespace framework

namespace morvend {
}

namespace morvend::fsm {

class Fsm;
struct Event;

// One state of a connector machine. The machine owns its states: a state is
// created on a transition, lives as the current state, then as the previous
// state until the next switch replaces it. Every operation runs inside an
// event cycle, with the FSM mutex held.
class State {
public:
    explicit State(ConnectorStatus id);
    // Stops the timers the state still holds, so that none of them reaches
    // a machine that is gone.
    virtual ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::uint32_t getId() const { return id_; }

    // Common entry, after onEnter: starts the status timer of
    // MinimumStatusDuration seconds (which publishes Status when it fires;
    // 0 publishes at once), then runs the transaction start check (when the
    // machine tracks transactions).
    void onEnterState(Fsm& fsm);
    // Common exit, after onExit: stops the status timer (a state left early
    // is never published), then runs the transaction stop check (when the
    // machine tracks transactions).
    void onExitState(Fsm& fsm);

    // The state's own hooks; no-ops by default.
    virtual void onEnter(Fsm& fsm);
    virtual void onExit(Fsm& fsm);

    // The transition rules: may call fsm.switchState once. `event` is the
    // machine's merged inputs of this cycle.
    virtual void handleEvent(Fsm& fsm, const Event& event) = 0;

protected:
    // Replaces `slot` with a new one-shot timer of `value_ms` and starts it
    // on the machine's timer task; a timer held before is stopped.
    static void startTimer(Fsm& fsm, std::shared_ptr<framework::Timer>& slot, std::function<void()> callback, int value_ms);
    static void stopTimer(const std::shared_ptr<framework::Timer>& slot);

private:
    std::uint32_t id_;
    std::shared_ptr<framework::Timer> statusTimer_;
};

}  // namespace morvend::fsm
