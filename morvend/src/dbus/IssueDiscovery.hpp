#pragma once

#include "DaemonContext.hpp"
#include "framework/Backoff.hpp"
#include "framework/issues/Issue.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sigc++/connection.h>
#include <string>
#include <vector>

namespace framework::dbus {
class PeerLane;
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
// What an owner did not answer is asked again while it owns the name: a
// walk that met a node whose Introspect failed, and each listing whose read
// failed. The waits are those of `retry` (1 s doubling up to 1 min by
// default, as the peers' reads), reset once everything of the owner has
// been read and at a new owner; no retry is made for an owner that left. A
// call that is not answered within the call time-out (a busy or stopped
// service) is logged as failed but waited for on: the walk goes on once its
// node answers (the publishers found so far are followed meanwhile), a
// listing is taken the moment it comes, and nothing is asked again beside
// it. Every call to a service goes through morvend's one lane of calls to
// it (framework/dbus/PeerLane.hpp). The bus keeps a slot of morvend's
// connection for every call until the callee answers or leaves, so a
// service that hangs costs morvend one call per listing and walk, at most
// the lane's bound, however long it hangs. Logged once per owner until it is read
// completely: "Looking for the issues of %s (%s) failed at %s" or "Failed to
// read the issues of %s @ OBJ: %s: %s" (priority 4, later ones 7), "Not
// every issue of %s (%s) was read: asking again in %lld ms" (priority 6,
// later ones 7), and "Read the issues of %s (%s) completely after %u rounds
// that were not" (priority 6).
//
// Main-loop thread only.
class IssueDiscovery {
public:
    // `context` (its issue tracker and the handlers' context) outlives the
    // discovery; each call waits at most `callTimeout` for its answer; what
    // was not answered is asked again after the waits of `retry`.
    IssueDiscovery(DaemonContext* context, std::chrono::milliseconds callTimeout,
                   framework::Backoff::Settings retry = {});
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
    // What is known of one service.
    struct Service {
        std::string owner;  // whose objects are walked and read; "" when none
        bool walked = false;  // a walk of this owner was answered completely
        bool walking = false;  // a walk of this owner waits for an answer
        // A walk of some owner was answered completely: the objects are
        // known, a new owner has its listings read again.
        bool treeKnown = false;
        // The publisher objects found (of any owner), each subscribed once.
        std::vector<std::string> publishers;
        std::set<std::string> read;     // listings read of this owner
        std::set<std::string> reading;  // listings asked of this owner, not answered yet
        framework::Backoff backoff;
        sigc::connection retry;
        // The calls to the service (of any owner), made at its first walk.
        std::shared_ptr<framework::dbus::PeerLane> lane;
        bool failureLogged = false;  // of this owner, until it is read completely
    };

    // Makes `owner` the owner whose objects are walked and read.
    Service& follow(const std::string& serviceName, const std::string& owner);
    void walk(const std::string& serviceName);
    void onWalked(const std::string& serviceName, const std::string& owner, const RemoteObjectTree& tree);
    // A node of the walk has not answered within the call time-out: the walk
    // waits for it; what it found so far is followed meanwhile.
    void onWalkOverdue(const std::string& serviceName, const std::string& owner, const RemoteObjectTree& tree);
    // Subscribes to the publisher objects of `tree` not followed yet.
    void followPublishers(const std::string& serviceName, const RemoteObjectTree& tree);
    // Reads every listing of the owner not read yet and not being read.
    void readMissing(const std::string& serviceName);
    void readListing(const std::string& serviceName, const std::string& objectPath);
    void onListing(const std::string& serviceName, const std::string& owner, const std::string& objectPath,
                   const std::vector<framework::issues::Issue>& listing);
    // A failure of a listing's read; `overdue`: no answer within the call
    // time-out, the read waits on.
    void onListingFailed(const std::string& serviceName, const std::string& owner, const std::string& objectPath,
                         const std::string& why, bool overdue);
    // The read of a listing has left the bus (after a late error: asked
    // again after the back-off).
    void onListingEnded(const std::string& serviceName, const std::string& owner, const std::string& objectPath);
    // Once nothing is in flight: done when all is read, else asks again
    // after the back-off.
    void settle(const std::string& serviceName);
    // The priority of a failure of the present owner: 4 the first time, 7
    // later.
    int failurePriority(Service& service);
    framework::dbus::Proxy& proxyOf(const std::string& serviceName);
    const std::shared_ptr<framework::dbus::PeerLane>& laneOf(Service& service, const std::string& serviceName);

    DaemonContext* context_;
    std::chrono::milliseconds callTimeout_;
    framework::Backoff::Settings retry_;
    bool started_ = false;
    std::map<std::string, Service> services_;
    // One per publishing service; only grows, so that the subscriptions
    // live until the discovery ends.
    std::vector<std::unique_ptr<framework::dbus::Proxy>> proxies_;
    // Expires with the discovery: an answer that comes later is dropped.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace morvend::dbus
