#include "dbus/AuthProxy.hpp"

#include "framework/ConnectorId.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

AuthProxy::AuthProxy() : framework::dbus::Proxy(serviceName) {}

std::optional<std::uint32_t> AuthProxy::getChargingAuthStatus(std::uint32_t powerBoard) const
{
    return getProperty<guint32>("ChargingAuthStatus", framework::ConnectorId(powerBoard).toObjectPath(rootPath),
                                stateInterface);
}

std::optional<bool> AuthProxy::getFreeCharging() const
{
    return getConfiguration<bool>("FreeCharging", rootPath, "com.kovanta.Config1");
}

bool AuthProxy::fillEvent(fsm::Event& event) const
{
    const bool freeCharging = event.FreeCharging.setIfRead(getFreeCharging());
    const bool status = event.ChargingAuthStatus.setIfRead(getChargingAuthStatus(event.connector.powerBoard));
    return freeCharging && status;
}

}  // namespace morvend::dbus
