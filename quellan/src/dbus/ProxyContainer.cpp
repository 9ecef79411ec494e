#include "dbus/ProxyContainer.hpp"

#include "dbus/Peers.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "framework/Logger.hpp"

#include <gio/gio.h>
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
    WALLBOX_LOG(LOG_DEBUG, "Refresh ProxyContainer");
    // The new set is complete before it replaces the old one, so no other
    // thread ever finds a service missing.
    std::vector<std::shared_ptr<ServiceProxy>> services;
    for (const auto& name : serviceNames())
        services.push_back(std::make_shared<ServiceProxy>(name));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        services_.swap(services);
    }
    // The old service proxies go here, or later when their last user lets
    // go; whoever still holds one (or one of its proxies) uses it safely.
}

std::shared_ptr<ServiceProxy> ProxyContainer::getServiceProxy(const std::string& service) const
{
    WALLBOX_LOG(LOG_DEBUG, "ProxyContainer::getServiceProxy(%s)", service.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& proxy : services_)
        if (proxy->serviceName() == service)
            return proxy;
    throw std::out_of_range("Service not contained: " + service);
}

Glib::RefPtr<Gio::DBus::Proxy> ProxyContainer::getProxy(const std::string& service, const std::string& objectPath,
                                                        const std::string& interface) const
{
    WALLBOX_LOG(LOG_DEBUG, "ProxyContainer::getProxy(%s, %s, %s)", service.c_str(), objectPath.c_str(), interface.c_str());
    return getServiceProxy(service)->getProxy(objectPath, interface);
}

void ProxyContainer::emitSignal(const Glib::ustring& objectPath, const Glib::ustring& interface,
                                const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) const
{
    WALLBOX_LOG(LOG_DEBUG, "Emit signal %s on %s %s", signalName.c_str(), objectPath.c_str(), interface.c_str());
    if (!g_variant_is_object_path(objectPath.c_str()) || !g_dbus_is_interface_name(interface.c_str()) ||
        !g_dbus_is_member_name(signalName.c_str())) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", "not a valid object path, interface or signal name");
        return;
    }
    try {
        framework::dbus::getSystemBusConnection()->emit_signal(objectPath, interface, signalName, {}, parameters);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", e.what().c_str());
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", e.what());
    }
}

}  // namespace dbus
