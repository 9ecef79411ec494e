#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gatewarden/src/authorization/AuthorizationStateHandle.hpp"
#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"
#include "gatewarden/src/authorization/BackendStatus.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace morvend {
class ConnectorTopology;
}

namespace gatewarden {
using morvend::ConnectorTopology;
namespace authlist {
class LocalAuth;
class RemoteAuth;
}  // namespace authlist
namespace configuration {
class GatewardenConfig;
}
}  // namespace gatewarden

namespace gatewarden::authorization {

// gatewarden's authorisation core: decides whether an idTag may charge
// (free charging, the local list, the cache or the back end) and changes
// the authorisation state of all power boards. Holds references only;
// everything it refers to outlives it.
//
// Called from the main loop (D-Bus methods, signal handlers, start); the
// decision takes no state lock, the board changes take the state mutex per
// board.
class AuthorizationLogic {
public:
  // The cache bound of the back end's answers and of UpdateCache.
  static constexpr std::size_t kMaxCacheEntries = 50;

  AuthorizationLogic(const ConnectorTopology& topology, configuration::GatewardenConfig& configuration,
                     authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth,
                     AuthorizationStateTable& states, BackendStatus& backendStatus, BackendAuthorizer& backend);

  // The decision; the first step with a result ends it:
  //  1. FreeCharging: accepted.  2. AuthorizeRemoteTxRequests false: accepted.
  //  3.-6. (offline read afresh at each step) the local list when usable: its
  //  answer; the cache when usable: only an accepted answer; offline: refused.
  //  7. online: the back end; a real reply is cached (policy AuthCachePolicy,
  //  50 entries) unless the tag is in the local list; accepted iff status 0.
  //  No usable reply: refused and nothing cached.
  // `type` is not part of the decision. Throws what the back end throws.
  bool authorize(const std::string& idTag, std::uint32_t type);

  // RemoteAuthorization: decides once; accepted: every board gets status 1
  // and the tag and type. A refusal changes no board (a running session of
  // another card is kept). Throws before any board changes when the back
  // end's reply is malformed.
  void onRemoteAuthorization(const std::string& idTag, std::uint32_t type);
  // RemoteDeauthorization: status 0 on every board; tags stay.
  void onRemoteDeauthorization();
  // After every successful SetConfiguration: applyFreeCharging on every board.
  void onFreeChargingChanged();
  // FreeCharging on: status 1, tag FreeChargingID ("#freecharging" when
  // empty) with type 5. Off: status 0, the tag stays. Unknown board: nothing.
  void applyFreeCharging(const ConnectorId& board);
  // ChargingSessionStatus 0 from morvend: status 1 with free charging, else
  // 0; the tag stays. Unknown board: nothing.
  void onChargingSessionEnded(const ConnectorId& board);
  // PilotState 1 or 2 on a connector of the board: its time-out stops.
  void onVehicleConnected(const ConnectorId& board);
  // BackendConnectionStatus read or signalled: 0 online, else offline.
  void onBackendConnectionStatus(std::uint32_t status);

  // Calls `action` for every board in ascending order.
  void forEachBoard(const std::function<void(AuthorizationStateHandle&)>& action);

  bool isFreeCharging() const;
  bool isAuthorizeRemoteTxRequests() const;
  bool isBackendOffline() const { return backendStatus_.isOffline(); }

  // For the D-Bus side (Config1, UpdateCache, UpdateLocalAuthList, State).
  const ConnectorTopology& topology() const { return topology_; }
  configuration::GatewardenConfig& configuration() { return configuration_; }
  authlist::LocalAuth& localAuth() { return localAuth_; }
  authlist::RemoteAuth& remoteAuth() { return remoteAuth_; }
  AuthorizationStateTable& states() { return states_; }

private:
  // Steps 4 to 6; none when the decision goes on to the back end.
  std::optional<bool> decideLocally(const std::string& idTag, const std::string& shownTag);
  bool askBackend(const std::string& idTag, const std::string& shownTag);

  const ConnectorTopology& topology_;
  configuration::GatewardenConfig& configuration_;
  authlist::LocalAuth& localAuth_;
  authlist::RemoteAuth& remoteAuth_;
  AuthorizationStateTable& states_;
  BackendStatus& backendStatus_;
  BackendAuthorizer& backend_;
};

}  // namespace gatewarden::authorization
