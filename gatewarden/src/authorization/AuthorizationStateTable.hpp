#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gatewarden/src/authorization/AuthorizationState.hpp"
#include "gatewarden/src/authorization/AuthorizationStateHandle.hpp"
#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/authorization/BoardContext.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::authorization {

// One AuthorizationState per power board of the topology, built once and
// never changed, with the one state mutex they share. Destroy it only after
// the timer thread has ended (TimerTask::cancelAndJoin), since the
// connection time-outs call back into the states.
class AuthorizationStateTable {
public:
  // `context` must outlive the table.
  explicit AuthorizationStateTable(const BoardContext& context);

  AuthorizationStateTable(const AuthorizationStateTable&) = delete;
  AuthorizationStateTable& operator=(const AuthorizationStateTable&) = delete;

  // The board of `id` (its connector is ignored), or none.
  std::optional<AuthorizationStateHandle> find(const ConnectorId& id);
  // The same; std::out_of_range "No authorization state for PB <n>" when
  // the board is not in the table.
  AuthorizationStateHandle at(const ConnectorId& id);
  // Calls `action` for every board in ascending order.
  void forEach(const std::function<void(AuthorizationStateHandle&)>& action);
  // Before the bus name is owned: takes up the authorisations that ran
  // before a restart (AuthorizationState::restore). One of a board that is
  // not in the table is dropped (logged, and from the store too). Returns
  // the boards that were restored, in ascending order.
  std::vector<ConnectorId> restore(const std::vector<StoredAuthorization>& authorizations);
  // Before the bus name is owned, after restore(): reads what tessard and
  // morvend report of each restored board's connectors (`peers`) and drops
  // the authorisations whose session is over (storedSessionOver; logged at
  // priority 6, the board back to not authorised without a signal, the
  // store written). Returns the boards that stay restored.
  std::vector<ConnectorId> dropEndedSessions(const std::vector<ConnectorId>& restored, PeerSnapshot& peers,
                                             bool freeCharging);
  std::size_t size() const { return states_.size(); }

private:
  const BoardContext& context_;
  // Guards every AuthorizationState of the table (held through the handles).
  std::mutex stateMutex_;
  std::map<ConnectorId, std::unique_ptr<AuthorizationState>> states_;
};

}  // namespace gatewarden::authorization
