#include "gatewarden/src/dbus/PbProxy.hpp"

#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::dbus {

PbProxy::PbProxy() : Proxy(kServiceName, proxySettings()) {}

std::int32_t PbProxy::getPilotState(std::uint32_t powerBoard, std::uint32_t connector) {
  return getPropertyOrDefault<gint32>("PilotState", ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                                      kConnectorInterface, -1);
}

MorvendProxy::MorvendProxy() : Proxy(kServiceName, proxySettings()) {}

}  // namespace gatewarden::dbus
