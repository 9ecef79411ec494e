#pragma once

#include "dbus/PropertyChangedObserver.hpp"

#include <atomic>
#include <giomm/dbusconnection.h>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dbus {

// A subscription to one signal of a peer service; the ServiceProxy that made
// it unsubscribes it when it goes.
class Signal {
public:
    explicit Signal(Glib::ustring name) : name_(std::move(name)) {}
    virtual ~Signal() = default;
    const Glib::ustring& name() const { return name_; }
    guint id() const { return id_; }
    void setId(guint id) { id_ = id; }

private:
    Glib::ustring name_;
    guint id_ = 0;
};

// One peer service (e.g. "com.kovanta.morvend") on the system bus: creates
// Gio::DBus::Proxy objects on demand and keeps one per (object path,
// interface), with the service's properties in their caches.
//
// Thread-safe. Proxies are handed out as reference-counted handles: a proxy
// stays valid for whoever holds it, also after this ServiceProxy is gone;
// only the PropertiesChanged observers end with it. Proxies follow the main
// context that is thread-default where they are created (the default
// context, run by the GLib main-loop thread, unless a thread pushed its own).
class ServiceProxy {
public:
    // Takes the process's system-bus connection (blocking; Glib::Error when
    // the bus cannot be reached). Logs "Created ServiceProxy for %s".
    explicit ServiceProxy(std::string serviceName);
    // Unsubscribes the signals and silences the observers, so proxies held
    // elsewhere call no handler of this service proxy any more.
    virtual ~ServiceProxy();
    ServiceProxy(const ServiceProxy&) = delete;
    ServiceProxy& operator=(const ServiceProxy&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    // The system-bus connection it reaches the service on.
    const Glib::RefPtr<Gio::DBus::Connection>& connection() const { return connection_; }

    // The cached proxy for (objectPath, interface), or a new one created
    // synchronously (GetAll loads the property cache; no lock is held while
    // it runs). Creation errors (Glib::Error) pass to the caller.
    Glib::RefPtr<Gio::DBus::Proxy> getProxy(const Glib::ustring& objectPath, const Glib::ustring& interface);

    // Keeps `observer` and connects it to the PropertiesChanged signal of the
    // proxy for (objectPath, interface) for as long as this service proxy
    // lives. Glib::Error of the proxy creation passes to the caller.
    void observePropertiesChanged(const std::string& objectPath, const std::string& interface,
                                  PropertyChangedObserver&& observer);

    using SignalSlot = Gio::DBus::Connection::SlotSignal;
    // Subscribes `slot` to the signal `signal->name()` of this service
    // (empty path or interface: any); the subscription ends with this object.
    void subscribeToSignal(std::unique_ptr<Signal> signal, const SignalSlot& slot, const std::string& objectPath,
                           const std::string& interface);

private:
    struct Observed {
        PropertyChangedObserver observer;
        std::atomic<bool> active{true};  // cleared by the destructor
    };

    const std::string serviceName_;
    const Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::mutex mutex_;  // guards proxies_, observed_, signals_
    std::map<std::pair<std::string, std::string>, Glib::RefPtr<Gio::DBus::Proxy>> proxies_;
    std::vector<std::shared_ptr<Observed>> observed_;
    std::vector<std::unique_ptr<Signal>> signals_;
};

}  // namespace dbus
