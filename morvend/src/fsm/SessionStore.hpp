#pragma once

#include "framework/ConnectorId.hpp"
#include "fsm/TransactionTracker.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace morvend {

// $STATE_DIRECTORY/sessions.json, or /var/lib/evse/morvend/sessions.json when
// STATE_DIRECTORY is not set.
std::string sessionsFilePath();

// What a connector's machine keeps across restarts of the daemon.
struct StoredSession {
    std::uint32_t chargingSessionStatus = 0;  // 0 no session, 1 session
    TransactionRecord transaction;

    bool inProgress() const { return chargingSessionStatus == 1 || transaction.status == 1; }
};

// The connectors' charging sessions and transactions kept across restarts,
// so that a morvend that starts again (or one that starts before tessard)
// neither claims that a session which runs is over nor ends and starts its
// transaction again:
//
//   {
//       "Connectors": [
//           { "PowerBoard": "1", "Connector": "1", "ChargingSessionStatus": "1",
//             "TransactionStatus": "1", "TransactionStartTime": "1700000000",
//             "TransactionStopTime": "0" }
//       ]
//   }
//
// Written atomically whenever a connector's session or transaction changes
// (a few writes per charging session).
//
// Threads: loaded by the constructor, before the machines exist; save() is
// called inside event cycles, which the FSM mutex serialises.
class SessionStore {
public:
    // Reads the file. One that is not there yet logs "No stored sessions
    // '%s' yet" (priority 6); one that cannot be read, or an entry without
    // valid numbers, logs "Failed to load stored sessions '%s': %s"
    // (priority 3), and the entries read before it stand. Each session in
    // progress read is logged (priority 6).
    explicit SessionStore(std::string filePath);
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // The stored session of a connector, if any.
    std::optional<StoredSession> find(const framework::ConnectorId& connector) const;

    // Records the connector's session and writes the file with every
    // connector's. A failure logs "Failed to store sessions '%s': %s"
    // (priority 3); the record stays and goes out with the next write.
    void save(const framework::ConnectorId& connector, const StoredSession& session);

    const std::string& filePath() const { return filePath_; }

private:
    void load();

    std::string filePath_;
    std::map<framework::ConnectorId, StoredSession> sessions_;
};

}  // namespace morvend
