#include "fsm/Fsm.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "fsm/Ocpp16States.hpp"

namespace morvend::fsm {

Fsm::Fsm(const CoreContext& context)
    : context_(context), current_(std::make_unique<ocpp16::StateInitial>()), transactionTracker_(context)
{
}

Fsm::~Fsm() = default;

void Fsm::handleEvent(Event event)
{
    WALLBOX_LOG(7, "FSM: Received event %s", event.toString().c_str());
    event.merge(lastInputs_);
    WALLBOX_LOG(7, "FSM: Merged event %s", event.toString().c_str());
    lastInputs_ = event;
    current_->handleEvent(*this, lastInputs_);
    publish();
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
    dbus::SignalEmitter::Changed changed;
    if (sessionStatus_.takeChanged())
        changed["ChargingSessionStatus"] = Glib::Variant<guint32>::create(sessionStatus_.value());
    if (transactionTracker_.takeChanged()) {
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
