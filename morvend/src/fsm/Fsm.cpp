#include "fsm/Fsm.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "fsm/Ocpp16States.hpp"
#include "fsm/SessionStore.hpp"

namespace morvend::fsm {

Fsm::Fsm(const CoreContext& context, const std::optional<StoredSession>& stored)
    : context_(context), current_(std::make_unique<ocpp16::StateInitial>()),
      sessionStatus_(stored ? stored->chargingSessionStatus : 0),
      transactionTracker_(context, stored ? std::optional<TransactionRecord>(stored->transaction) : std::nullopt),
      held_(stored && stored->inProgress())
{
}

Fsm::~Fsm() = default;

void Fsm::handleEvent(Event event)
{
    WALLBOX_LOG(7, "FSM: Received event %s", event.toString().c_str());
    // A value that tessard reported, not the default of a failed read.
    const bool vehicleKnown = event.PresentValues && event.PilotState.present && event.PilotState.value >= 0;
    event.merge(lastInputs_);
    WALLBOX_LOG(7, "FSM: Merged event %s", event.toString().c_str());
    lastInputs_ = event;
    current_->handleEvent(*this, lastInputs_);
    if (vehicleKnown && held_)
        endHold();
    publish();
}

void Fsm::endHold()
{
    held_ = false;
    const auto state = static_cast<ConnectorStatus>(current_->getId());
    const bool inSession =
        state != ConnectorStatus::Initial && state != ConnectorStatus::Available && state != ConnectorStatus::Unavailable;
    sessionStatus_.set(inSession ? 1 : 0);
    const framework::ConnectorId& connector = connectorId();
    const auto started = static_cast<long long>(transactionTracker_.getStartTime());
    if (transactionTracker_.getStatus() == 1 && inSession) {
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on, with the transaction running since %lld",
                    connector.powerBoard, connector.connector, started);
    } else if (transactionTracker_.getStatus() == 1) {
        transactionTracker_.stopNow();
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session and the transaction running since %lld ended while "
                       "morvend was away",
                    connector.powerBoard, connector.connector, started);
    } else if (inSession) {
        transactionTracker_.checkStart(lastInputs_);
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session goes on", connector.powerBoard, connector.connector);
    } else {
        WALLBOX_LOG(6, "FSM: PB %u connector %u: the session ended while morvend was away", connector.powerBoard,
                    connector.connector);
    }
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
    if ((sessionChanged || transactionChanged) && context_.sessions)
        context_.sessions->save(connectorId(), {sessionStatus_.value(), transactionTracker_.record()});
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
