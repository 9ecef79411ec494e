#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"

#include <stdexcept>
#include <string>

#include "gatewarden/src/topology/ConnectorTopology.hpp"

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

}  // namespace gatewarden::authorization
