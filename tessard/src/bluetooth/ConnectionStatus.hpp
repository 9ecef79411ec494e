#pragma once

#include "dbus/CallbackGuard.hpp"
#include "dbus/PeerProxy.hpp"
#include "interfaces/ComBoardStatus.hpp"
#include "tessard/src/extensions/Stoppable.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace framework::dbus {
class PeerLane;
}

namespace bluetoothstatus {

// Timing and collaborators of the watcher; the defaults are tessard's.
struct ConnectionStatusSettings {
    // Pause between two scans of BlueZ's objects while no device is followed.
    std::chrono::milliseconds scanPeriod{5000};
    // Step in which following a device looks whether the device has changed.
    std::chrono::milliseconds waitStep{2000};
    // How long a scan waits for BlueZ's answer (the D-Bus library's default
    // time-out of a call); the call itself stays in flight after it.
    std::chrono::milliseconds scanTimeout{25000};
    // Run when the board refuses a report, so that the board set-up runs
    // again (start-up passes PowerBoardManager::PowerBoardSetup::
    // establishCommunication); empty: nothing. Called on the reporting thread.
    std::function<void()> reestablishCommunication;
};

// Tells the power board whether a Bluetooth device is connected to the
// controller: com-board status flag 1 is raised while one is and cleared when
// it disconnects, is removed, or BlueZ leaves the bus.
//
// A thread of its own scans BlueZ ("org.bluez": ObjectManager.
// GetManagedObjects on "/") every scanPeriod, through tessard's one lane of
// calls to BlueZ (framework/dbus/PeerLane.hpp), waiting for the answer. A
// scan that BlueZ does not answer within scanTimeout fails ("Failed to get
// Bluetooth objects: Timeout was reached"), but its call stays in the lane:
// the next scans join it and take its answer instead of sending another
// beside it, so a BlueZ that hangs costs tessard one scan at the bus (and
// the lane's bound of calls in all), however long it hangs. The first device below hci0
// (in object-path order) whose org.bluez.Device1.Connected is true raises the
// flag and is followed: its PropertiesChanged, its removal (InterfacesRemoved)
// and BlueZ's name are watched (handlers on the main-loop thread), and its
// Connected is read again once these are subscribed, so a device gone in
// between is noticed. When the followed device is no longer connected the
// flag is cleared at once and scanning goes on. A scan that finds no
// connected device clears a flag still reported as raised.
//
// Every report goes to the board from the watcher's thread, never from the
// main loop: the handlers only wake the thread. A report the board refuses
// is logged, the board set-up is run again (on the watcher's thread) and
// the last reported state stays; a setting hook brings the board's flag back
// to that state after every board set-up (a reset loses it).
class ConnectionStatus : public extensions::Stoppable {
public:
    // Registers the setting hook with `target` (which must outlive the
    // watcher's use of it; the hook does nothing once the watcher is gone)
    // and starts the thread. Throws std::invalid_argument for a null target.
    explicit ConnectionStatus(PowerBoardManager::ComBoardStatus* target, ConnectionStatusSettings settings = {});

    // Stops the thread (ends any wait at once) and joins it; handlers still
    // queued on the main loop do nothing afterwards.
    ~ConnectionStatus() override;

    // The state last reported to the board successfully; false at start.
    bool connected() const { return connected_; }

    // Whether `objectPath` is a device directly below the adapter hci0:
    // "/org/bluez/hci0/dev" and six "_XX" pairs of upper-case hex digits.
    static bool isDevicePath(const std::string& objectPath);

private:
    void run();
    void scan();
    // One device being followed. The first of its ends (a change of
    // Connected, its removal, BlueZ leaving, the read after subscribing)
    // ends it with the state to report; later ones are ignored. The
    // handlers on the main loop only note the end and wake the watcher
    // thread, which makes the one report (a board command, and on a refusal
    // the board set-up, which retries without limit) before it scans again.
    struct Following {
        bool ended = false;  // guarded by wakeMutex_
        bool state = false;  // the state to report once ended
    };
    void follow(const Glib::ustring& devicePath);
    // Follows the device's removal and BlueZ leaving the bus; returns the
    // object manager's proxy, which must be held while following.
    Glib::RefPtr<Gio::DBus::Proxy> watchDeviceEnd(const Glib::RefPtr<Gio::DBus::Proxy>& properties,
                                                  const Glib::ustring& devicePath,
                                                  const std::shared_ptr<Following>& following);
    // The PropertiesChanged handler of one followed device: a change of
    // Connected ends the following with the new state.
    dbus::PeerSignalHandler getNotifyHandler(std::shared_ptr<Following> following);
    // Notes the end of a following and wakes the watcher thread; any thread.
    void endFollowing(Following& following, bool state);
    // Waits on the watcher thread until the following has ended or a stop
    // came; the state to report, nothing after a stop.
    std::optional<bool> waitForEnd(const Following& following);
    void report(bool state);
    void resynchronise();

    PowerBoardManager::ComBoardStatus* const target_;
    const ConnectionStatusSettings settings_;
    const Glib::ustring busName_ = "org.bluez";
    const std::shared_ptr<framework::dbus::PeerLane> bluez_;  // every call to BlueZ
    std::atomic<bool> connected_{false};
    std::mutex reportMutex_;  // held for one report (the board call and connected_ together) and by the hook
    std::mutex wakeMutex_;    // guards the Following records; taken by the stop notifier
    std::condition_variable wake_;  // a following ended, or stop()
    dbus::CallbackGuard guard_;  // the setting hook and the device handlers; closed by the destructor
    std::thread thread_;      // started last, once everything above is set
};

}  // namespace bluetoothstatus
