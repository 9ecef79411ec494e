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
    return inputs.authorised() == std::optional<bool>(true);
}

// gatewarden withdrew an authorisation: it reports none (`merged`) where
// the last inputs (`previous`) had one, or did not know it while a
// transaction ran on it.
bool authorisationWithdrawn(const Event& previous, const Event& merged, bool transactionRuns)
{
    if (merged.authorised() != std::optional<bool>(false))
        return false;
    const std::optional<bool> before = previous.authorised();
    return before == std::optional<bool>(true) || (!before && transactionRuns);
}

// Whether the vehicle at the connector is another one than `session`, the
// vehicle of a transaction (none known: ""): tessard reports another
// VehicleSession while a vehicle is connected, or gatewarden's 1 belongs to
// another vehicle. The evidence, or null.
const char* anotherVehicle(const Event& inputs, const std::string& session)
{
    if (session.empty())
        return nullptr;
    if (inputs.vehicleConnected() && inputs.VehicleSession.present && inputs.VehicleSession.value != session)
        return "tessard reports another vehicle at the connector";
    if (inputs.ChargingAuthStatus.present && inputs.ChargingAuthStatus.value == 1 && inputs.AuthorizedSession.present &&
        !inputs.AuthorizedSession.value.empty() && inputs.AuthorizedSession.value != session)
        return "gatewarden's authorisation is another vehicle's";
    return nullptr;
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
                                                                       : Phase::AwaitingPeers),
      followsPeers_(keepsSessions)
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

StartupDecision::Rules StartupDecision::beforeRules(Fsm& fsm, const Event& previous, const Event& received,
                                                    Event& merged)
{
    if (chargerCountedOffFrom_) {
        // An authorisation of the vehicle there now: gatewarden's, or one
        // that counts since tessard reports the vehicle it belongs to (the
        // counting began without one).
        if (authorisationIn(merged)) {
            // The charger as tessard last reported it, unless tessard is
            // not known now.
            if (merged.ChargerState.present && !received.ChargerState.present)
                merged.ChargerState.set(*chargerCountedOffFrom_);
            chargerCountedOffFrom_.reset();
        } else if (chargerOn(received)) {
            // Still on (a board that carries out the switch-off late, a
            // car that pauses and draws again), and still nobody
            // authorises the current.
            chargerCountedOffFrom_ = received.ChargerState.value;
            merged.ChargerState.set(0);
        } else if (received.ChargerState.present) {
            // tessard reports it off.
            chargerCountedOffFrom_.reset();
        }
    }
    const bool transactionRan = fsm.transactionTracker().getStatus() == 1;
    if (phase_ == Phase::Held && merged.VehicleSession.present &&
        merged.VehicleSession.value == fsm.transactionTracker().vehicleSession())
        heldVehicleRead_ = true;
    if (phase_ == Phase::Decided)
        endTransactionOfAnotherVehicle(fsm, merged);
    withdrawn_ = authorisationWithdrawn(previous, merged, transactionRan);
    if (withdrawn_ && phase_ == Phase::Held)
        withdrawnWhileHeld_ = true;
    pendingWithdrawal_ = pendingWithdrawal_ || withdrawn_;
    pendingExpiry_ = pendingExpiry_ || received.TimeToAuthorizeExpired;
    const Rules rules = rulesFor(fsm, previous, received, merged);
    if (rules == Rules::Skip)
        return rules;
    merged.AuthorisationWithdrawn = std::exchange(pendingWithdrawal_, false);
    merged.TimeToAuthorizeExpired = std::exchange(pendingExpiry_, false);
    anotherVehicleForRules_ = std::exchange(pendingAnotherVehicle_, false);
    // tessard switches the charger off at a withdrawal: it counts as off
    // already, so that no state entered now takes the current that still
    // flows for a charge of no authorisation. So in the cycle of the
    // withdrawal, and in the first one with tessard's values after a
    // withdrawal met while they were not known (tessard, back from a
    // restart, may report a reading from before its switch-off). The
    // release of a hold counts it by its own rule (rulesFor).
    if (merged.AuthorisationWithdrawn && phase_ == Phase::Decided)
        countChargerAsOffIfUnauthorised(merged, anotherVehicleForRules_ ? "(it was another vehicle's)"
                                                                        : "(gatewarden withdrew it)");
    return rules;
}

void StartupDecision::endTransactionOfAnotherVehicle(Fsm& fsm, const Event& inputs)
{
    TransactionTracker& tracker = fsm.transactionTracker();
    if (tracker.getStatus() != 1)
        return;
    const char* evidence = anotherVehicle(inputs, tracker.vehicleSession());
    if (!evidence)
        return;
    const auto started = static_cast<long long>(tracker.getStartTime());
    tracker.stopNow();
    // Announced on its own, before a transaction of the vehicle there now
    // could hide it; the rules take it as the end of the earlier charge.
    announceEnd_ = true;
    pendingWithdrawal_ = true;
    pendingAnotherVehicle_ = true;
    WALLBOX_LOG(6, "FSM: PB %u connector %u: %s: the transaction running since %lld has ended",
                inputs.connector.powerBoard, inputs.connector.connector, evidence, started);
}

StartupDecision::Rules StartupDecision::rulesFor(const Fsm& fsm, const Event& previous, const Event& received,
                                                 Event& merged)
{
    if (!followsPeers_)
        return Rules::Run;
    const bool waitEnds = received.StoredSessionWaitOver && !waitOver_;
    waitOver_ = waitOver_ || received.StoredSessionWaitOver;
    firstReadsDone_ = firstReadsDone_ || received.FirstReadsDone;
    if (!merged.knowsTessard()) {
        // Nothing is derived from what was not read.
        if (phase_ == Phase::Held && waitEnds)
            WALLBOX_LOG(6, "FSM: PB %u connector %u: the stored session waits for tessard's values",
                        merged.connector.powerBoard, merged.connector.connector);
        return Rules::Skip;
    }
    // The first values of tessard (at the start, or after it was not known)
    // are present values, however they came: a session may have begun or
    // ended unseen.
    if (!previous.knowsTessard())
        merged.PresentValues = true;
    const bool initial = fsm.currentStateId() == static_cast<std::uint32_t>(ConnectorStatus::Initial);
    switch (phase_) {
    case Phase::Held:
        if (!peersKnown(merged))
            return Rules::Skip;
        // A charger that is on counts for the held transaction unless
        // gatewarden says that nothing authorises it, or the vehicle is
        // another than the transaction's.
        if (fsm.transactionTracker().getStatus() != 1 || merged.authorised() == std::optional<bool>(false) ||
            anotherVehicle(merged, fsm.transactionTracker().vehicleSession()))
            countChargerAsOffIfUnauthorised(merged, withdrawn_ ? "(gatewarden withdrew it)" : "known");
        break;
    case Phase::AwaitingPeers:
        // gatewarden's first answer decides whether a vehicle waits for an
        // authorisation: leaving Initial waits for it while it may come.
        if (!merged.knowsAuthorisation() && !firstReadsDone_)
            return Rules::Skip;
        countChargerAsOffIfUnauthorised(merged, withdrawn_ ? "(gatewarden withdrew it)" : "known");
        break;
    case Phase::Decided:
        break;
    }
    if (!initial)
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
        else
            endHeldTransactionOfAnotherVehicle(fsm);
        return;
    case Phase::AwaitingPeers:
        if (peersKnown(inputs))
            endWaitForPeers(fsm);
        return;
    case Phase::Decided:
        break;
    }
    // The vehicle there now, in a session, has a transaction when the
    // state reached would start one for it (the rules may have kept the
    // state the earlier vehicle's transaction ran in).
    if (std::exchange(anotherVehicleForRules_, false) && inSession(fsm))
        fsm.transactionTracker().checkStart(fsm.lastInputs());
    if (!std::exchange(withdrawn_, false))
        return;
    // The state exit (if the rules ran and left the state) checked them
    // already; where none came (a state that waits, rules that did not run)
    // they are checked here.
    TransactionTracker& tracker = fsm.transactionTracker();
    const auto started = static_cast<long long>(tracker.getStartTime());
    if (tracker.getStatus() != 1 || !stopAtWithdrawal(fsm))
        return;
    WALLBOX_LOG(6, "FSM: PB %u connector %u: gatewarden withdrew the authorisation: the transaction running since "
                   "%lld has ended",
                fsm.connectorId().powerBoard, fsm.connectorId().connector, started);
}

Event StartupDecision::stopCheckInputs(const Event& inputs) const
{
    if (!followsPeers_ || inputs.knowsAuthorisation())
        return inputs;
    Event counted = inputs;
    counted.ChargingAuthStatus.set(1);
    return counted;
}

bool StartupDecision::peersKnown(const Event& inputs) const
{
    return inputs.knowsTessard() && (inputs.knowsAuthorisation() || (phase_ == Phase::Held && waitOver_));
}

const char* StartupDecision::stopAtWithdrawal(Fsm& fsm)
{
    TransactionTracker& tracker = fsm.transactionTracker();
    Event withdrawal = fsm.lastInputs();
    if (withdrawal.authorised() == std::optional<bool>(true)) {
        // Another authorisation came since: the withdrawn one is checked.
        withdrawal.ChargingAuthStatus.set(0);
        withdrawal.FreeCharging.set(false);
    }
    tracker.checkStop(withdrawal);
    return tracker.getStatus() == 1 ? nullptr : "gatewarden withdrew its authorisation";
}

void StartupDecision::countChargerAsOffIfUnauthorised(Event& merged, const char* why)
{
    if (!merged.vehicleConnected() || !chargerOn(merged) || authorisationIn(merged))
        return;
    // A charger that counts as off already reads 0 here (until tessard
    // reports it off or an authorisation comes): this is where the
    // counting begins.
    chargerCountedOffFrom_ = merged.ChargerState.value;
    merged.ChargerState.set(0);
    WALLBOX_LOG(6, "FSM: PB %u connector %u: a vehicle at a charger that is on without an authorisation %s: it "
                   "waits for one, the charger counts as off until tessard reports it off",
                merged.connector.powerBoard, merged.connector.connector, why);
}

void StartupDecision::endHeldTransactionOfAnotherVehicle(Fsm& fsm)
{
    TransactionTracker& tracker = fsm.transactionTracker();
    const Event& inputs = fsm.lastInputs();
    if (tracker.getStatus() != 1 || tracker.vehicleSession().empty() || !inputs.VehicleSession.present ||
        inputs.VehicleSession.value == tracker.vehicleSession())
        return;
    const auto started = static_cast<long long>(tracker.getStartTime());
    tracker.stopNow();
    // The release of the hold decides the session on the inputs then; the
    // charge of this transaction is over whatever comes.
    if (inputs.PilotState.present && !inputs.vehicleConnected()) {
        // Said as the release of the hold says it when it comes first.
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the transaction running since %lld has ended: the session ended "
                       "while morvend was away",
                    inputs.connector.powerBoard, inputs.connector.connector, started);
        return;
    }
    WALLBOX_LOG(6, "FSM: PB %u connector %u: %s: the stored transaction running since %lld has ended",
                inputs.connector.powerBoard, inputs.connector.connector,
                inputs.vehicleConnected() ? "tessard reports another vehicle at the connector"
                                          : "tessard reports another VehicleSession of the connector",
                started);
}

const char* StartupDecision::heldTransactionEnd(Fsm& fsm)
{
    if (!inSession(fsm))
        return "the session ended while morvend was away";
    // Whatever the state: the transaction is not the vehicle's there now.
    if (const char* evidence = anotherVehicle(fsm.lastInputs(), fsm.transactionTracker().vehicleSession()))
        return evidence;
    switch (static_cast<ConnectorStatus>(fsm.currentStateId())) {
    case ConnectorStatus::Preparing:
    case ConnectorStatus::Finishing:
        // tessard switches the charger off when a session ends while
        // gatewarden is away: a vehicle at a charger that is off waits for
        // an authorisation of its own. So does one at a charger that
        // nothing authorises (it counts as off).
        return fsm.lastInputs().authorised() == std::optional<bool>(false)
                   ? "nothing authorises it, the charger counts as off"
                   : "the charger is off, the session ended while morvend was away";
    default:
        break;
    }
    // Checked as the exit of the state would check them. An authorisation
    // not known yet counts as holding, until it comes (a withdrawal then).
    TransactionTracker& tracker = fsm.transactionTracker();
    tracker.checkStop(stopCheckInputs(fsm.lastInputs()));
    return tracker.getStatus() == 1 ? nullptr : "a condition to stop it holds";
}

void StartupDecision::endHold(Fsm& fsm)
{
    phase_ = Phase::Decided;
    withdrawn_ = false;
    const bool withdrawnWhileHeld = std::exchange(withdrawnWhileHeld_, false);
    const bool session = inSession(fsm);
    fsm.sessionStatus().set(session ? 1 : 0);
    const framework::ConnectorId& connector = fsm.connectorId();
    TransactionTracker& tracker = fsm.transactionTracker();
    const auto started = static_cast<long long>(tracker.getStartTime());
    const bool heldTransaction = tracker.getStatus() == 1;
    if (heldTransaction) {
        const char* ended = heldTransactionEnd(fsm);
        if (!ended && withdrawnWhileHeld)
            ended = stopAtWithdrawal(fsm);
        if (!ended) {
            WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on, with the transaction running since %lld%s",
                        connector.powerBoard, connector.connector, started,
                        fsm.lastInputs().knowsAuthorisation() ? ""
                                                              : " (gatewarden's authorisation is checked when it comes)");
            return;
        }
        tracker.stopNow();
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the transaction running since %lld has ended: %s",
                    connector.powerBoard, connector.connector, started, ended);
        if (!session)
            return;
        // On its own, before a transaction of the charge there now could
        // hide it.
        fsm.publish();
    } else if (!session) {
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session ended while morvend was away", connector.powerBoard,
                    connector.connector);
        return;
    }
    tracker.checkStart(fsm.lastInputs());
    if (!heldTransaction)
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on", connector.powerBoard, connector.connector);
    else if (tracker.getStatus() == 1)
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on, with a transaction of its own since %lld",
                    connector.powerBoard, connector.connector, static_cast<long long>(tracker.getStartTime()));
    else
        WALLBOX_LOG(6, "FSM: PB %u connector %u: a session without transaction goes on", connector.powerBoard,
                    connector.connector);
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
