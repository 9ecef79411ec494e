/*
 * Turns fault codes and link reports into changes of one list of active issues and hands each
 * change to the raised or the cleared callback. Fault codes reach updateLocked, which compares
 * them with the list, either straight from the caller or through reconcileLocked, which first
 * reads them from the store. A link report edits the list itself and then reconciles if the stale
 * flag is set. The public methods take the mutex; the helpers ending in Locked count on it being
 * held.
 */
#include "tessard/src/issues/IssueList.hpp"

#include "tessard/src/datastore/DataStorageManager.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using Kovanta_ChargePlatform::PowerBoardError;

namespace {

constexpr std::uint32_t boardConnector = 0;  // issues of the board itself
constexpr std::uint32_t faultConnector = 1;  // the board's one connector
const Glib::ustring linkIssueId = "CB00";

bool contains(const std::vector<Issue>& issues, const Issue& issue)
{
    return std::find(issues.begin(), issues.end(), issue) != issues.end();
}

// Removes the first issue with the identifier of `issue`.
void removeFirst(std::vector<Issue>& issues, const Issue& issue)
{
    // Issues compare by identifier alone, so an issue built with a new time stamp still finds the
    // older entry.
    const auto found = std::find(issues.begin(), issues.end(), issue);
    if (found != issues.end())
        issues.erase(found);
}

}  // namespace

IssueList::IssueList(std::uint32_t boardNumber, std::shared_ptr<const DataStorageManager> store, Clock clock)
    : boardNumber_(boardNumber), store_(std::move(store)), clock_(std::move(clock))
{
}

std::uint32_t IssueList::now() const
{
    return clock_ ? clock_() : static_cast<std::uint32_t>(std::time(nullptr));
}

std::vector<Issue> IssueList::getIssues()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return activeIssues_;
}

void IssueList::setNewIssuesCallback(IssuesCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    issuesRaisedCallback_ = std::move(callback);
}

void IssueList::setClearedIssuesCallback(IssuesCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    issuesClearedCallback_ = std::move(callback);
}

void IssueList::updateFaultCodeIssues(const std::vector<PowerBoardError>& faultCodes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    updateLocked(faultCodes);
}

// Starts with every active issue as a candidate for clearing and takes out those still reported.
// With PB03 and PB12 active and the codes 12, 40, 40, PB12 stays, PB03 is cleared and PB40 is
// raised once, as the second 40 is already in raised. An empty code list clears everything.
void IssueList::updateLocked(const std::vector<PowerBoardError>& faultCodes)
{
    std::vector<Issue> cleared = activeIssues_;
    std::vector<Issue> raised;
    const std::uint32_t timestamp = now();
    WALLBOX_LOG(LOG_DEBUG, "Fault Codes Changed!");

    for (const auto code : faultCodes) {
        const Issue issue(static_cast<std::int32_t>(code), timestamp);
        if (contains(activeIssues_, issue))
            removeFirst(cleared, issue);  // stays active, with its first time stamp
        else if (!contains(raised, issue))
            raised.push_back(issue);
    }

    WALLBOX_LOG(LOG_DEBUG, "Cleared Issues: %d", static_cast<int>(cleared.size()));
    // The list is shortened before the report, so a callback that calls getIssues no longer finds
    // the cleared issues, but does not see the raised ones yet.
    for (const auto& issue : cleared)
        removeFirst(activeIssues_, issue);
    if (!cleared.empty())
        report(issuesClearedCallback_, faultConnector, timestamp, std::move(cleared));

    WALLBOX_LOG(LOG_DEBUG, "New Issues: %d", static_cast<int>(raised.size()));
    if (!raised.empty()) {
        activeIssues_.insert(activeIssues_.end(), raised.begin(), raised.end());
        report(issuesRaisedCallback_, faultConnector, timestamp, std::move(raised));
    }
}

void IssueList::onFaultCodesChanged()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reconcileLocked();
}

void IssueList::reconcileLocked()
{
    // Read under the list's lock: of two threads that reconcile at once, the
    // later one reads the newer record, so the list ends at the store's state.
    std::vector<PowerBoardError> faultCodes;
    try {
        faultCodes = store_->getFaultCode();
    } catch (const std::exception& error) {
        // The stale flag keeps its value here, so if it was set, the next report of a working link
        // tries again.
        WALLBOX_LOG(LOG_NOTICE, "Fault issues of power board %u not updated: %s", boardNumber_, error.what());
        return;
    }
    updateLocked(faultCodes);
    faultIssuesStale_ = false;
}

bool IssueList::onCommunicationStatusChanged(PowerBoardCommunicationStatus status)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The stored status starts as Working, so a first report of Working raises and clears no link
    // issue, yet still reaches the reconciliation below.
    const bool changed = status != lastCommunicationStatus_;
    if (changed) {
        const std::uint32_t timestamp = now();
        const Issue issue(linkIssueId, timestamp);
        lastCommunicationStatus_ = status;
        if (status == PowerBoardCommunicationStatus::Lost) {
            faultIssuesStale_ = true;
            activeIssues_.push_back(issue);
            report(issuesRaisedCallback_, boardConnector, timestamp, {issue});
        } else if (contains(activeIssues_, issue)) {
            // A fault code update during the outage may have taken CB00 out already, since no
            // fault code yields that identifier; then there is nothing to report here.
            removeFirst(activeIssues_, issue);
            report(issuesClearedCallback_, boardConnector, timestamp, {issue});
        }
    }
    if (status != PowerBoardCommunicationStatus::Lost && faultIssuesStale_)
        reconcileLocked();
    return changed;
}

void IssueList::report(IssuesCallback callback, std::uint32_t connector, std::uint32_t timestamp,
                       std::vector<Issue> issues) const
{
    if (!callback)
        return;  // `callback` is a copy: the callback may replace itself
    // An exception ends here, so the caller's remaining steps still run, such as the raise that
    // follows a clear.
    try {
        callback(boardNumber_, connector, timestamp, std::move(issues));
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_ERR, "Issue callback of power board %u failed: %s", boardNumber_, error.what());
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Issue callback of power board %u failed with an unknown exception", boardNumber_);
    }
}

}  // namespace PowerBoardManager
