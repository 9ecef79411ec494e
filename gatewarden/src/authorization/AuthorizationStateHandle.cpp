#include "gatewarden/src/authorization/AuthorizationStateHandle.hpp"

#include <mutex>
#include <optional>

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

bool AuthorizationStateHandle::hasSessionBegun() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->hasSessionBegun();
}

std::uint32_t AuthorizationStateHandle::getTransactionStartTime() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getTransactionStartTime();
}

void AuthorizationStateHandle::setTransactionStartTime(std::uint32_t startTime) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->setTransactionStartTime(startTime);
  }
  state_->flushStore();
}

void AuthorizationStateHandle::setChargingAuthStatus(std::uint32_t value, std::function<void()> checked) {
  std::optional<std::uint64_t> check;
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    check = state_->setChargingAuthStatus(value);
  }
  afterChange(check, std::move(checked));
}

void AuthorizationStateHandle::authorize(const std::string& tag, std::uint32_t type, std::function<void()> checked) {
  std::optional<std::uint64_t> check;
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    check = state_->setChargingAuthStatus(kAuthorized);
    state_->setAuthorizedTag(tag, type);
  }
  afterChange(check, std::move(checked));
}

void AuthorizationStateHandle::resetChargingAuthStatus() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->resetChargingAuthStatus();
  }
  state_->flushStore();
}

void AuthorizationStateHandle::setAuthorizedTag(const std::string& tag, std::uint32_t type) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->setAuthorizedTag(tag, type);
  }
  state_->flushStore();
}

void AuthorizationStateHandle::stopConnectionTimeout() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->stopConnectionTimeout();
  }
  state_->flushStore();
}

void AuthorizationStateHandle::resume(std::function<void()> checked) {
  std::optional<std::uint64_t> check;
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    check = state_->resume();
  }
  afterChange(check, std::move(checked));
}

void AuthorizationStateHandle::afterChange(std::optional<std::uint64_t> check, std::function<void()> checked) {
  // Outside the lock: the file is written and the pilot reads go out
  // without holding up the timer thread or the property reads of the state.
  state_->flushStore();
  if (check) {
    state_->checkVehicle(*check, std::move(checked));
  } else if (checked) {
    checked();
  }
}

}  // namespace gatewarden::authorization
