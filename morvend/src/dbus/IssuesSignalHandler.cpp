/*
 * Feeds the issue signals of the publishers into the issue tracker, keyed by the object path each
 * signal came from. Both handlers keep the same order: filter by interface, mark the object as
 * signalled, change the tracker issue by issue, then emit once for the whole batch.
 */
#include "dbus/IssuesSignalHandler.hpp"

#include "framework/Logger.hpp"
#include "issues/IssueTracker.hpp"

namespace morvend::dbus {

namespace {

const char* const issuesInterface = "com.kovanta.State2.Issues";

}  // namespace

void IssuesSignalHandler::onClearedIssues(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                          const std::vector<framework::issues::Issue>& issues)
{
    issues::IssueTracker* tracker = context()->issueTracker;
    // The tracker pointer may be null; the signal is then dropped without a log line.
    if (interfaceName != issuesInterface || !tracker)
        return;
    tracker->noteSignalled(objectPath);
    for (const framework::issues::Issue& issue : issues) {
        // Deletion goes by the identifier alone; the rest of the record matters only when adding.
        tracker->deleteIssue(objectPath, issue.id);
        WALLBOX_LOG(6, "Issue '%s' from OBJ: %s IF: %s was CLEARED from the system", issue.id.c_str(),
                      objectPath.c_str(), interfaceName.c_str());
    }
    tracker->emitClearedIssues(objectPath);
}

void IssuesSignalHandler::onNewIssues(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                      const std::vector<framework::issues::Issue>& issues)
{
    issues::IssueTracker* tracker = context()->issueTracker;
    if (interfaceName != issuesInterface || !tracker)
        return;
    // Marked before the loop, so a signal with an empty list counts too.
    tracker->noteSignalled(objectPath);
    for (const framework::issues::Issue& issue : issues) {
        tracker->addIssue(objectPath, issue);
        WALLBOX_LOG(6, "Issue '%s' from OBJ: %s IF: %s was ADDED to the system", issue.id.c_str(),
                      objectPath.c_str(), interfaceName.c_str());
    }
    tracker->emitNewIssues(objectPath);
}

}  // namespace morvend::dbus
