#include "fsm/StartupDecision.hpp"

#include "framework/Logger.hpp"
#include "fsm/ConnectorStatus.hpp"
#include "fsm/Fsm.hpp"

#include <algorithm>

namespace morvend::fsm {

namespace {

// tessard reported the charger on: ChargerState 1 or 2.
bool chargerOn(const Event& inputs)
{
    return inputs.ChargerState.present && (inputs.ChargerState.value == 1 || inputs.ChargerState.value == 2);
}

// An authorisation that gatewarden reported: ChargingAuthStatus 1, or free
// charging.
bool authorisationIn(const Event& inputs)
{
    return (inputs.ChargingAuthStatus.present && inputs.ChargingAuthStatus.value == 1) ||
           (inputs.FreeCharging.present && inputs.FreeCharging.value);
}

// gatewarden withdrew its authorisation: ChargingAuthStatus 1 before, 0 now.
bool authorisationWithdrawn(const Event& previous, const Event& received)
{
    return received.ChargingAuthStatus.present && received.ChargingAuthStatus.value == 0 &&
           previous.ChargingAuthStatus.present && previous.ChargingAuthStatus.value == 1;
}

// Whether the machine's state belongs to a charging session (any but
// Initial, Available and Unavailable).
bool inSession(const Fsm& fsm)
{
    const auto state = static_cast<ConnectorStatus>(fsm.currentStateId());
    return state != ConnectorStatus::Initial && state != ConnectorStatus::Available &&
           state != ConnectorStatus::Unavailable;
}

}  // namespace

StartupDecision::StartupDecision(bool keepsSessions, const std::optional<StoredSession>& stored,
                                 TransactionTracker& tracker)
    : phase_(!keepsSessions                                           ? Phase::Decided
             : stored && !stored->earlierBoot && stored->inProgress() ? Phase::Held
                                                                       : Phase::AwaitingPeers)
{
    if (!stored || !stored->earlierBoot || tracker.getStatus() != 1)
        return;
    // Not at this boot's time: the outage was no charging time.
    tracker.stopAt(std::max(tracker.getStartTime(), stored->lastKnownRunning_s));
    WALLBOX_LOG(6,
                "FSM: the device restarted since the transaction running since %lld was stored: it has ended "
                "at %lld, when the device was last known to run",
                static_cast<long long>(tracker.getStartTime()), static_cast<long long>(tracker.getStopTime()));
    announceEnd_ = keepsSessions;
}

StartupDecision::Rules StartupDecision::beforeRules(const Fsm& fsm, const Event& previous, const Event& received,
                                                    Event& merged)
{
    if (chargerCountedOffFrom_) {
        if (received.ChargerState.present) {
            // tessard's own report wins.
            chargerCountedOffFrom_.reset();
        } else if (authorisationIn(received)) {
            // The charger as tessard last reported it.
            merged.ChargerState.set(*chargerCountedOffFrom_);
            chargerCountedOffFrom_.reset();
        }
    }
    if (phase_ == Phase::Decided) {
        withdrawn_ = authorisationWithdrawn(previous, received);
        return Rules::Run;
    }
    // The first values of tessard are present values, however they came: a
    // session may have begun unseen.
    if (merged.knowsTessard() && !previous.knowsTessard())
        merged.PresentValues = true;
    const bool waitEnds = received.StoredSessionWaitOver && !waitOver_;
    waitOver_ = waitOver_ || received.StoredSessionWaitOver;
    if (phase_ == Phase::Held) {
        if (!peersKnown(merged)) {
            if (waitEnds && !merged.knowsTessard())
                WALLBOX_LOG(6, "FSM: PB %u connector %u: the stored session waits for tessard's values",
                            merged.connector.powerBoard, merged.connector.connector);
            return Rules::Skip;
        }
        if (fsm.transactionTracker().getStatus() != 1)
            countChargerAsOffIfUnauthorised(merged);
        merged.PresentValues = true;
        return Rules::RunFromInitial;
    }
    countChargerAsOffIfUnauthorised(merged);
    if (fsm.currentStateId() != static_cast<std::uint32_t>(ConnectorStatus::Initial))
        return Rules::Run;
    merged.PresentValues = true;
    return Rules::RunFromInitial;
}

void StartupDecision::afterRules(Fsm& fsm)
{
    const Event& inputs = fsm.lastInputs();
    switch (phase_) {
    case Phase::Held:
        if (peersKnown(inputs))
            endHold(fsm);
        return;
    case Phase::AwaitingPeers:
        if (peersKnown(inputs))
            endWaitForPeers(fsm);
        return;
    case Phase::Decided:
        break;
    }
    if (std::exchange(withdrawn_, false))
        checkStopAtWithdrawal(fsm);
    if (!authorisationCheckDue_ || !inputs.knowsGatewarden())
        return;
    authorisationCheckDue_ = false;
    TransactionTracker& tracker = fsm.transactionTracker();
    if (tracker.getStatus() != 1)
        return;
    tracker.checkStop(inputs);
    if (tracker.getStatus() == 0)
        WALLBOX_LOG(6, "FSM: PB %u connector %u: gatewarden's authorisation ends the transaction taken up before it "
                       "was known",
                    fsm.connectorId().powerBoard, fsm.connectorId().connector);
}

bool StartupDecision::peersKnown(const Event& inputs) const
{
    return inputs.knowsTessard() && (inputs.knowsGatewarden() || (phase_ == Phase::Held && waitOver_));
}

void StartupDecision::checkStopAtWithdrawal(Fsm& fsm)
{
    const auto state = static_cast<ConnectorStatus>(fsm.currentStateId());
    TransactionTracker& tracker = fsm.transactionTracker();
    if ((state != ConnectorStatus::Preparing && state != ConnectorStatus::Finishing) || tracker.getStatus() != 1)
        return;
    tracker.checkStop(fsm.lastInputs());
    if (tracker.getStatus() == 0)
        WALLBOX_LOG(6, "FSM: PB %u connector %u: gatewarden withdrew the authorisation at a charger that is off: "
                       "the transaction running since %lld has ended",
                    fsm.connectorId().powerBoard, fsm.connectorId().connector,
                    static_cast<long long>(tracker.getStartTime()));
}

void StartupDecision::countChargerAsOffIfUnauthorised(Event& merged)
{
    if (!merged.vehicleConnected() || !chargerOn(merged) || authorisationIn(merged))
        return;
    // A charger that counts as off already reads 0 here (until tessard
    // reports it again): this is where the counting begins.
    chargerCountedOffFrom_ = merged.ChargerState.value;
    merged.ChargerState.set(0);
    WALLBOX_LOG(6, "FSM: PB %u connector %u: a vehicle at a charger that is on without an authorisation known: it "
                   "waits for one, the charger counts as off until tessard reports it again",
                merged.connector.powerBoard, merged.connector.connector);
}

const char* StartupDecision::heldTransactionEnd(Fsm& fsm)
{
    switch (static_cast<ConnectorStatus>(fsm.currentStateId())) {
    case ConnectorStatus::Charging:
    case ConnectorStatus::SuspendedEV:
    case ConnectorStatus::SuspendedEVSE:
    case ConnectorStatus::Faulted:
        break;
    case ConnectorStatus::Preparing:
    case ConnectorStatus::Finishing:
        // tessard switches the charger off when a session ends while
        // gatewarden is away: a vehicle at a charger that is off waits for
        // an authorisation of its own.
        return "the charger is off, the session ended while morvend was away";
    default:
        return "the session ended while morvend was away";
    }
    // Checked as the exit of the state would check them. An authorisation
    // not known yet counts as holding, until it comes.
    Event present = fsm.lastInputs();
    if (!present.knowsGatewarden()) {
        present.ChargingAuthStatus.set(1);
        authorisationCheckDue_ = true;
    }
    TransactionTracker& tracker = fsm.transactionTracker();
    tracker.checkStop(present);
    return tracker.getStatus() == 1 ? nullptr : "a condition to stop it holds";
}

void StartupDecision::endHold(Fsm& fsm)
{
    phase_ = Phase::Decided;
    const bool session = inSession(fsm);
    fsm.sessionStatus().set(session ? 1 : 0);
    const framework::ConnectorId& connector = fsm.connectorId();
    TransactionTracker& tracker = fsm.transactionTracker();
    const auto started = static_cast<long long>(tracker.getStartTime());
    if (tracker.getStatus() == 1) {
        const char* ended = heldTransactionEnd(fsm);
        if (!ended) {
            WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on, with the transaction running since %lld%s",
                        connector.powerBoard, connector.connector, started,
                        fsm.lastInputs().knowsGatewarden() ? "" : " (gatewarden's authorisation is checked when it comes)");
            return;
        }
        tracker.stopNow();
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the transaction running since %lld has ended: %s",
                    connector.powerBoard, connector.connector, started, ended);
        if (session)
            WALLBOX_LOG(6, "FSM: PB %u connector %u: a session without transaction goes on", connector.powerBoard,
                        connector.connector);
    } else if (session) {
        tracker.checkStart(fsm.lastInputs());
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on", connector.powerBoard, connector.connector);
    } else {
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session ended while morvend was away", connector.powerBoard,
                    connector.connector);
    }
}

void StartupDecision::endWaitForPeers(Fsm& fsm)
{
    phase_ = Phase::Decided;
    if (!inSession(fsm))
        return;
    TransactionTracker& tracker = fsm.transactionTracker();
    tracker.checkStart(fsm.lastInputs());
    if (tracker.getStatus() == 1)
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the vehicle charges with gatewarden's authorisation: a transaction "
                       "starts",
                    fsm.connectorId().powerBoard, fsm.connectorId().connector);
}

}  // namespace morvend::fsm
