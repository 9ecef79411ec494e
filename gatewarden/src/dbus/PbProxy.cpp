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

namespace {

std::optional<authorization::SessionReading> sessionOf(const std::optional<PropertyValues>& values) {
  if (!values) {
    return std::nullopt;
  }
  const auto session = valueOf<guint32>(*values, "ChargingSessionStatus");
  if (!session) {
    return std::nullopt;
  }
  authorization::SessionReading reading;
  reading.sessionStatus = *session;
  reading.transactionStatus = valueOf<guint32>(*values, "TransactionStatus").value_or(0);
  reading.transactionStartTime = valueOf<guint32>(*values, "TransactionStartTime").value_or(0);
  return reading;
}

}  // namespace

void PbProxy::readConnectorNow(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                               authorization::ConnectorNow& into) {
  const auto values = readAllNow(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                                 kConnectorInterface, timeout_ms);
  if (values) {
    into.pilotState = valueOf<gint32>(*values, "PilotState");
    into.chargerState = valueOf<guint32>(*values, "ChargerState");
  }
}

void MorvendProxy::readSession(std::uint32_t powerBoard, std::uint32_t connector,
                               std::function<void(std::optional<authorization::SessionReading>)> done) {
  readAllLater(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
               kChargingInterface,
               [done](std::optional<PropertyValues> values) { done(sessionOf(values)); });
}

std::optional<authorization::SessionReading> MorvendProxy::readSessionNow(std::uint32_t powerBoard,
                                                                          std::uint32_t connector, int timeout_ms) {
  return sessionOf(readAllNow(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                              kChargingInterface, timeout_ms));
}

}  // namespace gatewarden::dbus
