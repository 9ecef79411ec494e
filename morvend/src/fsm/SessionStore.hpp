#pragma once

#include "CoreContext.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/DelayedSave.hpp"
#include "framework/FailingWriteLog.hpp"
#include "fsm/TransactionTracker.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace framework {
class Timer;
class TimerTask;
}

namespace morvend {

// $STATE_DIRECTORY/sessions.json, or /var/lib/evse/morvend/sessions.json when
// STATE_DIRECTORY is not set.
std::string sessionsFilePath();

// What a connector's machine keeps across restarts of the daemon.
struct StoredSession {
    std::uint32_t chargingSessionStatus = 0;  // 0 no session, 1 session with a vehicle
    TransactionRecord transaction;
    // Stored in an earlier boot of the device (read only): nothing of it is
    // taken up, a running transaction ends at once.
    bool earlierBoot = false;
    // When the boot that wrote the file was last known to run (read only;
    // seconds since the epoch): its StillRunningAt, or the file's
    // modification time when it has none.
    std::int64_t lastKnownRunning_s = 0;

    bool inProgress() const { return chargingSessionStatus == 1 || transaction.status == 1; }
    bool operator==(const StoredSession& other) const
    {
        return chargingSessionStatus == other.chargingSessionStatus && transaction == other.transaction;
    }
    bool operator!=(const StoredSession& other) const { return !(*this == other); }
};

// The connectors' charging sessions and transactions kept across restarts
// of morvend within one boot of the device, so that a morvend that starts
// again (or one that starts before tessard) neither claims that a session
// which runs is over nor ends and starts its transaction again:
//
//   {
//       "BootId": "5c8e0f1a-0b6d-4a43-9d0e-3f7b2a1c9e44",
//       "StillRunningAt": "1700003600",
//       "Connectors": [
//           { "PowerBoard": "1", "Connector": "1", "ChargingSessionStatus": "1",
//             "TransactionStatus": "1", "TransactionStartTime": "1700000000",
//             "TransactionStopTime": "0",
//             "TransactionVehicleSession": "3f2a9c0d5e7b41a8c6d2e0f9b1a7c3e5" }
//       ]
//   }
//
// TransactionVehicleSession is tessard's VehicleSession when the
// transaction started (TransactionRecord::vehicleSession): a restart takes
// the transaction up only for that vehicle. An entry without it (written
// before it was kept) reads as "", a vehicle not known.
//
// BootId is the boot that wrote the file (framework::currentBootId): what an
// earlier boot stored (a power cut, a reboot; a file without BootId counts
// as one) is marked `earlierBoot`, so that its transaction ends instead of
// going on for whichever car is plugged in now. StillRunningAt is the wall
// clock of the write (seconds since the epoch): a transaction that a power
// cut ended stops at the last time the device was known to run it, not at
// the next boot's. While a transaction runs the file is written again with
// the time every few minutes (stampStillRunning), and at the daemon's stop
// (noteStillRunning).
//
// Written atomically when what a restart needs changes: a transaction's
// start and end, and a session with a vehicle; a session flag that flips
// without a vehicle (a fault that comes and goes) is stored as no session
// and costs no write. A write that fails is retried after a back-off (1 s,
// 2 s, ... at most 1 min, on the timer task), logged once until it works
// again.
//
// Threads: loaded by the constructor, before the machines exist; save() is
// called inside event cycles (FSM mutex), the retries and the stamps run
// on the timer thread, whose thread is joined before the store goes.
class SessionStore {
public:
    // Reads the file. One that is not there yet logs "No stored sessions
    // '%s' yet" (priority 6); one that cannot be read, or an entry without
    // valid numbers, logs "Failed to load stored sessions '%s': %s"
    // (priority 3), and the entries read before it stand. Each session in
    // progress read is logged (priority 6), as of an earlier boot when it is.
    // `timers` (may be null: no retries) runs the retries of failed writes
    // and must outlive the store. `clock` (empty: the system clock) gives
    // StillRunningAt.
    explicit SessionStore(std::string filePath, framework::TimerTask* timers = nullptr, WallClock clock = {});
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // The stored session of a connector, if any.
    std::optional<StoredSession> find(const framework::ConnectorId& connector) const;

    // Records the connector's session and, when it differs from what the
    // file holds for it, writes the file with every connector's, stamped
    // with this boot. The first failure logs "Failed to save the stored
    // sessions to <path>: <error> (tried again later)" (priority 3); the
    // record stays and goes out with the retries or the next write.
    void save(const framework::ConnectorId& connector, const StoredSession& session);

    // Writes the file again, with the time now, every `period` while a
    // transaction runs (on the timers given to the constructor; nothing
    // without them). Once.
    void stampStillRunning(std::chrono::milliseconds period);
    // Writes the file with the time now when a transaction runs (at the
    // daemon's stop: a reboot then ends it at that time).
    void noteStillRunning();

    // Replaces the back-off of the retries (tests shorten it).
    void setRetryBackoff(framework::DelayedSave::Backoff backoff) { writes_->setBackoff(backoff); }

    const std::string& filePath() const { return filePath_; }

private:
    void load();
    framework::DelayedSave::Outcome write();
    bool transactionRuns() const;
    std::int64_t now_s() const;

    std::string filePath_;
    framework::TimerTask* timers_;
    WallClock clock_;
    std::shared_ptr<framework::Timer> stillRunning_;  // the periodic stamp, once started
    mutable std::mutex mutex_;  // guards sessions_ (event cycles, the retries and the stamps)
    std::map<framework::ConnectorId, StoredSession> sessions_;
    framework::FailingWriteLog failures_{"the stored sessions"};
    std::unique_ptr<framework::DelayedSave> writes_;  // last: gone before what its retries use
};

}  // namespace morvend
