#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nmstate {

// The energy manager's issues, by number; each has one identifier of the
// system-wide issue catalogue (issueIdentifier).
enum class Issue : unsigned {
    CB26 = 0,  // Modbus listening socket, client connection or receive failed; meter read failed
    CB29 = 1,  // in the table only; nothing raises it
    CB27 = 2,  // receiving from the Modbus client failed (with CB26)
    CB28 = 3,  // a Modbus request was answered with a Modbus exception
};

// "CB26", "CB29", "CB27", "CB28"; std::out_of_range "map::at" for a number
// outside the table.
const std::string& issueIdentifier(Issue issue);

// The list of active issues: each issue at most once, with the time (wall
// clock, seconds since the epoch, low 32 bits) at which it became active.
// Changes are announced through emitNewIssues / emitClearedIssues, which a
// derived class turns into the NewIssues and ClearedIssues signals.
//
// Thread-safe: the list has a lock of its own; the emit operations are
// called after it was released, on the thread that changed the list.
class IssuesHandler {
public:
    using ActiveIssue = std::pair<uint32_t, Issue>;  // (time stamp, issue)

    IssuesHandler() = default;
    virtual ~IssuesHandler() = default;
    IssuesHandler(const IssuesHandler&) = delete;
    IssuesHandler& operator=(const IssuesHandler&) = delete;

    // Activates the issues of `issues` that are not active yet, all with one
    // time stamp, and emits one NewIssues with their identifiers in list
    // order (nothing when all were active). An active issue keeps its time.
    virtual void addIssues(const std::vector<Issue>& issues);

    // Deactivates the active ones of `issues` and emits one ClearedIssues
    // with their identifiers in list order (nothing when none was active).
    virtual void removeIssues(const std::vector<Issue>& issues);

    // (time stamp, issue) of every active issue, in ascending issue order.
    virtual std::vector<ActiveIssue> getActiveIssues() const;

    // Deactivates every active issue: one ClearedIssues in ascending order.
    virtual void clearIssues();

    // The wall clock in whole seconds since 1970-01-01 UTC.
    virtual int64_t getTimestamp() const;

    // Announce a change; `timestamp` seconds, identifiers such as "CB26".
    virtual void emitClearedIssues(uint32_t timestamp, const std::vector<std::string>& identifiers) = 0;
    virtual void emitNewIssues(uint32_t timestamp, const std::vector<std::string>& identifiers) = 0;

private:
    mutable std::mutex issuesMutex_;  // guards active_
    std::map<Issue, uint32_t> active_;
};

}  // namespace nmstate
