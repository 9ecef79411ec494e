#include "gatewarden/src/dbus/PbProxy.hpp"

#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/dbus/PropertyRead.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::dbus {

PbProxy::PbProxy() : Proxy(kServiceName, proxySettings()) {}

std::int32_t PbProxy::getPilotState(std::uint32_t powerBoard, std::uint32_t connector) {
  return getPropertyOrDefault<gint32>("PilotState", ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                                      kConnectorInterface, -1);
}

void PbProxy::readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                             std::function<void(std::int32_t)> done) {
  readPropertyLater(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                    kConnectorInterface, "PilotState", "i", [done](std::optional<Glib::VariantBase> value) {
                      done(value ? Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(*value).get() : -1);
                    });
}

MorvendProxy::MorvendProxy() : Proxy(kServiceName, proxySettings()) {}

void MorvendProxy::readChargingSessionStatus(std::uint32_t powerBoard, std::uint32_t connector,
                                             std::function<void(std::optional<std::uint32_t>)> done) {
  readPropertyLater(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                    kChargingInterface, "ChargingSessionStatus", "u", [done](std::optional<Glib::VariantBase> value) {
                      if (value) {
                        done(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(*value).get());
                      } else {
                        done(std::nullopt);
                      }
                    });
}

}  // namespace gatewarden::dbus
