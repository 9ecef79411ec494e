#pragma once

#include "interfaces/Issue.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace PowerBoardManager {

// The issue list of a power board, published by the D-Bus side as
// com.kovanta.State2.Issues (GetListing, NewIssues, ClearedIssues).
class State2Issues {
public:
    // Called with (power-board number, connector number, time stamp of the
    // change, the issues). Board and connector count from 1; connector 0
    // means the board itself (the link issue "CB00"), connector 1 its
    // connector (the fault-code issues).
    using IssuesCallback =
        std::function<void(std::uint32_t board, std::uint32_t connector, std::uint32_t timestamp, std::vector<Issue> issues)>;

    virtual ~State2Issues() = default;

    // A copy of the active issues, oldest first. Called on the D-Bus thread
    // while the core changes the list on its own threads: the implementation
    // makes the copy consistent.
    virtual std::vector<Issue> getIssues() = 0;

    // Replaces the callback for issues that became active (fault codes with
    // connector 1; "CB00" with connector 0 when the link is lost). An empty
    // function removes it: the core calls a callback only while one is set.
    // The callback runs on the core thread that processed the change. The
    // D-Bus side sets empty functions when it goes away.
    virtual void setNewIssuesCallback(IssuesCallback callback) = 0;

    // The same for issues that stopped being active (fault codes that went
    // away, called before the new-issues callback of the same change; "CB00"
    // when the link works again).
    virtual void setClearedIssuesCallback(IssuesCallback callback) = 0;
};

}  // namespace PowerBoardManager
