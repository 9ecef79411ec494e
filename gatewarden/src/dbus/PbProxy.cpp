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

// The reads before the name is owned: a peer that is not on the bus yet is
// no fault (it is waited for, or decided later).
constexpr int kStartReadFailurePriority = 6;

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

std::optional<authorization::ConnectorNow> connectorOf(const std::optional<PropertyValues>& values) {
  if (!values) {
    return std::nullopt;
  }
  authorization::ConnectorNow now;
  now.pilotState = valueOf<gint32>(*values, "PilotState");
  now.chargerState = valueOf<guint32>(*values, "ChargerState");
  return now;
}

}  // namespace

void PbProxy::readConnectorWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                                  std::function<void(std::optional<authorization::ConnectorNow>)> done) {
  readAllLater(
      connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath), kConnectorInterface,
      [done](std::optional<PropertyValues> values) { done(connectorOf(values)); }, timeout_ms,
      kStartReadFailurePriority);
}

void PbProxy::readConnector(std::uint32_t powerBoard, std::uint32_t connector,
                            std::function<void(std::optional<authorization::ConnectorNow>)> done) {
  readAllLater(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
               kConnectorInterface, [done](std::optional<PropertyValues> values) {
                 auto now = connectorOf(values);
                 // Below 0: tessard has no reading of the board.
                 done(now && now->pilotState && *now->pilotState >= 0 ? now : std::nullopt);
               });
}

void MorvendProxy::readSession(std::uint32_t powerBoard, std::uint32_t connector,
                               std::function<void(std::optional<authorization::SessionReading>)> done) {
  readAllLater(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
               kChargingInterface,
               [done](std::optional<PropertyValues> values) { done(sessionOf(values)); });
}

void MorvendProxy::readSessionWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                                     std::function<void(std::optional<authorization::SessionReading>)> done) {
  readAllLater(
      connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath), kChargingInterface,
      [done](std::optional<PropertyValues> values) { done(sessionOf(values)); }, timeout_ms,
      kStartReadFailurePriority);
}

}  // namespace gatewarden::dbus
