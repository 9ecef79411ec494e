#pragma once

#include "framework/dbus/Signal.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/dbusproxy.h>
#include <memory>
#include <optional>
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

// A client of one peer service on the system bus: reads its properties,
// configuration options and method results, subscribes to its signals and
// emits the daemon's own signals.
//
// Reads never throw: a peer that is absent, an object or property that is
// missing, an error reply and a value of another D-Bus type than asked for
// are logged at priority 3. getProperty and getConfiguration then return no
// value: the peer's value is unknown, and a decision that rests on it waits
// for the peer's next answer or signal. The ...OrDefault reads return the
// given default instead, for values whose default is part of the contract
// (the topology, the line voltage), never for one a decision rests on. Every
// read builds a client proxy of its own, which loads all properties of the
// interface, so reads belong to start-up; signals carry later changes.
//
// All proxies of a process share its system-bus connection
// (getSystemBusConnection). Signal callbacks are dispatched on the
// thread-default main context of the thread that subscribed (the daemon's
// main loop); subscribe and destroy the proxy on that thread.
class Proxy {
public:
    // Takes the shared connection; when the bus cannot be reached, logs it
    // and every later read returns its default.
    explicit Proxy(std::string serviceName, ProxySettings settings = {});
    // Ends every subscription, then deletes the signal objects.
    virtual ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const std::string& getServiceName() const { return serviceName_; }

    // A client proxy for (service, objectPath, interfaceName) with its
    // properties loaded; empty when it cannot be made, also for a path or
    // name that is not valid on the bus.
    Glib::RefPtr<Gio::DBus::Proxy> createProxy(const std::string& objectPath, const std::string& interfaceName) const;

    // Subscribes `signal` to its member name from this service (signals
    // from any other sender, also one that is not the name's current owner,
    // are not delivered), on `objectPath` and `interfaceName` (empty: any);
    // the proxy owns the signal object until it is destroyed. Logs
    // "Subscribed to signal %s from service %s (Object: %s Interface: %s)".
    void subscribe(std::unique_ptr<Signal> signal, const std::string& objectPath, const std::string& interfaceName);
    size_t subscriptionCount() const { return signals_.size(); }

    // The property `property` read as T, or none when the read failed. T:
    // guint32, gint32, bool, Glib::ustring.
    template <class T>
    std::optional<T> getProperty(const std::string& property, const std::string& objectPath,
                                 const std::string& interfaceName) const;
    // The property `property` read as T, or `defaultValue`.
    template <class T>
    T getPropertyOrDefault(const std::string& property, const std::string& objectPath,
                           const std::string& interfaceName, const T& defaultValue) const;

    // The option `key` from the peer's com.kovanta.Config1 GetConfiguration,
    // or none when the read failed or the reply lacks the key. T: bool,
    // guint32, gint32, Glib::ustring.
    template <class T>
    std::optional<T> getConfiguration(const std::string& key, const std::string& objectPath,
                                      const std::string& interfaceName) const;
    // The option `key`, or `defaultValue` (also when the reply lacks it).
    template <class T>
    T getConfigurationOrDefault(const std::string& key, const std::string& objectPath,
                                const std::string& interfaceName, const T& defaultValue) const;

    // The first value of the reply of `method` (called with `parameters`,
    // none by default), or `defaultValue`. T: Glib::ustring,
    // std::vector<Glib::ustring>, std::vector<std::tuple<guint32, Glib::ustring>>.
    template <class T>
    T callMethodOrDefault(const std::string& objectPath, const std::string& interfaceName,
                          const std::string& method, const T& defaultValue,
                          const Glib::VariantContainerBase& parameters = {}) const;

    // Emits a signal to everyone from the daemon's connection; logs
    // "Emitting %s for OBJ: %s IF: %s PARAMS: %s" (priority 7). An emission
    // that the connection refuses is logged at priority 3 and dropped
    // (false). Any thread.
    bool emitSignal(const std::string& objectPath, const std::string& interfaceName, const std::string& signalName,
                    const Glib::VariantContainerBase& parameters) const;

protected:
    const Glib::RefPtr<Gio::DBus::Connection>& connection() const { return connection_; }

private:
    template <class T>
    std::optional<T> readProperty(const std::string& property, const std::string& objectPath,
                                  const std::string& interfaceName, bool withDefault) const;
    template <class T>
    std::optional<T> readConfiguration(const std::string& key, const std::string& objectPath,
                                       const std::string& interfaceName, bool withDefault) const;

    std::string serviceName_;
    ProxySettings settings_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::vector<std::unique_ptr<Signal>> signals_;
};

}  // namespace framework::dbus
