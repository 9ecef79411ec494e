#pragma once

#include "interfaces/Issue.hpp"
#include "interfaces/State2Issues.hpp"

#include <kex/ChargePlatform.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace PowerBoardManager {

class DataStorageManager;

// The active issues of one power board: "PBxx" for each fault code the board
// reports (connector 1) and "CB00" while the link to the board is lost
// (connector 0, the board itself). Raised and cleared issues go to the two
// callbacks that the D-Bus side sets; the PowerBoard forwards its
// State2Issues operations here.
//
// Fault issues follow the store's fault codes. Besides each "FaultCode"
// change report they are reconciled with the store whenever the link is
// reported working while they may be stale: at start and after every lost
// link. The store reports no changed keys for its first record after it was
// emptied, so a fault that went away during an outage would otherwise stay
// active.
//
// Threads: the changed-keys path runs on the command worker, the link status
// on the board set-up's thread, getIssues on the D-Bus thread. One lock
// guards the list, the link state and both callbacks; the callbacks are
// called under it, so raised and cleared reports reach the D-Bus side in the
// order of the list's changes, and a callback that was replaced or removed is
// never called after the setter returned. The lock is recursive: a callback
// may read getIssues.
class IssueList final : public State2Issues {
public:
    // Seconds since the epoch.
    using Clock = std::function<std::uint32_t()>;

    // `store` is read for the fault codes. `clock` gives the time stamps
    // (std::time by default).
    IssueList(std::uint32_t boardNumber, std::shared_ptr<const DataStorageManager> store, Clock clock = {});

    std::vector<Issue> getIssues() override;
    void setNewIssuesCallback(IssuesCallback callback) override;
    void setClearedIssuesCallback(IssuesCallback callback) override;

    // Brings the fault issues in line with `faultCodes`: codes without an
    // active issue are raised (one call for all, with the same time stamp),
    // active issues without a code are cleared (one call, before the raise;
    // this includes "CB00"). Issues that stay keep their first time stamp.
    void updateFaultCodeIssues(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& faultCodes);

    // The store reported "FaultCode": reads the fault codes and updates the
    // list. Without an EVSE status in the store (the link was lost meanwhile)
    // it logs and leaves the list for the next reconciliation.
    void onFaultCodesChanged();

    // The board set-up's report of the link state (1 works, 0 lost). A change
    // to 0 raises "CB00"; a change to 1 clears it when active. Every report of
    // 1 while the fault issues may be stale also reconciles them with the
    // store, after "CB00" has been cleared. Returns whether the state changed
    // (the observers are told only then).
    bool onCommunicationStatusChanged(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status);

private:
    std::uint32_t now() const;
    void updateLocked(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& faultCodes);
    void reconcileLocked();
    void report(IssuesCallback callback, std::uint32_t connector, std::uint32_t timestamp,
                std::vector<Issue> issues) const;

    const std::uint32_t boardNumber_;
    const std::shared_ptr<const DataStorageManager> store_;
    const Clock clock_;

    mutable std::recursive_mutex mutex_;  // guards everything below, held while a callback runs
    std::vector<Issue> activeIssues_;     // oldest first
    IssuesCallback issuesRaisedCallback_;
    IssuesCallback issuesClearedCallback_;
    Kovanta_ChargePlatform::PowerBoardCommunicationStatus lastCommunicationStatus_ =
        Kovanta_ChargePlatform::PowerBoardCommunicationStatus::Working;
    bool faultIssuesStale_ = true;  // not yet matched with a record read after start or after a lost link
};

}  // namespace PowerBoardManager
