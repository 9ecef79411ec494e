#include "dbus/AuthProxy.hpp"

#include "framework/ConnectorId.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

namespace {

constexpr bool defaultFreeCharging = true;
constexpr std::uint32_t defaultChargingAuthStatus = 0;

}  // namespace

AuthProxy::AuthProxy() : framework::dbus::Proxy(serviceName) {}

std::uint32_t AuthProxy::getChargingAuthStatus(std::uint32_t powerBoard) const
{
    return getPropertyOrDefault<guint32>("ChargingAuthStatus", framework::ConnectorId(powerBoard).toObjectPath(rootPath),
                                         stateInterface, defaultChargingAuthStatus);
}

bool AuthProxy::getFreeCharging() const
{
    return getConfigurationOrDefault<bool>("FreeCharging", rootPath, "com.kovanta.Config1", defaultFreeCharging);
}

void AuthProxy::fillEvent(fsm::Event& event) const
{
    event.FreeCharging.set(getFreeCharging());
    event.ChargingAuthStatus.set(getChargingAuthStatus(event.connector.powerBoard));
}

void AuthProxy::fillDefaults(fsm::Event& event)
{
    event.FreeCharging.set(defaultFreeCharging);
    event.ChargingAuthStatus.set(defaultChargingAuthStatus);
}

}  // namespace morvend::dbus
