#include "fsm/Fsm.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "fsm/Ocpp16States.hpp"
#include "fsm/SessionStore.hpp"

#include <utility>

namespace morvend::fsm {

Fsm::Fsm(const CoreContext& context, const std::optional<StoredSession>& stored)
    : context_(context), current_(std::make_unique<ocpp16::StateInitial>()),
      sessionStatus_(stored && !stored->earlierBoot ? stored->chargingSessionStatus : 0),
      transactionTracker_(context, stored ? std::optional<TransactionRecord>(stored->transaction) : std::nullopt),
      decision_(context.sessions != nullptr, stored, transactionTracker_)
{
}

Fsm::~Fsm() = default;

void Fsm::handleEvent(Event event)
{
    WALLBOX_LOG(7, "FSM: Received event %s", event.toString().c_str());
    const Event received = event;
    event.merge(lastInputs_);
    const StartupDecision::Rules rules = decision_.beforeRules(*this, lastInputs_, received, event);
    WALLBOX_LOG(7, "FSM: Merged event %s", event.toString().c_str());
    lastInputs_ = event;
    if (decision_.takeEndToAnnounce()) {
        // On its own, before a new transaction of this cycle could hide it.
        publish();
    }
    if (rules != StartupDecision::Rules::Skip) {
        // Leaving Initial, the state chosen acts on the same inputs at once.
        actAgain_ = rules == StartupDecision::Rules::RunFromInitial;
        current_->handleEvent(*this, lastInputs_);
        // Ends: only the rules for a skipped state ask for it, and of the
        // states they enter Finishing asks at most for Preparing, which
        // never does.
        while (std::exchange(actAgain_, false))
            current_->handleEvent(*this, lastInputs_);
    }
    decision_.afterRules(*this);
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
    const bool sessionChanged = sessionStatus_.takeChanged();
    const bool transactionChanged = transactionTracker_.takeChanged();
    // Known now to a reader that found it withheld: announced, with its start.
    const bool revealed = withheldRead_ && !withholdsTransaction();
    if (revealed)
        withheldRead_ = false;
    // While held, only a transaction that ended: a restart must not take
    // it up again.
    if (context_.sessions && (!decision_.holdsSession() || transactionChanged)) {
        // A session matters to a restart only with its vehicle: a session
        // flag that a fault flips on an empty connector is not written. A
        // vehicle that is not known (tessard not read) is no end of it.
        const bool noVehicle = lastInputs_.PilotState.present && !lastInputs_.vehicleConnected();
        context_.sessions->save(connectorId(), {noVehicle ? 0 : sessionStatus_.value(), transactionTracker_.record()});
    }
    dbus::SignalEmitter::Changed changed;
    if (sessionChanged)
        changed["ChargingSessionStatus"] = Glib::Variant<guint32>::create(sessionStatus_.value());
    if (transactionChanged || revealed) {
        const std::uint32_t status = transactionTracker_.getStatus();
        changed["TransactionStatus"] = Glib::Variant<guint32>::create(status);
        if (status == 1 || revealed)
            changed["TransactionStartTime"] =
                Glib::Variant<guint32>::create(static_cast<guint32>(transactionTracker_.getStartTime()));
        if (status != 1)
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
