#pragma once

#include <kex/ChargePlatform.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PowerBoardManager {

class ChangedKeysCallbacks;
class DataStorageManager;
class IssueList;
class Observable;

// The PowerBoard's two event handlers: the changed-keys report of the data
// store and of the availability logic, and the link status of the board
// set-up. They turn the events into issues, observer notifications and the
// D-Bus side's changed-keys callbacks.
//
// Holds references to the PowerBoard's members, which must outlive it; the
// handlers may run on several threads at once.
class BoardEvents {
public:
    // How long a link-status report waits for the store's queued EVSE
    // notifications (see onCommunicationStatusChanged).
    static constexpr std::chrono::milliseconds evseDrainTimeout{2000};

    // `chargerStateChanged` (may be empty) runs whenever "ChargerState" is
    // reported, on the reporting thread (the PowerBoard wakes its reboot
    // waiter there).
    BoardEvents(std::uint32_t boardNumber, std::shared_ptr<const DataStorageManager> store, IssueList& issues,
                Observable& observers, ChangedKeysCallbacks& changedKeysCallbacks,
                std::function<void()> chargerStateChanged = {});

    // The changed-keys handler: "FaultCode" updates the fault issues from the
    // store, "ChargerState" runs the charger-state hook, and then every
    // changed-keys callback gets (board, connector 1, keys).
    void onChangedKeys(std::vector<std::string> keys);

    // The link-status handler of the board set-up. Updates the issue list
    // ("CB00", and the fault issues when the link works again); when the
    // status changed, first lets the store's EVSE notifications of earlier
    // updates reach the observers, then tells the observers the new status,
    // so they see both in the order they happened.
    void onCommunicationStatusChanged(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status);

private:
    const std::uint32_t boardNumber_;
    const std::shared_ptr<const DataStorageManager> store_;
    IssueList& issues_;
    Observable& observers_;
    ChangedKeysCallbacks& changedKeysCallbacks_;
    const std::function<void()> chargerStateChanged_;
};

}  // namespace PowerBoardManager
