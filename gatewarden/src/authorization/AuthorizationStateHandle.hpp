#pragma once

#include <cstdint>
#include <string>

#include <glibmm/variant.h>

#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::authorization {

class AuthorizationState;

// Refers to one board's AuthorizationState. Every operation holds the
// process-wide state mutex for its whole duration, signal emission, the
// vehicle check of a new authorisation (which never waits for tessard) and
// timer start and stop included. A change is in the store's file (when
// there is one) before the operation returns. Cheap to copy.
class AuthorizationStateHandle {
public:
  explicit AuthorizationStateHandle(AuthorizationState& state) : state_(&state) {}

  // ChargingAuthStatus of Authorization1/2.State.
  std::uint32_t getChargingAuthStatus() const;
  // AuthorizedTag of Authorization1.State.
  std::string getAuthorizedTag() const;
  std::uint32_t getAuthorizedTagType() const;
  // AuthorizedSession of Authorization1/2.State.
  std::string getAuthorizedSession() const;
  // AuthorizedTag of Authorization2.State: (tag, type, {}) as (sua{sv}).
  Glib::VariantBase getAuthorizedTagInfo() const;
  ConnectorId getConnectorId() const;
  bool isConnectionTimeoutRunning() const;
  // Whether the board is authorised and the session of its authorisation
  // has begun (AuthorizationState::hasSessionBegun).
  bool hasSessionBegun() const;
  // AuthorizationState::runsFor.
  bool runsFor(const std::string& tag, std::uint32_t type, const std::string& session) const;
  // AuthorizationState::getTransactionStartTime / setTransactionStartTime.
  std::uint32_t getTransactionStartTime() const;
  void setTransactionStartTime(std::uint32_t startTime);

  // AuthorizationState::setChargingAuthStatus.
  void setChargingAuthStatus(std::uint32_t value);
  // A grant: setAuthorizedSession(session), setChargingAuthStatus(1) and
  // setAuthorizedTag(tag, type) as one change, signalled in that order,
  // with one write of the store.
  void authorize(const std::string& tag, std::uint32_t type, const std::string& session);
  void resetChargingAuthStatus();
  void setAuthorizedTag(const std::string& tag, std::uint32_t type);
  void setAuthorizedSession(const std::string& session);
  // PilotState 1 or 2 on one of the board's connectors: the vehicle came
  // (AuthorizationState::stopConnectionTimeout).
  void stopConnectionTimeout();
  // A restored authorisation checks for its vehicle (AuthorizationState::resume).
  void resume();

private:
  AuthorizationState* state_;
};

}  // namespace gatewarden::authorization
