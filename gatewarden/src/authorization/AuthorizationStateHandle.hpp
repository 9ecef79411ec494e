#pragma once

#include <cstdint>
#include <string>

#include <glibmm/variant.h>

#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::authorization {

class AuthorizationState;

// Refers to one board's AuthorizationState. Every operation holds the
// process-wide state mutex for its whole duration, signal emission, the
// pilot check and timer start and stop included. Cheap to copy.
class AuthorizationStateHandle {
public:
  explicit AuthorizationStateHandle(AuthorizationState& state) : state_(&state) {}

  // ChargingAuthStatus of Authorization1/2.State.
  std::uint32_t getChargingAuthStatus() const;
  // AuthorizedTag of Authorization1.State.
  std::string getAuthorizedTag() const;
  std::uint32_t getAuthorizedTagType() const;
  // AuthorizedTag of Authorization2.State: (tag, type, {}) as (sua{sv}).
  Glib::VariantBase getAuthorizedTagInfo() const;
  ConnectorId getConnectorId() const;
  bool isConnectionTimeoutRunning() const;

  void setChargingAuthStatus(std::uint32_t value);
  void resetChargingAuthStatus();
  void setAuthorizedTag(const std::string& tag, std::uint32_t type);
  // PilotState 1 or 2 on one of the board's connectors: the vehicle came.
  void stopConnectionTimeout();

private:
  AuthorizationState* state_;
};

}  // namespace gatewarden::authorization
