#pragma once

#include "dbus/ServiceProxy.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dbus {

// The one way quellan's components reach their peers: one ServiceProxy per
// peer service (tessard, morvend, lumend, gatewarden), created anew on every
// refresh, and the emission of quellan's own signals.
//
// Thread-safe: a mutex guards the list, and everything is handed out as a
// reference-counted handle, so a refresh on one thread never frees a service
// proxy or a proxy that another thread still uses; the old ones live until
// their last user lets go.
class ProxyContainer {
public:
    // The peer services, in the order in which refreshServiceProxies creates them.
    static const std::vector<std::string>& serviceNames();

    // Empty: no service proxy and no bus connection until the first refresh.
    ProxyContainer() = default;
    ~ProxyContainer() = default;
    ProxyContainer(const ProxyContainer&) = delete;
    ProxyContainer& operator=(const ProxyContainer&) = delete;

    // Replaces every service proxy by a new one (dropping their cached
    // proxies, observers and subscriptions; "Refresh ProxyContainer"); the
    // new set replaces the old one at once. Glib::Error when the system bus
    // cannot be reached; the old set then stays.
    void refreshServiceProxies();

    // The service proxy of `service`; std::out_of_range "Service not
    // contained: " + service for a service outside the container.
    std::shared_ptr<ServiceProxy> getServiceProxy(const std::string& service) const;

    // getServiceProxy(service)->getProxy(objectPath, interface): the cached
    // or a new proxy. Errors as those two.
    Glib::RefPtr<Gio::DBus::Proxy> getProxy(const std::string& service, const std::string& objectPath,
                                            const std::string& interface) const;

    // Broadcasts a signal of quellan on the system bus. A failure is logged
    // at priority 3 ("Failure when emitting signal: %s") and not thrown.
    void emitSignal(const Glib::ustring& objectPath, const Glib::ustring& interface,
                    const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) const;

private:
    mutable std::mutex mutex_;  // guards services_
    std::vector<std::shared_ptr<ServiceProxy>> services_;
};

}  // namespace dbus
