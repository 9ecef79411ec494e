/*
 * Keeps a list of active issues per object path and serves it over D-Bus through GetListing.
 * Raising and clearing change the list first and then send a signal, while setIssues replaces it
 * without one. The list is shared by callers and the GetListing handler, so issuesMutex_ is held
 * for each access to it.
 */
#include <peers/IssuePublisher.hpp>

#include <algorithm>

namespace testtools {

// The signatures have to match the variants built in code: a(us) in listing, u and as in
// emitIssues.
const char* const IssuePublisher::issuesInterfaceXml = R"(<interface name='com.kovanta.State2.Issues'>
  <method name='GetListing'>
    <arg type='a(us)' name='activeIssues' direction='out'/>
  </method>
  <signal name='ClearedIssues'>
    <arg type='u' name='timestamp'/>
    <arg type='as' name='issues'/>
  </signal>
  <signal name='NewIssues'>
    <arg type='u' name='timestamp'/>
    <arg type='as' name='issues'/>
  </signal>
</interface>)";

IssuePublisher::IssuePublisher(std::string address, std::string busName)
    : PeerService(std::move(address), std::move(busName))
{
    addMethod(issuesInterface, "GetListing", [this](const PeerCall& call) { return listing(call); });
}

IssuePublisher::~IssuePublisher()
{
    // The GetListing handler uses issues_ and issuesMutex_, which are gone by the time the base
    // destructor runs, so the connection has to end here.
    leave();
}

void IssuePublisher::checkServed(const std::string& path) const
{
    if (!serves(path, issuesInterface))
        throw std::invalid_argument(busName() + ": " + issuesInterface + " is not served on " + path);
}

void IssuePublisher::setIssues(const std::string& path, std::vector<ActiveIssue> issues)
{
    checkServed(path);
    std::lock_guard<std::mutex> lock(issuesMutex_);
    issues_[path] = std::move(issues);
}

void IssuePublisher::raiseIssues(const std::string& path, std::uint32_t timestamp,
                                 const std::vector<std::string>& ids)
{
    checkServed(path);
    {
        std::lock_guard<std::mutex> lock(issuesMutex_);
        std::vector<ActiveIssue>& active = issues_[path];
        for (const std::string& id : ids) {
            // An id that is already active keeps its first timestamp. Raising "a" at 10 and then
            // "a" and "b" at 20 leaves (10, a) and (20, b), yet the second signal carries 20 and
            // both ids.
            const bool known = std::any_of(active.begin(), active.end(),
                                           [&id](const ActiveIssue& issue) { return issue.id == id; });
            if (!known)
                active.push_back({timestamp, id});
        }
    }
    // Sent after the lock is released and the list updated, so a client that reacts with
    // GetListing gets the new state.
    emitIssues(path, "NewIssues", timestamp, ids);
}

void IssuePublisher::clearIssues(const std::string& path, std::uint32_t timestamp,
                                 const std::vector<std::string>& ids)
{
    checkServed(path);
    {
        std::lock_guard<std::mutex> lock(issuesMutex_);
        std::vector<ActiveIssue>& active = issues_[path];
        // Ids that are not active change nothing in the list, but the signal below still names
        // them.
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&ids](const ActiveIssue& issue) {
                                        return std::find(ids.begin(), ids.end(), issue.id) != ids.end();
                                    }),
                     active.end());
    }
    emitIssues(path, "ClearedIssues", timestamp, ids);
}

std::vector<ActiveIssue> IssuePublisher::issues(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(issuesMutex_);
    auto it = issues_.find(path);
    // A path without an entry gives an empty list, and the lookup does not create one as
    // operator[] would.
    return it == issues_.end() ? std::vector<ActiveIssue>() : it->second;
}

std::size_t IssuePublisher::listingCalls(const std::string& path) const
{
    std::size_t count = 0;
    for (const PeerCall& call : calls("GetListing"))
        count += call.path == path && call.interface == issuesInterface ? 1 : 0;
    return count;
}

Glib::VariantContainerBase IssuePublisher::listing(const PeerCall& call) const
{
    std::vector<std::tuple<guint32, Glib::ustring>> pairs;
    // Works on the copy that issues() returns, so the lock is not held while the reply is built.
    for (const ActiveIssue& issue : issues(call.path))
        pairs.emplace_back(issue.since, issue.id);
    return Glib::VariantContainerBase::create_tuple(
        Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>>::create(pairs));
}

void IssuePublisher::emitIssues(const std::string& path, const char* member, std::uint32_t timestamp,
                                const std::vector<std::string>& ids)
{
    const std::vector<Glib::ustring> names(ids.begin(), ids.end());
    emitSignal(path, issuesInterface, member,
               Glib::VariantContainerBase::create_tuple({Glib::Variant<guint32>::create(timestamp),
                                                         Glib::Variant<std::vector<Glib::ustring>>::create(names)}));
}

}  // namespace testtools
