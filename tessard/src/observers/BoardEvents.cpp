/*
 * Passes two kinds of board event on in a fixed order. Changed keys go to the issue list, then to
 * the charger-state hook, then to the callbacks. A link status goes through the issue list first,
 * whose answer decides whether the observers hear of it.
 */
#include "tessard/src/observers/BoardEvents.hpp"

#include "tessard/src/datastore/DataStorageManager.hpp"
#include "tessard/src/issues/IssueList.hpp"
#include "tessard/src/observers/ChangedKeysCallbacks.hpp"
#include "tessard/src/observers/Observable.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t connectorNumber = 1;  // the board's one connector

bool contains(const std::vector<std::string>& keys, const char* key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

BoardEvents::BoardEvents(std::uint32_t boardNumber, std::shared_ptr<const DataStorageManager> store,
                         IssueList& issues, Observable& observers, ChangedKeysCallbacks& changedKeysCallbacks,
                         std::function<void()> chargerStateChanged)
    : boardNumber_(boardNumber),
      store_(std::move(store)),
      issues_(issues),
      observers_(observers),
      changedKeysCallbacks_(changedKeysCallbacks),
      chargerStateChanged_(std::move(chargerStateChanged))
{
}

void BoardEvents::onChangedKeys(std::vector<std::string> keys)
{
    // The issues are updated before the callbacks run, so a callback that reads the issue list
    // finds the result of this update.
    if (contains(keys, "FaultCode"))
        issues_.onFaultCodesChanged();
    if (contains(keys, "ChargerState") && chargerStateChanged_)
        chargerStateChanged_();
    changedKeysCallbacks_.notify(boardNumber_, connectorNumber, keys);
}

void BoardEvents::onCommunicationStatusChanged(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status)
{
    // A repeated status goes to the issue list too, which may still have fault issues to
    // reconcile.
    if (!issues_.onCommunicationStatusChanged(status))
        return;
    // The set-up reports a loss before it empties the store: EVSE states read
    // before the loss go out first. Bounded, so a stuck notification cannot
    // hold up the set-up.
    if (!store_->waitForEvseNotifications(evseDrainTimeout))
        WALLBOX_LOG(LOG_WARNING, "EVSE notifications of power board %u still pending at link status %d",
                     boardNumber_, static_cast<int>(status));
    // Reached after a timeout as well: once 2000 ms have passed, the warning is logged and the
    // observers still get the status.
    observers_.notifyPowerBoardCommunicationStatus(status);
}

}  // namespace PowerBoardManager
