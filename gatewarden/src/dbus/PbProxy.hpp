#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// Client of tessard: PilotState of a connector (the pilot check after an
// authorisation), its PilotState and ChargerState (stored authorisations at
// the start, a new owner of tessard's name) and the subscriptions to the
// connectors' PropertiesChanged.
// The topology is read by ConnectorTopology::create.
class PbProxy : public framework::dbus::Proxy, public authorization::PilotStateReader {
public:
  static constexpr const char* kServiceName = "com.kovanta.tessard";
  static constexpr const char* kBasePath = "/com/kovanta/PowerBoardManager2";
  static constexpr const char* kConnectorInterface = "com.kovanta.PowerBoardManager2.Connector";

  PbProxy();

  // PilotState of connector `connector` of board `powerBoard`; none when it
  // cannot be read (logged) or tessard reports it below 0 (no reading of
  // the board yet). Blocks until tessard answers.
  authorization::PilotReading getPilotState(std::uint32_t powerBoard, std::uint32_t connector) override;
  // The same read as an asynchronous Get: returns at once; `done` runs on
  // the calling thread's main context (the main loop) with the reading.
  void readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                      std::function<void(authorization::PilotReading)> done) override;
  // PilotState and ChargerState of the connector as an asynchronous GetAll
  // that tessard must answer within `timeout_ms`: `done` runs on the
  // calling thread's main context with them (each none when tessard lacks
  // it, PilotState also when it is below 0), or with none and the reason
  // when the read fails (logged at `failurePriority`).
  using ConnectorRead = std::function<void(std::optional<authorization::ConnectorNow>, const std::string& why)>;
  void readConnectorWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms, int failurePriority,
                           ConnectorRead done);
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
  // it, or none (logged at priority 3) when the read fails or the answer
  // lacks one of ChargingSessionStatus, TransactionStatus and
  // TransactionStartTime (a part of a session is no session reading).
  void readSession(std::uint32_t powerBoard, std::uint32_t connector,
                   std::function<void(std::optional<authorization::SessionReading>)> done) override;
  // The same, answered within `timeout_ms`; a failure (morvend not there)
  // is logged at `failurePriority`.
  void readSessionWithin(std::uint32_t powerBoard, std::uint32_t connector, int timeout_ms, int failurePriority,
                         std::function<void(std::optional<authorization::SessionReading>)> done);
};

}  // namespace gatewarden::dbus
