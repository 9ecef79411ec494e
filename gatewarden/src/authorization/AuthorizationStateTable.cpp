#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "framework/Logger.hpp"
#include "gatewarden/src/authorization/SessionIdentity.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authorization {

AuthorizationStateTable::AuthorizationStateTable(const BoardContext& context) : context_(context) {
  for (const auto& entry : context_.topology.getPowerBoards()) {
    const ConnectorId board(entry.first);
    states_.emplace(board, std::make_unique<AuthorizationState>(board, context_, stateMutex_));
  }
}

std::optional<AuthorizationStateHandle> AuthorizationStateTable::find(const ConnectorId& id) {
  const auto it = states_.find(ConnectorId(id.powerBoard));
  if (it == states_.end()) {
    return std::nullopt;
  }
  return AuthorizationStateHandle(*it->second);
}

AuthorizationStateHandle AuthorizationStateTable::at(const ConnectorId& id) {
  if (auto handle = find(id)) {
    return *handle;
  }
  throw std::out_of_range("No authorization state for PB " + std::to_string(id.powerBoard));
}

void AuthorizationStateTable::forEach(const std::function<void(AuthorizationStateHandle&)>& action) {
  for (auto& [board, state] : states_) {
    AuthorizationStateHandle handle(*state);
    action(handle);
  }
}

std::vector<ConnectorId> AuthorizationStateTable::restore(const std::vector<StoredAuthorization>& authorizations) {
  std::vector<ConnectorId> restored;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const StoredAuthorization& authorization : authorizations) {
      const auto it = states_.find(ConnectorId(authorization.board));
      if (it == states_.end()) {
        WALLBOX_LOG(4, "Authorization of PB %u not resumed: no such power board", authorization.board);
        if (context_.store != nullptr) {
          context_.store->record(authorization.board, std::nullopt);
        }
        continue;
      }
      it->second->restore(authorization);
      WALLBOX_LOG(6, "PB %u: authorization of tag %s resumed (%s)", authorization.board,
                  redactIdTag(authorization.tag).c_str(),
                  authorization.sessionBegun ? "its session had begun" : "waiting for the vehicle");
      restored.push_back(it->first);
    }
  }
  if (context_.store != nullptr) {
    context_.store->flush();
  }
  std::sort(restored.begin(), restored.end());
  return restored;
}

std::vector<ConnectorId> AuthorizationStateTable::dropEndedSessions(const std::vector<ConnectorId>& restored,
                                                                   PeerSnapshot& peers, bool freeCharging) {
  std::vector<ConnectorId> kept;
  for (const ConnectorId& board : restored) {
    std::vector<ConnectorNow> connectors;
    for (const std::uint32_t connector : context_.topology.getConnectors(board.powerBoard)) {
      connectors.push_back(peers.readConnector(board.powerBoard, connector));
    }
    AuthorizationState& state = *states_.at(board);
    std::optional<std::string> over;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      StoredAuthorization authorization;
      authorization.board = board.powerBoard;
      authorization.tag = state.getAuthorizedTag();
      authorization.sessionBegun = state.hasSessionBegun();
      authorization.transactionStartTime = state.getTransactionStartTime();
      over = storedSessionOver(authorization, connectors, freeCharging);
      if (over) {
        WALLBOX_LOG(6, "PB %u: authorization of tag %s not resumed: %s", board.powerBoard,
                    redactIdTag(authorization.tag).c_str(), over->c_str());
        state.forget();
      }
    }
    if (!over) {
      kept.push_back(board);
    }
  }
  if (context_.store != nullptr) {
    context_.store->flush();
  }
  return kept;
}

}  // namespace gatewarden::authorization
