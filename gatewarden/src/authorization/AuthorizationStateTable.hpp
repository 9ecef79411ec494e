#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // before a restart (AuthorizationState::restore), not decided yet (see
  // decideRestored). One of a board that is not in the table is dropped
  // (logged, and from the store too). Returns the boards that were
  // restored, in ascending order.
  std::vector<ConnectorId> restore(const std::vector<StoredAuthorization>& authorizations);
  // Before the bus name is owned, after restore(): decides each restored
  // board. Dropped (logged at priority 6 as "PB <n>: authorization of tag
  // <tag> not resumed: <why>", the board back to not authorised without a
  // signal, the store written): an authorisation whose wait for its vehicle
  // is over (vehicleWaitOver; the time-out applies unless free charging is
  // on) and, when `peers` is given (tessard has been read), one whose
  // session is over by what tessard and morvend report of the board's
  // connectors (storedSessionOver). With `peers` the decision is complete:
  // each one that stays is logged once as "PB <n>: authorization of tag
  // <tag> resumed (its session had begun)" or "(waiting for the vehicle)".
  // Returns the boards that stay.
  std::vector<ConnectorId> decideRestored(const std::vector<ConnectorId>& restored,
                                          const ConnectorReadings* peers);
  // Before the bus name is owned, after restore(): the boards of `restored`
  // whose decision needs morvend's sessions of their connectors
  // (needsMorvend: a car draws current there) that `peers` lacks.
  std::vector<ConnectorId> awaitingMorvend(const std::vector<ConnectorId>& restored,
                                           const ConnectorReadings& peers) const;
  // Before the bus name is owned: drops every restored authorisation of
  // `restored` because of `why` (logged at priority 4 as "PB <n>:
  // authorization of tag <tag> not resumed: <why>").
  void dropRestored(const std::vector<ConnectorId>& restored, const std::string& why);
  std::size_t size() const { return states_.size(); }

private:
  // What `peers` holds of the connectors of `board`, in topology order.
  std::vector<ConnectorNow> connectorsOf(const ConnectorId& board, const ConnectorReadings& peers) const;

  const BoardContext& context_;
  // Guards every AuthorizationState of the table (held through the handles).
  std::mutex stateMutex_;
  std::map<ConnectorId, std::unique_ptr<AuthorizationState>> states_;
};

}  // namespace gatewarden::authorization
