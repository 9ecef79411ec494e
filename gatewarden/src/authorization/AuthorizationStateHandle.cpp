/*
 * Puts the shared state mutex around one board's AuthorizationState, so that callers on different
 * threads see and make whole changes. A read locks, asks the state and returns a copy. A change
 * locks in an inner scope, passes the call on, and calls flushStore() after that scope has
 * released the mutex, because flushStore() must run without it. The state records a change in the
 * store while locked; the flush then brings it to the file before the operation returns.
 */
#include "gatewarden/src/authorization/AuthorizationStateHandle.hpp"

#include <mutex>

#include "gatewarden/src/authorization/AuthorizationState.hpp"

namespace gatewarden::authorization {

std::uint32_t AuthorizationStateHandle::getChargingAuthStatus() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getChargingAuthStatus();
}

// Returned by value: the state hands out a reference to its own string, which another thread could
// change as soon as the lock is released. The copy is made while the lock is still held.
std::string AuthorizationStateHandle::getAuthorizedTag() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getAuthorizedTag();
}

std::uint32_t AuthorizationStateHandle::getAuthorizedTagType() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getAuthorizedTagType();
}

std::string AuthorizationStateHandle::getAuthorizedSession() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->getAuthorizedSession();
}

// Tag and type are read under one lock. Two separate getter calls could fall on either side of an
// authorize() and pair the old tag with the new type.
Glib::VariantBase AuthorizationStateHandle::getAuthorizedTagInfo() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return authorizedTagInfo(state_->getAuthorizedTag(), state_->getAuthorizedTagType());
}

// Needs no lock: the id is a const member of the state, set when it is built.
ConnectorId AuthorizationStateHandle::getConnectorId() const { return state_->getConnectorId(); }

bool AuthorizationStateHandle::isConnectionTimeoutRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->isConnectionTimeoutRunning();
}

bool AuthorizationStateHandle::hasSessionBegun() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->hasSessionBegun();
}

bool AuthorizationStateHandle::runsFor(const std::string& tag, std::uint32_t type, const std::string& session) const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->runsFor(tag, type, session);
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

void AuthorizationStateHandle::setChargingAuthStatus(std::uint32_t value) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->setChargingAuthStatus(value);
  }
  state_->flushStore();
}

void AuthorizationStateHandle::authorize(const std::string& tag, std::uint32_t type, const std::string& session) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    // The session is bound before the status changes, since setChargingAuthStatus() leaves
    // AuthorizedSession as it finds it. With all three calls under one lock, no other handle can
    // read status 1 together with the previous tag. On a board that is already authorised the
    // status call does nothing, so a repeated grant arms no new time-out.
    state_->setAuthorizedSession(session);
    state_->setChargingAuthStatus(kAuthorized);
    state_->setAuthorizedTag(tag, type);
  }
  state_->flushStore();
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

void AuthorizationStateHandle::setAuthorizedSession(const std::string& session) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->setAuthorizedSession(session);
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

void AuthorizationStateHandle::resume() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->resume();
  }
  state_->flushStore();
}

}  // namespace gatewarden::authorization
