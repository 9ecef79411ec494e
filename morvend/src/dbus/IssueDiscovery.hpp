#pragma once

#include "DaemonContext.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace framework::dbus {
class Proxy;
}

namespace morvend::dbus {

class RemoteObjectTree;

// Finds the publishers of com.kovanta.State2.Issues among the system's
// services and tracks them for the issue tracker, never waiting on the main
// loop for a service: each one is walked with Introspect from "/"
// (RemoteObjectTree::walkAsync); every object that serves the interface is
// subscribed to (ClearedIssues, then NewIssues, before its listing is read,
// so that no change in between is lost), logged "Service '%s' reports issues
// @ OBJ: %s IF: %s" (priority 6), and its listing (GetListing) replaces what
// the tracker holds for it.
//
// It starts once, with the services on the bus then; from then on a service
// whose name gets its first owner is walked ("Service '%s' appeared -
// looking for its issues"), and a publisher whose name gets a new owner (it
// restarted) has its listings read again ("Service '%s' has a new owner %s -
// reading its issues again"). The issues of a publisher that went away stay
// until its next owner. The subscriptions live until the discovery ends.
//
// Main-loop thread only.
class IssueDiscovery {
public:
    // `context` (its issue tracker and the handlers' context) outlives the
    // discovery; each call waits at most `callTimeout` for its answer.
    IssueDiscovery(DaemonContext* context, std::chrono::milliseconds callTimeout);
    ~IssueDiscovery();
    IssueDiscovery(const IssueDiscovery&) = delete;
    IssueDiscovery& operator=(const IssueDiscovery&) = delete;

    // Walks every service of `owners` (well-known name to its owner's
    // unique name); later calls do nothing.
    void start(const std::map<std::string, std::string>& owners);
    bool started() const { return started_; }

    // The name `serviceName` has the owner `owner` now (empty: none), as a
    // follower of the names reports it; nothing before start().
    void onOwner(const std::string& serviceName, const std::string& owner);

private:
    void walk(const std::string& serviceName, const std::string& owner);
    void onWalked(const std::string& serviceName, const std::string& owner, const RemoteObjectTree& tree);
    void readListing(const std::string& serviceName, const std::string& objectPath);
    framework::dbus::Proxy& proxyOf(const std::string& serviceName);

    DaemonContext* context_;
    std::chrono::milliseconds callTimeout_;
    bool started_ = false;
    // Per service: the owner whose objects were walked (or are being
    // walked), and the publisher objects found.
    std::map<std::string, std::string> walkedOwners_;
    std::map<std::string, std::vector<std::string>> publisherPaths_;
    // One per publishing service; only grows, so that the subscriptions
    // live until the discovery ends.
    std::vector<std::unique_ptr<framework::dbus::Proxy>> proxies_;
    // Expires with the discovery: an answer that comes later is dropped.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace morvend::dbus
