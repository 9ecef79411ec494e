#include "gatewarden/src/dbus/PbProxy.hpp"

#include <utility>

#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/dbus/PropertyRead.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::dbus {
namespace {

// A PilotState below 0 is tessard's own "not known" (no reading of the board
// yet): no reading either.
authorization::PilotReading pilotReading(std::optional<std::int32_t> value) {
  return value && *value >= 0 ? value : std::nullopt;
}

}  // namespace

PbProxy::PbProxy() : Proxy(kServiceName, proxySettings()) {}

authorization::PilotReading PbProxy::getPilotState(std::uint32_t powerBoard, std::uint32_t connector) {
  return pilotReading(
      getProperty<gint32>("PilotState", ConnectorId(powerBoard, connector).toObjectPath(kBasePath), kConnectorInterface));
}

void PbProxy::readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                             std::function<void(authorization::PilotReading)> done) {
  readPropertyLater<gint32>(connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath),
                            kConnectorInterface, "PilotState",
                            [done](std::optional<gint32> value) { done(pilotReading(value)); });
}

void PbProxy::readConnectorWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                                  int failurePriority, ConnectorRead done) {
  readAllLater(
      connection(), kServiceName, ConnectorId(powerBoard, connector).toObjectPath(kBasePath), kConnectorInterface,
      [done](std::optional<PropertyValues> values, const std::string& why) {
        if (!values) {
          done(std::nullopt, why);
          return;
        }
        authorization::ConnectorNow now;
        const auto pilot = valueOf<gint32>(*values, "PilotState");
        now.pilotState = pilotReading(pilot);
        now.chargerState = valueOf<guint32>(*values, "ChargerState");
        done(now, pilot ? "PilotState " + std::to_string(*pilot) : "no PilotState");
      },
      timeout_ms, failurePriority);
}

MorvendProxy::MorvendProxy() : Proxy(kServiceName, proxySettings()) {}

namespace {

// morvend's session of a connector; none unless the answer holds all three
// of its values with their types (logged at priority 3).
std::optional<authorization::SessionReading> sessionOf(const std::optional<PropertyValues>& values,
                                                       const std::string& path) {
  if (!values) {
    return std::nullopt;
  }
  const auto session = valueOf<guint32>(*values, "ChargingSessionStatus");
  const auto transaction = valueOf<guint32>(*values, "TransactionStatus");
  const auto started = valueOf<guint32>(*values, "TransactionStartTime");
  if (!session || !transaction || !started) {
    WALLBOX_LOG(3, "Incomplete session of OBJ: `%s` from morvend: %s", path.c_str(),
                !session ? "no ChargingSessionStatus (u)"
                : !transaction ? "no TransactionStatus (u)"
                               : "no TransactionStartTime (u)");
    return std::nullopt;
  }
  return authorization::SessionReading{*session, *transaction, *started};
}

}  // namespace

void MorvendProxy::readSession(std::uint32_t powerBoard, std::uint32_t connector,
                               std::function<void(std::optional<authorization::SessionReading>)> done) {
  readSessionWithin(powerBoard, connector, -1, 3, std::move(done));  // the bus's time-out; a failure is an error
}

void MorvendProxy::readSessionWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                                     int failurePriority,
                                     std::function<void(std::optional<authorization::SessionReading>)> done) {
  const std::string path = ConnectorId(powerBoard, connector).toObjectPath(kBasePath);
  readAllLater(
      connection(), kServiceName, path, kChargingInterface,
      [done, path](std::optional<PropertyValues> values, const std::string&) { done(sessionOf(values, path)); },
      timeout_ms, failurePriority);
}

}  // namespace gatewarden::dbus
