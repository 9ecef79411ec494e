#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <glibmm/variant.h>

#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::authorization {

class AuthorizationState;

// Refers to one board's AuthorizationState. Every operation holds the
// process-wide state mutex for its whole duration, signal emission and
// timer start and stop included; the pilot check of a new authorisation
// starts after the lock is released and never waits for tessard. A change
// is in the store's file (when there is one) before the operation returns.
// Cheap to copy.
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
  // Whether the board is authorised and the session of its authorisation
  // has begun (AuthorizationState::hasSessionBegun).
  bool hasSessionBegun() const;
  // AuthorizationState::getTransactionStartTime / setTransactionStartTime.
  std::uint32_t getTransactionStartTime() const;
  void setTransactionStartTime(std::uint32_t startTime);

  // A change to 1 checks for a vehicle without waiting for tessard;
  // `checked` (may be empty) runs once that check has ended (at once when
  // there is none), on the main loop or at once.
  void setChargingAuthStatus(std::uint32_t value, std::function<void()> checked = {});
  // setChargingAuthStatus(1, checked) and setAuthorizedTag(tag, type) as one
  // change: the signals of both, one write of the store.
  void authorize(const std::string& tag, std::uint32_t type, std::function<void()> checked = {});
  void resetChargingAuthStatus();
  void setAuthorizedTag(const std::string& tag, std::uint32_t type);
  // PilotState 1 or 2 on one of the board's connectors: the vehicle came
  // (AuthorizationState::stopConnectionTimeout).
  void stopConnectionTimeout();
  // A restored authorisation checks for its vehicle (AuthorizationState::resume);
  // `checked` as for setChargingAuthStatus.
  void resume(std::function<void()> checked = {});

private:
  // Writes the store, then runs the vehicle check `check` (or `checked`).
  void afterChange(std::optional<std::uint64_t> check, std::function<void()> checked);

  AuthorizationState* state_;
};

}  // namespace gatewarden::authorization
