/*
 * Builds one authorisation state per power board and takes restored authorisations through the
 * start of the process. restore() puts the stored records into the states and returns their
 * boards; awaitingMorvend(), decideRestored() and dropRestored() then work on such a list and look
 * each board up with at(), which throws for one that the table lacks. The states change under the
 * shared mutex, and the store is flushed after it is released. The map itself is filled in the
 * constructor and keeps its entries, so looking up a board takes no lock.
 */
#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "framework/Logger.hpp"
#include "gatewarden/src/authorization/SessionIdentity.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authorization {

// Each state keeps references to context_ and stateMutex_. The mutex is declared before states_,
// so it is built before the states and destroyed after them.
AuthorizationStateTable::AuthorizationStateTable(const BoardContext& context) : context_(context) {
  for (const auto& entry : context_.topology.getPowerBoards()) {
    const ConnectorId board(entry.first);
    states_.emplace(board, std::make_unique<AuthorizationState>(board, context_, stateMutex_));
  }
}

std::optional<AuthorizationStateHandle> AuthorizationStateTable::find(const ConnectorId& id) {
  // The map is keyed by the board alone, so an id such as (2, 1) is looked up as board 2 without
  // its connector.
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
  // The mutex is not held around the action: the handle's operations lock it themselves, and
  // locking a std::mutex twice on one thread is not allowed.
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
          // Takes the record out of the store as well; otherwise it would stay in the file and be
          // met again at the next start.
          context_.store->record(authorization.board, std::nullopt);
        }
        continue;
      }
      it->second->restore(authorization);
      restored.push_back(it->first);
    }
  }
  if (context_.store != nullptr) {
    context_.store->flush();
  }
  // The order so far is that of the authorisations passed in, while callers are promised ascending
  // boards.
  std::sort(restored.begin(), restored.end());
  return restored;
}

std::vector<ConnectorId> AuthorizationStateTable::decideRestored(const std::vector<ConnectorId>& restored,
                                                                const ConnectorReadings* peers) {
  const bool freeCharging = context_.configuration.getFreeCharging();
  // With free charging the time-out does not apply, and 0 is passed in its place.
  const unsigned timeout_s = freeCharging ? 0 : context_.configuration.getConnectionTimeOut();
  std::vector<ConnectorId> kept;
  for (const ConnectorId& board : restored) {
    const std::vector<ConnectorNow> connectors =
        peers != nullptr ? connectorsOf(board, *peers) : std::vector<ConnectorNow>{};
    const std::uint64_t bootNow = context_.bootClock->nowMs();
    AuthorizationState& state = *states_.at(board);
    std::lock_guard<std::mutex> lock(stateMutex_);
    const StoredAuthorization authorization = state.stored();
    // The wait for the vehicle can be judged from the record and the clock alone, so it is checked
    // even without peers. The session check follows only when the first gave no reason and
    // readings are there. Whichever applies leaves its reason in `over` for the log.
    std::optional<std::string> over = vehicleWaitOver(authorization, bootNow, timeout_s);
    if (!over && peers != nullptr) {
      over = storedSessionOver(authorization, connectors, freeCharging);
    }
    const std::string tag = redactIdTag(authorization.tag);
    if (over) {
      WALLBOX_LOG(6, "PB %u: authorization of tag %s not resumed: %s", board.powerBoard, tag.c_str(), over->c_str());
      state.forget();
      continue;
    }
    // Without peers the decision is not complete, so a board that stays is not logged yet; the
    // call with peers does that, which keeps it to one line per board.
    if (peers != nullptr) {
      WALLBOX_LOG(6, "PB %u: authorization of tag %s resumed (%s)", board.powerBoard, tag.c_str(),
                  authorization.sessionBegun ? "its session had begun" : "waiting for the vehicle");
    }
    kept.push_back(board);
  }
  if (context_.store != nullptr) {
    context_.store->flush();
  }
  return kept;
}

std::vector<ConnectorId> AuthorizationStateTable::awaitingMorvend(const std::vector<ConnectorId>& restored,
                                                                 const ConnectorReadings& peers) const {
  std::vector<ConnectorId> awaiting;
  for (const ConnectorId& board : restored) {
    const std::vector<ConnectorNow> connectors = connectorsOf(board, peers);
    // One connector without a session is enough to make this false: with two connectors and one
    // session read, the board may still have to wait. For a board without connectors all_of gives
    // true, so it is not waited for.
    const bool morvendRead = std::all_of(connectors.begin(), connectors.end(),
                                         [](const ConnectorNow& connector) { return connector.session.has_value(); });
    if (!morvendRead && needsMorvend(connectors)) {
      awaiting.push_back(board);
    }
  }
  return awaiting;
}

std::vector<ConnectorNow> AuthorizationStateTable::connectorsOf(const ConnectorId& board,
                                                                const ConnectorReadings& peers) const {
  std::vector<ConnectorNow> connectors;
  for (const std::uint32_t connector : context_.topology.getConnectors(board.powerBoard)) {
    const auto reading = peers.find({board.powerBoard, connector});
    // A connector without a reading gets an empty entry instead of being left out, so the checks
    // see that it was not read rather than taking the board for a smaller one.
    connectors.push_back(reading == peers.end() ? ConnectorNow{} : reading->second);
  }
  return connectors;
}

void AuthorizationStateTable::dropRestored(const std::vector<ConnectorId>& restored, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const ConnectorId& board : restored) {
      AuthorizationState& state = *states_.at(board);
      // Logged before forget(), which resets the tag that the line shows.
      WALLBOX_LOG(4, "PB %u: authorization of tag %s not resumed: %s", board.powerBoard,
                  redactIdTag(state.getAuthorizedTag()).c_str(), why.c_str());
      state.forget();
    }
  }
  if (context_.store != nullptr) {
    context_.store->flush();
  }
}

}  // namespace gatewarden::authorization
