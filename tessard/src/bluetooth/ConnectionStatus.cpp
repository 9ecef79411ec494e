/*
 * Mirrors the connection state of one BlueZ device into a flag at the power board. The watcher
 * thread scans for a connected device, reports it, then stays in follow() until a signal, a read
 * or a stop ends the wait, and reports the outcome before it scans again. Signal handlers on the
 * main loop only fill in a shared record and wake that thread. The last state the board accepted,
 * connected_, is what later scans and the setting hook work from, so it changes only after a
 * successful board call.
 */
#include "bluetooth/ConnectionStatus.hpp"

#include "dbus/ExceptionText.hpp"

#include <algorithm>
#include <glibmm/error.h>
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"
#include "framework/dbus/PeerLane.hpp"
#include <map>
#include <stdexcept>

namespace bluetoothstatus {

namespace {

const Glib::ustring deviceInterface = "org.bluez.Device1";
const Glib::ustring objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

using framework::dbus::PeerLane;

// The calls of BlueZ read: a later call undoes none of them.
constexpr PeerLane::Kind request = PeerLane::Kind::Request;

// A value of another type counts as false, where the cast alone would throw.
bool isTrue(const Glib::VariantBase& value)
{
    return dbus::hasType(value, "b") && Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(value).get();
}

// A value of a dictionary (a{sv} or a{sa{sv}}), empty when the key is absent.
Glib::VariantBase lookup(const Glib::VariantBase& dictionary, const char* key)
{
    // The lookup returns a new reference, which the wrapper takes over without a copy. Values of
    // an a{sv} come back already unboxed, so callers test for the inner type, such as "b".
    return Glib::wrap(g_variant_lookup_value(const_cast<GVariant*>(dictionary.gobj()), key, nullptr), false);
}

// Connected of one device from its interfaces (a{sa{sv}}); a missing
// interface or property is logged and counts as not connected.
bool deviceConnected(const std::string& path, const Glib::VariantBase& interfaces)
{
    const Glib::VariantBase device = lookup(interfaces, deviceInterface.c_str());
    // The type is tested first because the lookup is only valid on a dictionary.
    const Glib::VariantBase connected =
        dbus::hasType(device, "a{sv}") ? lookup(device, "Connected") : Glib::VariantBase();
    if (!connected.gobj()) {
        const std::string missing = device.gobj() ? "property Connected" : "interface " + deviceInterface;
        WALLBOX_LOG(LOG_ERR, "Failed to get device' connection status: %s",
                     (missing + " missing on " + path).c_str());
        return false;
    }
    return isTrue(connected);
}

}  // namespace

// The null check precedes the hook and the thread, so a throw leaves neither behind.
ConnectionStatus::ConnectionStatus(PowerBoardManager::ComBoardStatus* target, ConnectionStatusSettings settings)
    : target_(target),
      settings_(std::move(settings)),
      bluez_(PeerLane::of(busName_))
{
    if (!target_)
        throw std::invalid_argument("Bluetooth watcher without com-board status");
    setStopNotifier([this] {
        // Taking the mutex keeps this wake-up from falling between the test and the sleep in
        // waitForEnd().
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wake_.notify_all();
    });
    target_->addSettingHook(guard_.wrap([this] { resynchronise(); }));
    thread_ = std::thread([this] { run(); });
}

ConnectionStatus::~ConnectionStatus()
{
    stop();
    // Joined before guard_ is closed, since the thread subscribes through the guard in follow().
    thread_.join();
    guard_.close();
}

bool ConnectionStatus::isDevicePath(const std::string& objectPath)
{
    // "/org/bluez/hci0/dev(_[0-9A-F]{2}){6}" as a whole, spelled out.
    static const std::string prefix = "/org/bluez/hci0/dev";
    constexpr std::size_t pairs = 6;
    const auto upperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    // The prefix has 19 characters and the pairs add 3 * 6, so only 37 characters pass. Objects
    // below a device, whose paths are longer, fail here, and the loop can read i + 2 without a
    // bounds check: its last i is 34, which reaches index 36.
    if (objectPath.size() != prefix.size() + 3 * pairs || objectPath.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < objectPath.size(); i += 3) {
        if (objectPath[i] != '_' || !upperHex(objectPath[i + 1]) || !upperHex(objectPath[i + 2]))
            return false;
    }
    return true;
}

void ConnectionStatus::run()
{
    while (!stopRequested()) {
        try {
            // Returns only once a followed device has ended, so the pause below also separates a
            // disconnect from the next scan. Whatever is thrown costs one round: connected_ keeps
            // its value and the next scan starts from it.
            scan();
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Failed to get Bluetooth objects: %s", dbus::currentExceptionText().c_str());
        }
        if (waitForStopFor(settings_.scanPeriod))
            break;
    }
}

void ConnectionStatus::scan()
{
    const Glib::VariantContainerBase reply = bluez_->call(
        {"/", objectManagerInterface, "GetManagedObjects", {}, request, {}, "(a{oa{sa{sv}}})", settings_.scanTimeout});
    Glib::VariantContainerBase objects;
    reply.get_child(objects, 0);
    std::map<std::string, Glib::VariantBase> byPath;  // walked in ascending path order
    for (gsize i = 0; i < objects.get_n_children(); ++i) {
        Glib::VariantContainerBase entry;
        objects.get_child(entry, i);
        Glib::VariantBase path;
        Glib::VariantBase interfaces;
        entry.get_child(path, 0);
        entry.get_child(interfaces, 1);
        byPath.emplace(g_variant_get_string(path.gobj(), nullptr), interfaces);
    }
    // One device is followed at a time. With two connected, the lower path wins, and the other is
    // picked up by the scan after the first has ended.
    for (const auto& [path, interfaces] : byPath) {
        if (!isDevicePath(path) || !deviceConnected(path, interfaces))
            continue;
        WALLBOX_LOG(LOG_DEBUG, "Setting to true");
        // Reported before the subscriptions are made; a refusal does not prevent the following,
        // which still ends with a report of its own.
        report(true);
        follow(path);
        return;
    }
    // Reached only when no device is connected. The test spares the board a command at every idle
    // scan.
    if (connected_) {
        // The flag is still up (a disconnect that the board refused, say).
        WALLBOX_LOG(LOG_INFO, "No Bluetooth device connected any more");
        report(false);
    }
}

void ConnectionStatus::follow(const Glib::ustring& devicePath)
{
    // Shared with the handlers, which may still run on the main loop after this function has
    // returned.
    const auto following = std::make_shared<Following>();
    const auto properties = dbus::followPeerSignals(busName_, devicePath, "org.freedesktop.DBus.Properties", guard_,
                                                    "bluetooth " + devicePath.raw(), getNotifyHandler(following));
    const auto objectManager = watchDeviceEnd(properties, devicePath, following);

    // The device may have gone between the scan and the subscriptions above,
    // and then no signal would ever tell.
    try {
        const auto reply = bluez_->call(
            {devicePath, "org.freedesktop.DBus.Properties", "Get",
             Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(deviceInterface),
                                                       Glib::Variant<Glib::ustring>::create("Connected")}),
             request, {}, "(v)", settings_.scanTimeout});
        Glib::Variant<Glib::VariantBase> boxed;
        reply.get_child(boxed, 0);
        // get() takes the value out of its variant box, so isTrue() sees the plain boolean.
        if (!isTrue(boxed.get())) {
            WALLBOX_LOG(LOG_DEBUG, "Device %s no longer connected", devicePath.c_str());
            endFollowing(*following, false);
        }
    } catch (const Glib::Error& e) {
        // A status that cannot be read counts as disconnected; if the device is in fact connected,
        // a later scan raises the flag again. Exceptions other than Glib::Error leave for run().
        WALLBOX_LOG(LOG_WARNING, "Failed to read the connection status of %s: %s", devicePath.c_str(),
                     e.what().c_str());
        endFollowing(*following, false);
    }

    // Returns at once if the read above, or a signal during it, has already ended the following.
    // After a stop with no end noted there is no report, so the board's flag stays as it is.
    const std::optional<bool> state = waitForEnd(*following);
    if (state)
        report(*state);
    WALLBOX_LOG(LOG_DEBUG, "Going to wait for next connection");
}

std::optional<bool> ConnectionStatus::waitForEnd(const Following& following)
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // In steps, so that a loaded machine never leaves the thread asleep for long.
    while (!following.ended && !stopRequested())
        wake_.wait_for(lock, settings_.waitStep);
    if (!following.ended)
        return std::nullopt;
    return following.state;
}

Glib::RefPtr<Gio::DBus::Proxy> ConnectionStatus::watchDeviceEnd(const Glib::RefPtr<Gio::DBus::Proxy>& properties,
                                                                const Glib::ustring& devicePath,
                                                                const std::shared_ptr<Following>& following)
{
    auto objectManager = dbus::followPeerSignals(
        busName_, "/", objectManagerInterface, guard_, "bluetooth /",
        [this, devicePath, following](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
            if (signalName != "InterfacesRemoved" || !dbus::hasType(parameters, "(oas)"))
                return;
            Glib::VariantBase path;
            Glib::Variant<std::vector<Glib::ustring>> removed;
            parameters.get_child(path, 0);
            parameters.get_child(removed, 1);
            const auto names = removed.get();
            // Both tests are needed: the signal also comes for other devices, and for other
            // interfaces of this one, whose loss does not mean that the device is gone.
            if (devicePath != g_variant_get_string(path.gobj(), nullptr) ||
                std::find(names.begin(), names.end(), deviceInterface) == names.end())
                return;
            WALLBOX_LOG(LOG_DEBUG, "Device %s removed", devicePath.c_str());
            endFollowing(*following, false);
        });
    // A plain pointer, because a RefPtr held by a handler on this same proxy would keep the proxy
    // alive through itself.
    Gio::DBus::Proxy* source = properties.get();
    std::function<void()> ownerChanged = guard_.wrap([this, source, following] {
        try {
            // The notification also comes when the name gains an owner; only an empty owner means
            // that BlueZ has gone.
            if (!source->get_name_owner().empty())
                return;
            WALLBOX_LOG(LOG_DEBUG, "BlueZ left the bus");
            endFollowing(*following, false);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "bluetooth: failed to handle BlueZ leaving: %s",
                         dbus::currentExceptionText().c_str());
        }
    });
    // Made on the watcher's thread, emitted on the main loop's.
    framework::HandedOverSignal<GParamSpec*>::connect(properties->gobj(), "notify::g-name-owner",
                                                      [ownerChanged](GParamSpec*) { ownerChanged(); });
    return objectManager;
}

dbus::PeerSignalHandler ConnectionStatus::getNotifyHandler(std::shared_ptr<Following> following)
{
    return [this, following](const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) {
        WALLBOX_LOG(LOG_DEBUG, "Got signal: %s", signalName.c_str());
        if (signalName != "PropertiesChanged" || !dbus::hasType(parameters, "(sa{sv}as)"))
            return;
        Glib::Variant<Glib::ustring> interfaceName;
        parameters.get_child(interfaceName, 0);
        if (interfaceName.get() != deviceInterface)
            return;
        WALLBOX_LOG(LOG_DEBUG, "Properties changed for org.bluez.Device1");
        const Glib::VariantBase connected = dbus::changedProperty(parameters, deviceInterface, "Connected");
        // Changes of other properties of the device arrive here too and leave the following in
        // place.
        if (!connected.gobj())
            return;
        WALLBOX_LOG(LOG_DEBUG, "Connection status of org.bluez.Device1 changed: %s", connected.print(false).c_str());
        // A change to true ends the following as well: the thread reports true, and the next scan
        // finds the device anew.
        endFollowing(*following, isTrue(connected));
    };
}

void ConnectionStatus::endFollowing(Following& following, bool state)
{
    std::lock_guard<std::mutex> lock(wakeMutex_);
    // A disconnect is often followed by the device's removal; the first one sets the state and the
    // second changes nothing, so one report is made.
    if (following.ended)
        return;
    following.ended = true;
    following.state = state;
    wake_.notify_all();
}

void ConnectionStatus::report(bool state)
{
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        try {
            if (state)
                target_->setBluetoothConnected();
            else
                target_->setBluetoothDisconnected();
            // Skipped when the board call throws. If clearing the flag is refused, connected_
            // stays true, so the next scan that finds no device tries to clear it again.
            connected_ = state;
        } catch (...) {
            WALLBOX_LOG(LOG_WARNING, "Failed to update ComBoard status: %s", dbus::currentExceptionText().c_str());
            refused = true;
        }
    }
    // Runs after reportMutex_ is released: the set-up calls the setting hook, and resynchronise()
    // takes the same mutex, which would otherwise deadlock.
    if (!refused || !settings_.reestablishCommunication)
        return;
    try {
        settings_.reestablishCommunication();
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failed to set up the board again: %s", dbus::currentExceptionText().c_str());
    }
}

void ConnectionStatus::resynchronise()
{
    // A report in flight ends first: between its board command and
    // connected_ the two disagree, and the hook would leave the flag unlike
    // the state reported.
    std::lock_guard<std::mutex> lock(reportMutex_);
    try {
        // The board is written only where it differs from connected_. After a reset the flag is
        // missing while connected_ may be true, so it is raised again; a flag raised with
        // connected_ false is cleared.
        const auto flags = target_->getComBoardStatus();
        const bool raised = flags.count(Kovanta_ChargePlatform::ComBoardStatus::BluetoothConnected) > 0;
        if (raised && !connected_)
            target_->setBluetoothDisconnected();
        else if (!raised && connected_)
            target_->setBluetoothConnected();
    } catch (...) {
        // Logged and kept here, so a failure does not reach the set-up that runs the hook.
        WALLBOX_LOG(LOG_ERR, "Failed to restore the Bluetooth status at the board: %s",
                     dbus::currentExceptionText().c_str());
    }
}

}  // namespace bluetoothstatus
