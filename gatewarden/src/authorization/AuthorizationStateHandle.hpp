#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <glibmm/variant.h>

#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::authorization {

class AuthorizationState;

// Refers to one board's AuthorizationState. Every operation holds the
// process-wide state mutex for its whole duration, signal emission and
// timer start and stop included; the pilot check of a new authorisation
// starts after the lock is released and never waits for tessard. Cheap to
// copy.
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

  // A change to 1 checks for a vehicle without waiting for tessard;
  // `checked` (may be empty) runs once that check has ended (at once when
  // there is none), on the main loop or at once.
  void setChargingAuthStatus(std::uint32_t value, std::function<void()> checked = {});
  void resetChargingAuthStatus();
  void setAuthorizedTag(const std::string& tag, std::uint32_t type);
  // PilotState 1 or 2 on one of the board's connectors: the vehicle came.
  void stopConnectionTimeout();

private:
  AuthorizationState* state_;
};

}  // namespace gatewarden::authorization
