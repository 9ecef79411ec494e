#include "gatewarden/src/authorization/AuthorizationStateHandle.hpp"

#include <mutex>

#include "gatewarden/src/authorization/AuthorizationState.hpp"

namespace gatewarden::authorization {

std::uint32_t AuthorizationStateHandle::getChargingAuthStatus() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getChargingAuthStatus();
}

std::string AuthorizationStateHandle::getAuthorizedTag() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getAuthorizedTag();
}

std::uint32_t AuthorizationStateHandle::getAuthorizedTagType() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getAuthorizedTagType();
}

Glib::VariantBase AuthorizationStateHandle::getAuthorizedTagInfo() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return authorizedTagInfo(state_->getAuthorizedTag(), state_->getAuthorizedTagType());
}

ConnectorId AuthorizationStateHandle::getConnectorId() const { return state_->getConnectorId(); }

bool AuthorizationStateHandle::isConnectionTimeoutRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->isConnectionTimeoutRunning();
}

void AuthorizationStateHandle::setChargingAuthStatus(std::uint32_t value, std::function<void()> checked) {
  std::optional<std::uint64_t> check;
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    check = state_->setChargingAuthStatus(value);
  }
  // Outside the lock: the pilot reads must not hold up the timer thread
  // or the property reads of the state.
  if (check) {
    state_->checkVehicle(*check, std::move(checked));
  } else if (checked) {
    checked();
  }
}

void AuthorizationStateHandle::resetChargingAuthStatus() {
  std::lock_guard<std::mutex> lock(state_->mutex());
  state_->resetChargingAuthStatus();
}

void AuthorizationStateHandle::setAuthorizedTag(const std::string& tag, std::uint32_t type) {
  std::lock_guard<std::mutex> lock(state_->mutex());
  state_->setAuthorizedTag(tag, type);
}

void AuthorizationStateHandle::stopConnectionTimeout() {
  std::lock_guard<std::mutex> lock(state_->mutex());
  state_->stopConnectionTimeout();
}

}  // namespace gatewarden::authorization
