#pragma once

#include <functional>
#include <kex/ChargePlatform.hpp>
#include <set>

namespace PowerBoardManager {

// The com-board status flags that the board receives with the KEX
// "comstatus" command. The D-Bus side raises and clears flags 0, 1, 7 and 8
// (firmware update, Bluetooth, system not ready, update pending).
class ComBoardStatus {
public:
    virtual ~ComBoardStatus() = default;

    // Adds the flag to the stored set, sends the set to the board and reads
    // the configuration status back; throws PowerBoardManager::InvalidData
    // before the first configuration status, and command failures.
    virtual void addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus flag) = 0;
    // Removes the flag; otherwise as addComBoardStatus.
    virtual void removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus flag) = 0;
    // Flag 1 on and off.
    virtual void setBluetoothConnected() = 0;
    virtual void setBluetoothDisconnected() = 0;
    // Appends a hook that the board set-up runs after each completed set-up,
    // on the set-up's thread.
    virtual void addSettingHook(std::function<void()> hook) = 0;
    // The flags as the board last reported them.
    virtual std::set<Kovanta_ChargePlatform::ComBoardStatus> getComBoardStatus() = 0;
};

}  // namespace PowerBoardManager
