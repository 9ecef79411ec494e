#pragma once

#include "fsm/State.hpp"

#include <memory>

// The ten OCPP 1.6 connector states. Their transition rules are kept
// together in Ocpp16States.cpp, one function per state.
namespace morvend::fsm::ocpp16 {

// A new machine's state: AvailabilityState decides between Available and
// Unavailable.
class StateInitial : public State {
public:
    StateInitial() : State(ConnectorStatus::Initial) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

// Base of Available and Unavailable: entering either ends the charging
// session (ChargingSessionStatus 0), leaving either for any state starts one
// (1); not while the machine is held (Fsm::isHeld).
class SessionAffectingState : public State {
public:
    using State::State;
    void onEnter(Fsm& fsm) override;
    void onExit(Fsm& fsm) override;
};

// Available and Unavailable (operative) take up a session that began unseen
// when an event of present values (Event::PresentValues) finds a vehicle
// connected: Charging, suspended or Preparing, as the charger stands (see
// sessionInProgress in the .cpp). A car that draws current at the first
// reading after it came, on an authorisation that waited for it, goes
// through Preparing to Charging in that cycle (the plug-in fell between two
// readings).
class StateAvailable : public SessionAffectingState {
public:
    StateAvailable() : SessionAffectingState(ConnectorStatus::Available) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

// Waits for the vehicle and the authorisation. When entered without free
// charging and without authorisation, a timer of `timeout_s` posts
// TimeToAuthorizeExpired, which sends the connector to Finishing unless the
// vehicle has left (Available) or charges (Charging). Entered before
// gatewarden's authorisation is known (Event::knowsAuthorisation), the timer
// waits for it: it starts with the first event that tells it, if that says
// not authorised.
class StatePreparing : public State {
public:
    static constexpr std::uint32_t defaultTimeout_s = 300;

    explicit StatePreparing(std::uint32_t timeout_s = defaultTimeout_s)
        : State(ConnectorStatus::Preparing), timeout_s_(timeout_s)
    {
    }
    ~StatePreparing() override;
    void onEnter(Fsm& fsm) override;
    void onExit(Fsm& fsm) override;
    void handleEvent(Fsm& fsm, const Event& event) override;

private:
    void startAuthorisationTimer(Fsm& fsm);

    std::shared_ptr<framework::Timer> authorizationTimer_;
    std::uint32_t timeout_s_;
    // Entered before gatewarden's values were known: the timer starts once
    // they are.
    bool timerAwaitsGatewarden_ = false;
};

class StateCharging : public State {
public:
    StateCharging() : State(ConnectorStatus::Charging) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

class StateSuspendedEV : public State {
public:
    StateSuspendedEV() : State(ConnectorStatus::SuspendedEV) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

class StateSuspendedEVSE : public State {
public:
    StateSuspendedEVSE() : State(ConnectorStatus::SuspendedEVSE) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

// Waits for the vehicle to leave or the charger to go on again (Preparing);
// a car that draws current at the first reading after the charger went on,
// on an authorisation (or free charging), goes through Preparing to
// Charging in that cycle.
class StateFinishing : public State {
public:
    StateFinishing() : State(ConnectorStatus::Finishing) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

// No rule leads here; an event reaching it is logged as an error.
class StateReserved : public State {
public:
    StateReserved() : State(ConnectorStatus::Reserved) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

class StateUnavailable : public SessionAffectingState {
public:
    StateUnavailable() : SessionAffectingState(ConnectorStatus::Unavailable) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

// Entered on LockedByError from any state but Initial and Faulted. Once the
// error clears, the state that was left applies its own rules to the current
// inputs; when they keep it, that very state object is entered again.
class StateFaulted : public State {
public:
    StateFaulted() : State(ConnectorStatus::Faulted) {}
    void handleEvent(Fsm& fsm, const Event& event) override;
};

// A new state object of that id (Preparing with its default timeout).
std::unique_ptr<State> makeState(ConnectorStatus id);

}  // namespace morvend::fsm::ocpp16
