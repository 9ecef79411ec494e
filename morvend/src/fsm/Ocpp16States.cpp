#include "fsm/Ocpp16States.hpp"

#include "framework/Logger.hpp"
#include "framework/Timer.hpp"
#include "fsm/Fsm.hpp"
#include "fsm/FsmHandle.hpp"

#include <optional>

namespace morvend::fsm::ocpp16 {

namespace {

using S = ConnectorStatus;

// The state a rule chooses (stay: none), and whether that state acts on the
// same inputs in the same cycle.
struct Next {
    constexpr Next(std::nullopt_t) {}
    constexpr Next(S next) : state(next) {}
    constexpr explicit operator bool() const { return state.has_value(); }

    std::optional<S> state;
    bool actsOnTheSameInputs = false;
};
constexpr Next stay = std::nullopt;

// `next`, whose rules act on the same inputs at once: for a reading that
// skipped a state. tessard reads the board every few seconds, and a car may
// go on from one state to a later one in between (plugged in and drawing at
// once): such a reading leads where the skipped state would have led, so
// that energy drawn on an authorisation belongs to a session and its
// transaction.
constexpr Next through(S next)
{
    Next chosen(next);
    chosen.actsOnTheSameInputs = true;
    return chosen;
}

// The merged inputs of a cycle as the rules read them: absent is 0 / false.
// CAS is 1 only for an authorisation of the vehicle at the connector now
// (Event::authorisationCounts): gatewarden's 1 for another vehicle is none.
struct In {
    explicit In(const Event& e)
        : AS(e.AvailabilityState.value), CS(e.ChargerState.value), CAS(e.authorisationCounts() ? 1u : 0u),
          PS(e.PilotState.value), CL(e.CurrentLimit.value), FC(e.FreeCharging.value), LBE(e.LockedByError.value),
          TAE(e.TimeToAuthorizeExpired), PV(e.PresentValues), W(e.AuthorisationWithdrawn)
    {
    }
    std::uint32_t AS, CS, CAS;
    std::int32_t PS;
    std::uint32_t CL;
    bool FC, LBE, TAE, PV, W;

    // A vehicle that waits for energy: the limit tells whose turn it is.
    S suspended() const { return CL != 0 ? S::SuspendedEV : S::SuspendedEVSE; }
    // Where a session whose authorisation gatewarden withdrew goes while the
    // vehicle is there: Finishing (tessard switches the charger off). When
    // an authorisation is there again already (another tap came before this
    // reading), Finishing acts on it at once: the charge that follows is
    // another one, in a transaction of its own.
    Next withdrawn() const { return CAS == 1 || FC ? through(S::Finishing) : Next(S::Finishing); }
};

// A session that began unseen, taken up where it stands. Only values read
// after a start (morvend's, or a peer's) count: morvend may have missed the
// plug-in, the authorisation and the start of the energy transfer, which its
// other rules expect to see one after the other. A connected vehicle on a
// charger that is switched on (tessard switches it on only for an
// authorisation or free charging) is in its session: Charging while energy
// flows, else suspended. On a charger that is off it waits in Preparing
// unless free charging lets the rules below decide as for a signal. (The
// authorisation status does not tell a Preparing from a Finishing here: it
// may be read before, and separately from, FreeCharging.)
Next sessionInProgress(const In& in)
{
    if (!in.PV || (in.PS != 1 && in.PS != 2))
        return stay;
    if (in.PS == 2 && in.CS == 2)
        return S::Charging;
    if (in.CS == 1 || in.CS == 2)
        return in.suspended();
    if (in.CS != 0 || in.FC)
        return stay;
    return S::Preparing;
}

// --- the transition rules: the first rule that matches decides ---------------

Next initialRules(const In& in)
{
    if (in.AS == 1) return S::Available;
    if (in.AS == 0) return S::Unavailable;
    return stay;
}

Next availableRules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.AS == 0) return S::Unavailable;
    if (const Next taken = sessionInProgress(in)) return taken;
    if (in.PS == 1) return !in.FC ? Next(S::Preparing) : in.CS == 1 ? Next(in.suspended()) : stay;
    if (in.CS == 1) return !in.FC ? Next(S::Preparing) : in.PS == 2 ? Next(in.suspended()) : stay;
    if (in.PS == 2 && in.CS == 2 && in.FC) return S::Charging;
    // Authorised before the car came, and the car drew at once: the reading
    // that would have seen it plugged in (PilotState 1: Preparing) was
    // skipped. Without an authorisation it waits, as the ordinary rules say.
    if (in.PS == 2 && in.CS == 2 && in.CAS == 1) return through(S::Preparing);
    return stay;
}

Next preparingRules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.PS == 0) return in.CS == 0 ? Next(S::Available) : in.TAE ? Next(S::Finishing) : stay;
    if (in.PS == 2) return in.CS == 2 ? Next(S::Charging) : in.TAE ? Next(S::Finishing) : stay;
    if (in.TAE) return S::Finishing;
    if (in.PS == 1 && in.CS == 1) return in.suspended();
    return stay;
}

Next chargingRules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.PS == 0) return S::Available;
    if (in.W) return in.withdrawn();
    if (in.CS == 0) return S::Finishing;
    if (in.PS == 1 && in.CS == 1) return in.suspended();
    return stay;
}

Next suspendedEVRules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.W && in.PS != 0) return in.withdrawn();
    if (in.PS == 2 && in.CS == 2) return S::Charging;
    if (in.CS == 0) return S::Finishing;
    if (in.CL == 0) return S::SuspendedEVSE;
    if (in.PS == 0) return S::Available;
    return stay;
}

Next suspendedEVSERules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.W && in.PS != 0) return in.withdrawn();
    if (in.PS == 2 && in.CS == 2) return in.CL != 0 ? Next(S::Charging) : stay;
    if (in.CS == 0) return S::Finishing;
    if (in.CL != 0) return S::SuspendedEV;
    if (in.PS == 0) return S::Available;
    return stay;
}

Next finishingRules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.AS == 0) return S::Unavailable;
    if (in.PS == 0) return S::Available;
    if (in.CS == 1) return S::Preparing;
    // The charger went on again on a new authorisation and the car drew at
    // once: the reading that would have seen it ready (ChargerState 1:
    // Preparing) was skipped. Without an authorisation (a board that
    // carries out a disable late, a reading that flaps) it waits.
    if (in.PS == 2 && in.CS == 2 && (in.CAS == 1 || in.FC)) return through(S::Preparing);
    return stay;
}

Next unavailableRules(const In& in)
{
    if (in.LBE) return S::Faulted;
    if (in.AS != 1) return stay;
    if (const Next taken = sessionInProgress(in)) return taken;
    if (in.PS == 1) return !in.FC ? S::Preparing : in.CS == 1 ? in.suspended() : S::Available;
    if (in.CS == 1) return in.FC ? S::Available : S::Preparing;
    // Operative again with an authorised car that draws at once: where
    // Available would lead it, as a vehicle seen plugged in (above) goes.
    if (in.PS == 2 && in.CS == 2 && !in.FC && in.CAS == 1) return through(S::Preparing);
    if (in.PS == 2) return in.CS == 2 && in.FC ? S::Charging : S::Available;
    return S::Available;
}

// -----------------------------------------------------------------------------

void apply(Fsm& fsm, Next next)
{
    if (!next)
        return;
    fsm.switchState(makeState(*next.state));
    if (next.actsOnTheSameInputs)
        fsm.actOnTheSameInputs();
}

}  // namespace

void StateInitial::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, initialRules(In(event)));
}

void SessionAffectingState::onEnter(Fsm& fsm)
{
    if (!fsm.isHeld())
        fsm.sessionStatus().setInactive();
}

void SessionAffectingState::onExit(Fsm& fsm)
{
    if (!fsm.isHeld())
        fsm.sessionStatus().setActive();
}

void StateAvailable::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, availableRules(In(event)));
}

StatePreparing::~StatePreparing()
{
    stopTimer(authorizationTimer_);
}

void StatePreparing::onEnter(Fsm& fsm)
{
    // Nobody can authorise while gatewarden is not known: the time to do so
    // counts from when it is.
    timerAwaitsGatewarden_ = !fsm.lastInputs().knowsAuthorisation();
    if (!timerAwaitsGatewarden_)
        startAuthorisationTimer(fsm);
}

void StatePreparing::startAuthorisationTimer(Fsm& fsm)
{
    const Event& inputs = fsm.lastInputs();
    if (inputs.FreeCharging.value || (inputs.ChargingAuthStatus.value != 0 && !inputs.authorisedForAnotherVehicle()))
        return;
    Fsm* machine = &fsm;
    // Runs on the timer thread and enters the machine like any other event.
    startTimer(
        fsm, authorizationTimer_,
        [machine] {
            FsmHandle handle(machine);
            Event expired(handle.getConnectorId());
            expired.TimeToAuthorizeExpired = true;
            handle.postEvent(expired);
        },
        static_cast<int>(timeout_s_) * 1000);
}

void StatePreparing::onExit(Fsm&)
{
    stopTimer(authorizationTimer_);
}

void StatePreparing::handleEvent(Fsm& fsm, const Event& event)
{
    if (timerAwaitsGatewarden_ && event.knowsAuthorisation()) {
        timerAwaitsGatewarden_ = false;
        startAuthorisationTimer(fsm);
    }
    apply(fsm, preparingRules(In(event)));
}

void StateCharging::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, chargingRules(In(event)));
}

void StateSuspendedEV::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, suspendedEVRules(In(event)));
}

void StateSuspendedEVSE::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, suspendedEVSERules(In(event)));
}

void StateFinishing::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, finishingRules(In(event)));
}

void StateReserved::handleEvent(Fsm&, const Event&)
{
    WALLBOX_LOG(3, "Reached invalid state %s", connectorStatusName(getId()));
}

void StateUnavailable::handleEvent(Fsm& fsm, const Event& event)
{
    apply(fsm, unavailableRules(In(event)));
}

void StateFaulted::handleEvent(Fsm& fsm, const Event& event)
{
    if (event.LockedByError.value)
        return;
    std::unique_ptr<State> left = fsm.takePreviousState();
    if (!left) {
        // Only after a cycle that failed midway; waiting beats guessing.
        WALLBOX_LOG(3, "FSM: No state to return to from %s", connectorStatusName(getId()));
        return;
    }
    try {
        left->handleEvent(fsm, event);
    } catch (...) {
        // Keep the way back for the next event.
        if (&fsm.currentState() == this)
            fsm.restorePreviousState(std::move(left));
        throw;
    }
    // The left state's rules chose another state: it is gone with `left`.
    // Otherwise they chose to stay, and that very object is entered again.
    if (&fsm.currentState() == this)
        fsm.switchState(std::move(left));
}

std::unique_ptr<State> makeState(ConnectorStatus id)
{
    switch (id) {
    case S::Initial: return std::make_unique<StateInitial>();
    case S::Available: return std::make_unique<StateAvailable>();
    case S::Preparing: return std::make_unique<StatePreparing>();
    case S::Charging: return std::make_unique<StateCharging>();
    case S::SuspendedEV: return std::make_unique<StateSuspendedEV>();
    case S::SuspendedEVSE: return std::make_unique<StateSuspendedEVSE>();
    case S::Finishing: return std::make_unique<StateFinishing>();
    case S::Reserved: return std::make_unique<StateReserved>();
    case S::Unavailable: return std::make_unique<StateUnavailable>();
    case S::Faulted: return std::make_unique<StateFaulted>();
    }
    throw std::out_of_range("No connector state " + std::to_string(static_cast<std::uint32_t>(id)));
}

}  // namespace morvend::fsm::ocpp16
