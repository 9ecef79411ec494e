#include "fsm/Fsm.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "fsm/Ocpp16States.hpp"
#include "fsm/SessionStore.hpp"

#include <algorithm>
#include <utility>

namespace morvend::fsm {

namespace {

bool earlierBoot(const std::optional<StoredSession>& stored)
{
    return stored && stored->earlierBoot;
}

}  // namespace

Fsm::Fsm(const CoreContext& context, const std::optional<StoredSession>& stored)
    : context_(context), current_(std::make_unique<ocpp16::StateInitial>()),
      sessionStatus_(stored && !stored->earlierBoot ? stored->chargingSessionStatus : 0),
      transactionTracker_(context, stored ? std::optional<TransactionRecord>(stored->transaction) : std::nullopt),
      held_(stored && !stored->earlierBoot && stored->inProgress()),
      awaitingPeers_(context.sessions != nullptr && (!stored || stored->earlierBoot))
{
    if (earlierBoot(stored) && transactionTracker_.getStatus() == 1) {
        // Not at this boot's time: the outage was no charging time.
        transactionTracker_.stopAt(std::max(transactionTracker_.getStartTime(), stored->lastKnownRunning_s));
        announceEndFirst_ = true;
        WALLBOX_LOG(6,
                    "FSM: the device restarted since the transaction running since %lld was stored: it has ended "
                    "at %lld, when the device was last known to run",
                    static_cast<long long>(transactionTracker_.getStartTime()),
                    static_cast<long long>(transactionTracker_.getStopTime()));
    }
}

Fsm::~Fsm() = default;

void Fsm::handleEvent(Event event)
{
    WALLBOX_LOG(7, "FSM: Received event %s", event.toString().c_str());
    // A value that tessard reported, not the default of a failed read (or
    // of an absent tessard).
    const bool tessardValues = event.FromTessard && event.PilotState.present && event.PilotState.value >= 0;
    const bool gatewardenValues = event.FromGatewarden && event.ChargingAuthStatus.present;
    const bool deciding = held_ || awaitingPeers_;
    // While held or waiting, the first values of tessard are the present
    // ones, however they came: the session may have begun unseen.
    if (deciding && tessardValues && !tessardKnown_)
        event.PresentValues = true;
    freeChargingKnown_ = freeChargingKnown_ || (event.FromGatewarden && event.FreeCharging.present);
    const bool chargerReported = event.FromTessard && event.ChargerState.present;
    const bool authorisation =
        event.FromGatewarden && ((event.ChargingAuthStatus.present && event.ChargingAuthStatus.value == 1) ||
                                 (event.FreeCharging.present && event.FreeCharging.value));
    event.merge(lastInputs_);
    if (chargerCountedOff_ && (chargerReported || authorisation)) {
        // tessard's own report wins; an authorisation finds the charger as
        // tessard last reported it.
        chargerCountedOff_ = false;
        if (!chargerReported)
            event.ChargerState.set(reportedChargerState_);
    }
    WALLBOX_LOG(7, "FSM: Merged event %s", event.toString().c_str());
    lastInputs_ = event;
    if (announceEndFirst_) {
        // On its own, before a new transaction of this cycle could hide it.
        announceEndFirst_ = false;
        publish();
    }
    actAgain_ = false;
    current_->handleEvent(*this, lastInputs_);
    // Ends: only the rules for a skipped state ask for it, and the state
    // they enter (Preparing) never does.
    while (std::exchange(actAgain_, false))
        current_->handleEvent(*this, lastInputs_);
    if (deciding) {
        tessardKnown_ = tessardKnown_ || tessardValues;
        gatewardenKnown_ = gatewardenKnown_ || gatewardenValues;
        waitOver_ = waitOver_ || event.StoredSessionWaitOver;
        if (held_ && tessardKnown_ && (gatewardenKnown_ || waitOver_))
            endHold();
        else if (awaitingPeers_ && tessardKnown_ && gatewardenKnown_)
            endWaitForPeers();
    } else if (authorisationCheckDue_ && gatewardenValues) {
        authorisationCheckDue_ = false;
        if (transactionTracker_.getStatus() == 1) {
            transactionTracker_.checkStop(lastInputs_);
            if (transactionTracker_.getStatus() == 0)
                WALLBOX_LOG(6, "FSM: PB %u connector %u: gatewarden's authorisation ends the transaction taken up "
                               "before it was known",
                            connectorId().powerBoard, connectorId().connector);
        }
    }
    if (!deciding && event.PresentValues && event.FromTessard && transactionTracker_.getStatus() == 1 &&
        vehicleAtChargerOff()) {
        // tessard, read again after it was away, switched the charger off
        // at its start: the charge there was not one to go on (another car,
        // or a new boot), and the car waits for an authorisation of its own.
        transactionTracker_.stopNow();
        WALLBOX_LOG(6, "FSM: PB %u connector %u: tessard, back, reports the vehicle at a charger that is off: the "
                       "transaction running since %lld has ended",
                    connectorId().powerBoard, connectorId().connector,
                    static_cast<long long>(transactionTracker_.getStartTime()));
    }
    publish();
}

const char* Fsm::heldTransactionEnd()
{
    const auto state = static_cast<ConnectorStatus>(current_->getId());
    switch (state) {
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
    Event present = lastInputs_;
    if (!gatewardenKnown_) {
        present.ChargingAuthStatus.set(1);
        authorisationCheckDue_ = true;
    }
    transactionTracker_.checkStop(present);
    return transactionTracker_.getStatus() == 1 ? nullptr : "a condition to stop it holds";
}

void Fsm::endHold()
{
    // Decided while still held: the hooks of the switch leave the stored
    // session and transaction alone.
    if (transactionTracker_.getStatus() != 1 && gatewardenKnown_ && chargerOnWithoutAuthorisation()) {
        countChargerAsOff();
        takeStateFromPresentValues();
    }
    held_ = false;
    const bool session = inSession();
    sessionStatus_.set(session ? 1 : 0);
    const framework::ConnectorId& connector = connectorId();
    const auto started = static_cast<long long>(transactionTracker_.getStartTime());
    if (transactionTracker_.getStatus() == 1) {
        const char* ended = heldTransactionEnd();
        if (!ended) {
            WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on, with the transaction running since %lld%s",
                        connector.powerBoard, connector.connector, started,
                        gatewardenKnown_ ? "" : " (gatewarden's authorisation is checked when it comes)");
            return;
        }
        transactionTracker_.stopNow();
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the transaction running since %lld has ended: %s",
                    connector.powerBoard, connector.connector, started, ended);
        if (session)
            WALLBOX_LOG(6, "FSM: PB %u connector %u: a session without transaction goes on", connector.powerBoard,
                        connector.connector);
    } else if (session) {
        transactionTracker_.checkStart(lastInputs_);
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on", connector.powerBoard, connector.connector);
    } else {
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session ended while morvend was away", connector.powerBoard,
                    connector.connector);
    }
}

void Fsm::endWaitForPeers()
{
    // The rules ran on gatewarden's defaults until now (free charging, say):
    // the state is taken anew from what both peers report.
    if (chargerOnWithoutAuthorisation())
        countChargerAsOff();
    takeStateFromPresentValues();
    awaitingPeers_ = false;
    if (!inSession())
        return;
    transactionTracker_.checkStart(lastInputs_);
    if (transactionTracker_.getStatus() == 1)
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the vehicle charges with gatewarden's authorisation: a transaction "
                       "starts",
                    connectorId().powerBoard, connectorId().connector);
}

bool Fsm::inSession() const
{
    const auto state = static_cast<ConnectorStatus>(current_->getId());
    return state != ConnectorStatus::Initial && state != ConnectorStatus::Available &&
           state != ConnectorStatus::Unavailable;
}

bool Fsm::chargerOnWithoutAuthorisation() const
{
    const Event& in = lastInputs_;
    const bool vehicle = in.PilotState.present && (in.PilotState.value == 1 || in.PilotState.value == 2);
    const bool chargerOn = in.ChargerState.present && (in.ChargerState.value == 1 || in.ChargerState.value == 2);
    const bool authorised = in.ChargingAuthStatus.value == 1 || (freeChargingKnown_ && in.FreeCharging.value);
    return vehicle && chargerOn && !authorised;
}

bool Fsm::vehicleAtChargerOff() const
{
    const Event& in = lastInputs_;
    const bool vehicle = in.PilotState.present && (in.PilotState.value == 1 || in.PilotState.value == 2);
    return vehicle && in.ChargerState.present && in.ChargerState.value == 0;
}

void Fsm::countChargerAsOff()
{
    reportedChargerState_ = lastInputs_.ChargerState.value;
    lastInputs_.ChargerState.set(0);
    chargerCountedOff_ = true;
    WALLBOX_LOG(6, "FSM: PB %u connector %u: a vehicle at a charger that is on without an authorisation known: it "
                   "waits for one, the charger counts as off until tessard reports it again",
                connectorId().powerBoard, connectorId().connector);
}

void Fsm::takeStateFromPresentValues()
{
    const ConnectorStatus state = ocpp16::stateForPresentValues(lastInputs_);
    if (static_cast<std::uint32_t>(state) != current_->getId())
        switchState(ocpp16::makeState(state));
}

void Fsm::switchState(std::unique_ptr<State> next)
{
    WALLBOX_LOG(7, "FSM: Switching states from '%s' to '%s'", connectorStatusName(current_->getId()),
                  connectorStatusName(next->getId()));
    current_->onExit(*this);
    current_->onExitState(*this);
    previous_ = std::move(current_);
    current_ = std::move(next);
    ++entries_;
    current_->onEnter(*this);
    current_->onEnterState(*this);
}

void Fsm::publish()
{
    const bool sessionChanged = sessionStatus_.takeChanged();
    const bool transactionChanged = transactionTracker_.takeChanged();
    if (context_.sessions && !held_) {
        // A session matters to a restart only with its vehicle: a session
        // flag that a fault flips on an empty connector is not written.
        const std::int32_t pilot = lastInputs_.PilotState.value;
        const bool vehicle = lastInputs_.PilotState.present && (pilot == 1 || pilot == 2);
        context_.sessions->save(connectorId(), {vehicle ? sessionStatus_.value() : 0, transactionTracker_.record()});
    }
    dbus::SignalEmitter::Changed changed;
    if (sessionChanged)
        changed["ChargingSessionStatus"] = Glib::Variant<guint32>::create(sessionStatus_.value());
    if (transactionChanged) {
        const std::uint32_t status = transactionTracker_.getStatus();
        changed["TransactionStatus"] = Glib::Variant<guint32>::create(status);
        if (status == 1)
            changed["TransactionStartTime"] =
                Glib::Variant<guint32>::create(static_cast<guint32>(transactionTracker_.getStartTime()));
        else
            changed["TransactionStopTime"] =
                Glib::Variant<guint32>::create(static_cast<guint32>(transactionTracker_.getStopTime()));
    }
    if (!changed.empty())
        emit(connectorId(), changed);
}

void Fsm::publishStatus(std::uint32_t status, const framework::ConnectorId& connector) const
{
    emit(connector, {{"Status", Glib::Variant<guint32>::create(status)}});
}

void Fsm::emit(const framework::ConnectorId& connector, const dbus::SignalEmitter::Changed& changed) const
{
    if (context_.emitter)
        context_.emitter->emitPropertiesChanged(connector.toObjectPath(dbus::names::rootPath),
                                                dbus::names::state2Charging, changed);
}

}  // namespace morvend::fsm
