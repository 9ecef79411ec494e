#include "dbus/ProxyContainer.hpp"

#include "dbus/Peers.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "util/Log.hpp"

#include <glibmm/error.h>
#include <stdexcept>

namespace dbus {

const std::vector<std::string>& ProxyContainer::serviceNames()
{
    static const std::vector<std::string> names{peers::tessard, peers::morvend, peers::lumend, peers::gatewarden};
    return names;
}

void ProxyContainer::refreshServiceProxies()
{
    QLOG(LOG_DEBUG, "Refresh ProxyContainer");
    std::vector<std::shared_ptr<ServiceProxy>> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous.swap(services_);
    }
    // The old service proxies go when their last user lets go; whoever
    // still holds one (or one of its proxies) keeps using it safely.
    previous.clear();

    std::vector<std::shared_ptr<ServiceProxy>> created;
    for (const auto& name : serviceNames())
        created.push_back(std::make_shared<ServiceProxy>(name));
    std::lock_guard<std::mutex> lock(mutex_);
    services_ = std::move(created);
}

std::shared_ptr<ServiceProxy> ProxyContainer::getServiceProxy(const std::string& service) const
{
    QLOG(LOG_DEBUG, "ProxyContainer::getServiceProxy(%s)", service.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& proxy : services_)
        if (proxy->serviceName() == service)
            return proxy;
    throw std::out_of_range("Service not contained: " + service);
}

Glib::RefPtr<Gio::DBus::Proxy> ProxyContainer::getProxy(const std::string& service, const std::string& objectPath,
                                                        const std::string& interface) const
{
    QLOG(LOG_DEBUG, "ProxyContainer::getProxy(%s, %s, %s)", service.c_str(), objectPath.c_str(), interface.c_str());
    return getServiceProxy(service)->getProxy(objectPath, interface);
}

void ProxyContainer::emitSignal(const Glib::ustring& objectPath, const Glib::ustring& interface,
                                const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) const
{
    QLOG(LOG_DEBUG, "Emit signal %s on %s %s", signalName.c_str(), objectPath.c_str(), interface.c_str());
    try {
        dbusEx::getSystemBusConnection()->emit_signal(objectPath, interface, signalName, {}, parameters);
    } catch (const Glib::Error& e) {
        QLOG(LOG_ERR, "Failure when emitting signal: %s", e.what().c_str());
    } catch (const std::exception& e) {
        QLOG(LOG_ERR, "Failure when emitting signal: %s", e.what());
    }
}

}  // namespace dbus
