/*
 * Keeps the set of active issues with the time each was raised, and announces only real changes to
 * it. Adding and removing collect the identifiers that changed while holding issuesMutex_, then
 * emit them in one call after releasing it; nothing is emitted when nothing changed.
 */
#include "nmstate/IssuesHandler.hpp"

#include <chrono>

namespace nmstate {

const std::string& issueIdentifier(Issue issue)
{
    static const std::map<Issue, std::string> identifiers{
        {Issue::CB26, "CB26"}, {Issue::CB29, "CB29"}, {Issue::CB27, "CB27"}, {Issue::CB28, "CB28"}};
    return identifiers.at(issue);
}

void IssuesHandler::addIssues(const std::vector<Issue>& issues)
{
    const auto timestamp = static_cast<uint32_t>(getTimestamp());
    std::vector<std::string> added;
    {
        std::lock_guard<std::mutex> lock(issuesMutex_);
        for (const Issue issue : issues) {
            const std::string& identifier = issueIdentifier(issue);
            // An issue that is already active keeps its first timestamp and is not announced
            // again, so raising CB27 twice in a row emits it once.
            if (active_.emplace(issue, timestamp).second)
                added.push_back(identifier);
        }
    }
    // Emitted outside the lock, so a receiver that calls back into this object, for instance
    // getActiveIssues, does not deadlock.
    if (!added.empty())
        emitNewIssues(timestamp, added);
}

void IssuesHandler::removeIssues(const std::vector<Issue>& issues)
{
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(issuesMutex_);
        for (const Issue issue : issues) {
            const std::string& identifier = issueIdentifier(issue);
            if (active_.erase(issue) > 0)
                removed.push_back(identifier);
        }
    }
    if (!removed.empty())
        emitClearedIssues(static_cast<uint32_t>(getTimestamp()), removed);
}

std::vector<IssuesHandler::ActiveIssue> IssuesHandler::getActiveIssues() const
{
    std::lock_guard<std::mutex> lock(issuesMutex_);
    std::vector<ActiveIssue> result;
    result.reserve(active_.size());
    for (const auto& [issue, timestamp] : active_)
        result.emplace_back(timestamp, issue);
    return result;
}

void IssuesHandler::clearIssues()
{
    // One step under the lock, so an issue added meanwhile by another thread
    // is either cleared and announced here or stays active.
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(issuesMutex_);
        for (const auto& entry : active_)
            removed.push_back(issueIdentifier(entry.first));
        active_.clear();
    }
    if (!removed.empty())
        emitClearedIssues(static_cast<uint32_t>(getTimestamp()), removed);
}

// Whole seconds of the system clock since its epoch; the callers here narrow the result to 32
// unsigned bits.
int64_t IssuesHandler::getTimestamp() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace nmstate
