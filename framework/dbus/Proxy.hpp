#pragma once

#include "framework/dbus/Signal.hpp"

#include <giomm/dbusconnection.h>
#include <memory>
#include <string>
#include <vector>

namespace framework::dbus {

// What differs between the proxies of the framework's daemons.
struct ProxySettings {
    // Pause 10 ms after taking the connection (gatewarden's proxies do).
    bool pauseAfterConnect = false;
    // Priority of "Subscribed to signal ..." (gatewarden: 7).
    int subscribedPriority = 6;
};

// A subscriber to one peer service's signals on the system bus, and the
// emitter of the daemon's own signals. It reads nothing: a peer's values are
// read with a PeerReader (framework/dbus/PeerReader.hpp), which never waits
// on a main loop.
//
// All proxies of a process share its system-bus connection
// (getSystemBusConnection). Signal callbacks are dispatched on the
// thread-default main context of the thread that subscribed (the daemon's
// main loop); subscribe and destroy the proxy on that thread.
class Proxy {
public:
    // Takes the shared connection; when the bus cannot be reached, logs it
    // and every later subscription and emission fails (logged).
    explicit Proxy(std::string serviceName, ProxySettings settings = {});
    // Ends every subscription, then deletes the signal objects.
    virtual ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const std::string& getServiceName() const { return serviceName_; }

    // Subscribes `signal` to its member name from this service (signals
    // from any other sender, also one that is not the name's current owner,
    // are not delivered), on `objectPath` and `interfaceName` (empty: any);
    // the proxy owns the signal object until it is destroyed. Logs
    // "Subscribed to signal %s from service %s (Object: %s Interface: %s)".
    void subscribe(std::unique_ptr<Signal> signal, const std::string& objectPath, const std::string& interfaceName);
    size_t subscriptionCount() const { return signals_.size(); }

    // Emits a signal to everyone from the daemon's connection; logs
    // "Emitting %s for OBJ: %s IF: %s PARAMS: %s" (priority 7). An emission
    // that the connection refuses is logged at priority 3 and dropped
    // (false). Any thread.
    bool emitSignal(const std::string& objectPath, const std::string& interfaceName, const std::string& signalName,
                    const Glib::VariantContainerBase& parameters) const;

protected:
    const Glib::RefPtr<Gio::DBus::Connection>& connection() const { return connection_; }

private:
    std::string serviceName_;
    ProxySettings settings_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::vector<std::unique_ptr<Signal>> signals_;
};

}  // namespace framework::dbus
