#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// Client of tessard: PilotState of a connector (the pilot check after an
// authorisation) and the subscriptions to the connectors' PropertiesChanged.
// The topology is read by ConnectorTopology::create.
class PbProxy : public framework::dbus::Proxy, public authorization::PilotStateReader {
public:
  static constexpr const char* kServiceName = "com.kovanta.tessard";
  static constexpr const char* kBasePath = "/com/kovanta/PowerBoardManager2";
  static constexpr const char* kConnectorInterface = "com.kovanta.PowerBoardManager2.Connector";

  PbProxy();

  // PilotState of connector `connector` of board `powerBoard`; -1 when it
  // cannot be read. Blocks until tessard answers.
  std::int32_t getPilotState(std::uint32_t powerBoard, std::uint32_t connector) override;
  // The same read as an asynchronous Get: returns at once; `done` runs on
  // the calling thread's main context (the main loop) with the value, or
  // -1 (logged) when the read fails.
  void readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                      std::function<void(std::int32_t)> done) override;
  // PilotState and ChargerState of the connector as an asynchronous GetAll:
  // `done` runs on the calling thread's main context with them, or with
  // none when the read fails (logged) or PilotState is not known.
  void readConnector(std::uint32_t powerBoard, std::uint32_t connector,
                     std::function<void(std::optional<authorization::ConnectorNow>)> done) override;
  // PilotState and ChargerState of the connector as an asynchronous GetAll
  // that tessard must answer within `timeout_ms`: `done` runs on the
  // calling thread's main context with them (each none when tessard lacks
  // it), or with none when the read fails (logged at priority 6).
  void readConnectorWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                           std::function<void(std::optional<authorization::ConnectorNow>)> done);
};

// Client of morvend: subscribes to the connectors' PropertiesChanged
// (ChargingSessionStatus and the transaction of com.kovanta.State2.Charging)
// and reads their session when morvend (re)starts.
class MorvendProxy : public framework::dbus::Proxy, public authorization::SessionStatusReader {
public:
  static constexpr const char* kServiceName = "com.kovanta.morvend";
  static constexpr const char* kBasePath = "/com/kovanta/Morvend1";
  static constexpr const char* kChargingInterface = "com.kovanta.State2.Charging";

  MorvendProxy();

  // The connector's session as an asynchronous GetAll: returns at once;
  // `done` runs on the calling thread's main context (the main loop) with
  // it, or none (logged) when the read fails.
  void readSession(std::uint32_t powerBoard, std::uint32_t connector,
                   std::function<void(std::optional<authorization::SessionReading>)> done) override;
  // The same, answered within `timeout_ms`; a failure (morvend not there)
  // is logged at priority 6.
  void readSessionWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms,
                         std::function<void(std::optional<authorization::SessionReading>)> done);
};

}  // namespace gatewarden::dbus
