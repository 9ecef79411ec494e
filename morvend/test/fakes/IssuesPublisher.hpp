#pragma once

#include "FakeService.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// com.kovanta.State2.Issues as the issue publishers (tessard, quellan,
// vigild) serve it on objects of a fake peer: GetListing -> a(us) answers the
// listing set by the test; NewIssues and ClearedIssues (u, as) are emitted on
// request. Thread-safe.
class IssuesPublisher {
public:
    using Listing = std::vector<std::tuple<std::uint32_t, std::string>>;

    static constexpr const char* interfaceName = "com.kovanta.State2.Issues";
    // The interface's element as the publishers declare it.
    static const char* interfaceXml();

    // `service` must outlive the publisher.
    explicit IssuesPublisher(testtools::FakeService& service) : service_(service) {}

    // Serves the interface (in `nodeXml`, default interfaceXml() in a node)
    // on `path` with an empty listing.
    void serve(const std::string& path, const std::string& nodeXml = {});
    void setListing(const std::string& path, Listing listing);
    void emitNew(const std::string& path, std::uint32_t timestamp, const std::vector<std::string>& ids);
    void emitCleared(const std::string& path, std::uint32_t timestamp, const std::vector<std::string>& ids);
    // GetListing calls on `path` so far.
    size_t listingCalls(const std::string& path) const;

private:
    void emit(const std::string& path, const char* member, std::uint32_t timestamp,
              const std::vector<std::string>& ids);

    // Shared with the GetListing handlers, which the service may still run
    // while the publisher goes (the service outlives it).
    struct Listings {
        std::mutex mutex;  // guards byPath
        std::map<std::string, Listing> byPath;
    };

    testtools::FakeService& service_;
    const std::shared_ptr<Listings> listings_ = std::make_shared<Listings>();
};

// A fake peer that publishes issues: its own connection and bus name, with
// IssuesPublisher on the objects it serves.
class FakeIssuePeer {
public:
    FakeIssuePeer(const std::string& address, const std::string& busName)
        : service_(address, busName), issues_(service_)
    {
    }

    void ownName() { service_.ownName(); }
    testtools::FakeService& service() { return service_; }
    IssuesPublisher& issues() { return issues_; }

protected:
    testtools::FakeService service_;
    IssuesPublisher issues_;
};
