#include "gatewarden/src/authorization/AuthorizationLogic.hpp"

#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/authorization/AuthorizedTagType.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/logger/Logger.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authorization {
namespace {

bool decided(const std::string& shownTag, bool accepted, const char* source) {
  gatewardenLogger(6, "Tag %s %s (%s)", shownTag.c_str(), accepted ? "accepted" : "refused", source);
  return accepted;
}

}  // namespace

AuthorizationLogic::AuthorizationLogic(const ConnectorTopology& topology,
                                       configuration::GatewardenConfig& configuration,
                                       authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth,
                                       AuthorizationStateTable& states, BackendStatus& backendStatus,
                                       BackendAuthorizer& backend)
    : topology_(topology),
      configuration_(configuration),
      localAuth_(localAuth),
      remoteAuth_(remoteAuth),
      states_(states),
      backendStatus_(backendStatus),
      backend_(backend) {}

bool AuthorizationLogic::authorize(const std::string& idTag, std::uint32_t /*type*/) {
  const std::string shownTag = redactIdTag(idTag);
  if (configuration_.getFreeCharging()) {
    return decided(shownTag, true, "free charging");
  }
  if (!configuration_.getAuthorizeRemoteTxRequests()) {
    return decided(shownTag, true, "remote requests are not checked");
  }
  if (const std::optional<bool> local = decideLocally(idTag, shownTag)) {
    return *local;
  }
  return askBackend(idTag, shownTag);
}

std::optional<bool> AuthorizationLogic::decideLocally(const std::string& idTag, const std::string& shownTag) {
  if (configuration_.isLocalAuthListUsable(backendStatus_.isOffline())) {
    if (const std::optional<bool> answer = localAuth_.lookup(idTag)) {
      return decided(shownTag, *answer, "local list");
    }
  }
  if (configuration_.isAuthCacheUsable(backendStatus_.isOffline()) &&
      remoteAuth_.lookup(idTag, configuration_.getAuthCachePolicy()) == true) {
    return decided(shownTag, true, "cache");
  }
  if (backendStatus_.isOffline()) {
    return decided(shownTag, false, "back end offline");
  }
  return std::nullopt;
}

bool AuthorizationLogic::askBackend(const std::string& idTag, const std::string& shownTag) {
  std::optional<authlist::AuthEntry> reply = backend_.authorizeTag(idTag);
  if (!reply) {
    // Not cached: it would replace a real answer of the back end.
    return decided(shownTag, false, "no usable reply of the back end");
  }
  reply->idTag = idTag;
  reply->lastUpdate.reset();
  reply->counter.reset();
  if (!localAuth_.contains(idTag)) {
    remoteAuth_.update(*reply, configuration_.getAuthCachePolicy(), kMaxCacheEntries);
  }
  return decided(shownTag, reply->status == authlist::AuthStatus::Accepted, "back end");
}

void AuthorizationLogic::onRemoteAuthorization(const std::string& idTag, std::uint32_t type) {
  if (!authorize(idTag, type)) {
    gatewardenLogger(6, "Remote authorization of tag %s refused - boards unchanged", redactIdTag(idTag).c_str());
    return;
  }
  forEachBoard([&](AuthorizationStateHandle& board) {
    board.setChargingAuthStatus(kAuthorized);
    board.setAuthorizedTag(idTag, type);
  });
}

void AuthorizationLogic::onRemoteDeauthorization() {
  forEachBoard([](AuthorizationStateHandle& board) { board.setChargingAuthStatus(kNotAuthorized); });
}

void AuthorizationLogic::onFreeChargingChanged() {
  for (const auto& entry : topology_.getPowerBoards()) {
    applyFreeCharging(ConnectorId(entry.first));
  }
}

void AuthorizationLogic::applyFreeCharging(const ConnectorId& board) {
  auto handle = states_.find(board);
  if (!handle) {
    return;
  }
  if (!configuration_.getFreeCharging()) {
    handle->setChargingAuthStatus(kNotAuthorized);
    return;
  }
  std::string tag = configuration_.getFreeChargingID();
  if (tag.empty()) {
    tag = kFreeChargingTag;
  }
  handle->setChargingAuthStatus(kAuthorized);
  handle->setAuthorizedTag(tag, AuthorizedTagType::FreeCharging);
}

void AuthorizationLogic::onChargingSessionEnded(const ConnectorId& board) {
  auto handle = states_.find(board);
  if (!handle) {
    return;
  }
  handle->setChargingAuthStatus(configuration_.getFreeCharging() ? kAuthorized : kNotAuthorized);
}

void AuthorizationLogic::onVehicleConnected(const ConnectorId& board) {
  if (auto handle = states_.find(board)) {
    handle->stopConnectionTimeout();
  }
}

void AuthorizationLogic::onBackendConnectionStatus(std::uint32_t status) {
  backendStatus_.setConnectionStatus(status);
}

void AuthorizationLogic::forEachBoard(const std::function<void(AuthorizationStateHandle&)>& action) {
  states_.forEach(action);
}

bool AuthorizationLogic::isFreeCharging() const { return configuration_.getFreeCharging(); }

bool AuthorizationLogic::isAuthorizeRemoteTxRequests() const {
  return configuration_.getAuthorizeRemoteTxRequests();
}

}  // namespace gatewarden::authorization
