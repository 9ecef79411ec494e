#pragma once

#include "interfaces/EvseStateObserver.hpp"

#include <kex/ChargePlatform.hpp>
#include <kex/StatusRecords.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace PowerBoardManager {

class ErrorParser;

// The EVSE state observers of the power board and their notification.
//
// Every notification is queued and delivered on one notifier thread of this
// object, in the order in which it was queued, so observers see charger
// state, errors, warnings and link status in the order they happened and a
// slow observer never holds up the worker that reported the event. Within
// one notification the observers are called in registration order; an
// observer that throws is logged and the next one is called.
//
// Observers are not owned. unregisterEvseStateObserver returns only when no
// call to an observer is running any more (unless it is called from inside
// such a call), and the destructor stops the notifier thread, discarding
// notifications not yet delivered, before it returns. So an observer may go
// once it is unregistered or the Observable is destroyed.
class Observable {
public:
    using Observer = Interfaces::Generic::EvseStateObserver;
    using ErrorList = std::vector<Kovanta_ChargePlatform::PowerBoardError>;

    Observable();
    ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // Appends `observer` (a null pointer is ignored; one registered twice is
    // called twice). Any thread.
    void registerEvseStateObserver(Observer* observer);
    // Removes every entry of `observer`, then waits for a running delivery.
    // Must not be called while holding a lock that an observer call takes.
    void unregisterEvseStateObserver(Observer* observer);

    // Queue one notification to every observer. Any thread; never block.
    void notifyChargerState(Kovanta_ChargePlatform::ChargerState chargerState,
                            Kovanta_ChargePlatform::PilotState pilotState);
    void notifyPowerBoardErrorState(const ErrorList& errors);
    void notifyPowerBoardWarningState(const ErrorList& warnings);
    void notifyPowerBoardCommunicationStatus(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status);
    // The three notifications of one EVSE status, delivered back to back
    // (nothing else comes between them).
    void notifyEvseState(Kovanta_ChargePlatform::ChargerState chargerState,
                         Kovanta_ChargePlatform::PilotState pilotState, const ErrorList& errors,
                         const ErrorList& warnings);

    // The data store's EVSE notification: takes charger state, pilot state
    // and fault codes from the record of the update that queued it, splits
    // the codes with `errorParser` (every code is an error without one) and
    // queues notifyEvseState. It holds this Observable weakly, so it does
    // nothing once the Observable is gone (the store may keep it longer).
    // Fits DataStorageManager::setEvseNotifyCallback.
    std::function<void(const Kex::EvseStatusExtended&)> getEvseNotifyCallback(
        std::shared_ptr<const ErrorParser> errorParser);

    // A link-status sink that notifies only changes (starting from 1,
    // working). The PowerBoard filters through its issue list instead.
    std::function<void(Kovanta_ChargePlatform::PowerBoardCommunicationStatus)>
    getPowerBoardCommunicationStatusCallback();

    // Waits until every notification queued before has been delivered, up
    // to `timeout`; returns whether it has. For shutdown and tests.
    bool waitUntilDelivered(std::chrono::milliseconds timeout) const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace PowerBoardManager
