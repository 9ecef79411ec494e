#include "dbus/AuthProxy.hpp"

#include "framework/ConnectorId.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

AuthProxy::AuthProxy() : framework::dbus::Proxy(serviceName) {}

std::uint32_t AuthProxy::getChargingAuthStatus(std::uint32_t powerBoard) const
{
    return getPropertyOrDefault<guint32>("ChargingAuthStatus", framework::ConnectorId(powerBoard).toObjectPath(rootPath),
                                         stateInterface, 0);
}

bool AuthProxy::getFreeCharging() const
{
    return getConfigurationOrDefault<bool>("FreeCharging", rootPath, "com.kovanta.Config1", true);
}

void AuthProxy::fillEvent(fsm::Event& event) const
{
    event.FreeCharging.set(getFreeCharging());
    event.ChargingAuthStatus.set(getChargingAuthStatus(event.connector.powerBoard));
}

}  // namespace morvend::dbus
