#pragma once

#include <peers/PeerService.hpp>

#include <cstdint>

namespace testtools {

// One active issue of a publisher: since when (seconds since 1970, UTC) and
// its identifier ("PB02").
struct ActiveIssue {
    std::uint32_t since = 0;
    std::string id;

    bool operator==(const ActiveIssue& other) const { return since == other.since && id == other.id; }
};

// The common ground of the fakes of the issue publishers (FakeTessard,
// FakeQuellan, FakeVigild): com.kovanta.State2.Issues as the three daemons
// serve it on their objects. Each object has its list of active issues;
// GetListing answers it as a(us) in its order, and a change goes out as
// NewIssues or ClearedIssues (u timestamp, as ids) from that object.
//
// Thread-safe, like PeerService.
class IssuePublisher : public PeerService {
public:
    static constexpr const char* issuesInterface = "com.kovanta.State2.Issues";
    // The description of State2.Issues as the publishers without a shipped
    // description of their own (quellan, vigild) serve it;
    // testtools_peers_daemons_test holds it against the running daemons.
    static const char* const issuesInterfaceXml;

    ~IssuePublisher() override;

    // Sets the active issues of `path` without a signal: the issues a
    // publisher has when it starts (set them before join(), or between
    // leave() and join() for a restarted one). Throws std::invalid_argument
    // when `path` does not serve State2.Issues.
    void setIssues(const std::string& path, std::vector<ActiveIssue> issues);
    // `ids` become active at `timestamp`: those not active yet join the
    // listing (in the given order), and NewIssues (timestamp, ids) goes out
    // from `path`.
    void raiseIssues(const std::string& path, std::uint32_t timestamp, const std::vector<std::string>& ids);
    // `ids` end at `timestamp`: they leave the listing, and ClearedIssues
    // (timestamp, ids) goes out from `path`.
    void clearIssues(const std::string& path, std::uint32_t timestamp, const std::vector<std::string>& ids);
    // The active issues of `path`, as GetListing answers them.
    std::vector<ActiveIssue> issues(const std::string& path) const;
    // The GetListing calls received on `path` so far.
    std::size_t listingCalls(const std::string& path) const;

protected:
    // Adds the GetListing handler; the subclass serves State2.Issues (from
    // its daemon's description) on its objects.
    IssuePublisher(std::string address, std::string busName);

private:
    Glib::VariantContainerBase listing(const PeerCall& call) const;
    void checkServed(const std::string& path) const;
    void emitIssues(const std::string& path, const char* member, std::uint32_t timestamp,
                    const std::vector<std::string>& ids);

    mutable std::mutex issuesMutex_;  // guards issues_
    std::map<std::string, std::vector<ActiveIssue>> issues_;  // path -> active issues
};

}  // namespace testtools
