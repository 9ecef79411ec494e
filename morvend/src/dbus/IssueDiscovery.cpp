/*
 * Finds the objects of peer services that publish issues, subscribes to their signals and reads
 * their listings into the issue tracker. An owner change resets a service's progress in follow; a
 * walk of its object tree finds the publishers, readMissing asks for the listings still lacking,
 * and settle decides whether the round is complete or a retry is due. These steps share the
 * Service record of the name. Answers carry the owner they were asked of and are dropped once
 * another has taken over.
 */
#include "dbus/IssueDiscovery.hpp"

#include "dbus/MorvendSignalHandler.hpp"
#include "dbus/RemoteObjectTree.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/PeerLane.hpp"
#include "framework/dbus/Proxy.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "issues/IssueTracker.hpp"

#include <algorithm>
#include <glibmm/main.h>
#include <tuple>
#include <utility>

namespace morvend::dbus {

namespace {

const char* const issuesInterface = "com.kovanta.State2.Issues";

}  // namespace

IssueDiscovery::IssueDiscovery(DaemonContext* context, std::chrono::milliseconds callTimeout,
                               framework::Backoff::Settings retry)
    : context_(context), callTimeout_(callTimeout), retry_(retry)
{
}

IssueDiscovery::~IssueDiscovery()
{
    // The retry timers capture this object, so one left connected would call into it after its
    // end. Answers still under way are held off by `alive_` instead.
    for (auto& [name, service] : services_)
        service.retry.disconnect();
}

void IssueDiscovery::start(const std::map<std::string, std::string>& owners)
{
    if (started_)
        return;
    started_ = true;
    for (const auto& [serviceName, owner] : owners) {
        // A name without an owner has nobody to ask; onOwner walks it when one appears.
        if (owner.empty())
            continue;
        follow(serviceName, owner);
        walk(serviceName);
    }
}

void IssueDiscovery::onOwner(const std::string& serviceName, const std::string& owner)
{
    // Owners reported before the start are ignored, because start is handed the owners itself.
    if (!started_)
        return;
    const auto known = services_.find(serviceName);
    if (known != services_.end() && known->second.owner == owner)
        return;  // that owner's objects are walked already
    if (owner.empty()) {
        // Nothing is asked of an owner that left; its issues stay until the
        // next one is read.
        if (known != services_.end())
            follow(serviceName, owner);
        return;
    }
    // Worked out before follow, which may insert the service. A service known without publishers
    // counts as new too, and is walked.
    const bool appeared = known == services_.end() || known->second.publishers.empty();
    Service& service = follow(serviceName, owner);
    if (appeared) {
        WALLBOX_LOG(6, "Service '%s' appeared - looking for its issues", serviceName.c_str());
        walk(serviceName);
        return;
    }
    WALLBOX_LOG(6, "Service '%s' has a new owner %s - reading its issues again", serviceName.c_str(), owner.c_str());
    if (!service.treeKnown) {
        // No walk was complete yet: it may find more.
        walk(serviceName);
        return;
    }
    // An earlier complete walk already gave the publishers, so only their listings are read again.
    // follow has just cleared this flag, and settle would ask for a walk without it.
    service.walked = true;
    readMissing(serviceName);
}

// Begins a service's progress afresh for an owner, creating the record if needed. The publishers,
// `treeKnown` and the lane are kept, while the read state is cleared, so that each known publisher
// counts as unread. Reads still in flight for the former owner are forgotten here, and their
// callbacks stop at the owner check.
IssueDiscovery::Service& IssueDiscovery::follow(const std::string& serviceName, const std::string& owner)
{
    Service& service = services_[serviceName];
    service.owner = owner;
    service.walked = false;
    service.walking = false;
    service.read.clear();
    service.reading.clear();
    // A new owner starts again from the first, shortest wait, whatever the one before had reached.
    service.backoff = framework::Backoff(retry_);
    service.retry.disconnect();
    service.failureLogged = false;
    return service;
}

void IssueDiscovery::walk(const std::string& serviceName)
{
    Service& service = services_[serviceName];
    // Keeps settle from finishing the round or starting a retry while the walk is under way.
    service.walking = true;
    // Two things can change before the answer comes: this object may be gone, which `alive` tells,
    // or the service may have a new owner, which the captured name tells.
    const std::weak_ptr<const bool> alive = alive_;
    RemoteObjectTree::walkAsync(
        laneOf(service, serviceName), callTimeout_,
        [this, alive, serviceName, owner = service.owner](const RemoteObjectTree& tree) {
            if (alive.lock())
                onWalked(serviceName, owner, tree);
        },
        [this, alive, serviceName, owner = service.owner](const RemoteObjectTree& tree) {
            if (alive.lock())
                onWalkOverdue(serviceName, owner, tree);
        });
}

void IssueDiscovery::onWalked(const std::string& serviceName, const std::string& owner, const RemoteObjectTree& tree)
{
    Service& service = services_[serviceName];
    // The walk may have met the next owner, whose own walk (or re-read)
    // follows.
    if (service.owner != owner)
        return;
    service.walking = false;
    service.walked = tree.complete();
    // Stays true once a walk was complete, even if a later one is not; onOwner relies on it to
    // skip the walk for the next owner.
    service.treeKnown = service.treeKnown || tree.complete();
    if (!tree.complete()) {
        WALLBOX_LOG(failurePriority(service), "Looking for the issues of %s (%s) failed at %s", serviceName.c_str(),
                    owner.c_str(), tree.firstUnanswered().c_str());
    }
    // Done after an incomplete walk as well: the publishers found so far are used at once, and
    // `walked` being false makes settle arrange another walk.
    followPublishers(serviceName, tree);
    readMissing(serviceName);
    settle(serviceName);
}

void IssueDiscovery::onWalkOverdue(const std::string& serviceName, const std::string& owner,
                                   const RemoteObjectTree& tree)
{
    Service& service = services_[serviceName];
    if (service.owner != owner)
        return;
    // The walk waits for the node's answer and goes on then: no walk is
    // made beside it (it stays `walking`), the publishers found so far are
    // followed meanwhile.
    WALLBOX_LOG(failurePriority(service), "Looking for the issues of %s (%s) failed at %s", serviceName.c_str(),
                owner.c_str(), tree.firstUnanswered().c_str());
    followPublishers(serviceName, tree);
    // No settle follows, since it would return at once while `walking` is set; onWalked settles
    // when the walk ends.
    readMissing(serviceName);
}

void IssueDiscovery::followPublishers(const std::string& serviceName, const RemoteObjectTree& tree)
{
    Service& service = services_[serviceName];
    for (const std::string& path : tree.getObjectPaths()) {
        // Walks are repeated, so a path that is already known is skipped; otherwise its signals
        // would be subscribed twice.
        if (!tree.hasInterface(path, issuesInterface) ||
            std::find(service.publishers.begin(), service.publishers.end(), path) != service.publishers.end())
            continue;
        WALLBOX_LOG(6, "Service '%s' reports issues @ OBJ: %s IF: %s", serviceName.c_str(), path.c_str(),
                    issuesInterface);
        service.publishers.push_back(path);
        framework::dbus::Proxy& proxy = proxyOf(serviceName);
        // Both callers subscribe here before they ask for the listing, so that a change between
        // the two still arrives as a signal.
        proxy.subscribe(makeReceivingSignal<framework::dbus::ClearedIssues>(context_), path, issuesInterface);
        proxy.subscribe(makeReceivingSignal<framework::dbus::NewIssues>(context_), path, issuesInterface);
    }
}

void IssueDiscovery::readMissing(const std::string& serviceName)
{
    Service& service = services_[serviceName];
    for (const std::string& path : service.publishers) {
        // With publishers a, b and c, where a is read and b is in flight, only c is asked. This
        // makes the method fit to be called after every step.
        if (service.read.count(path) == 0 && service.reading.count(path) == 0)
            readListing(serviceName, path);
    }
}

void IssueDiscovery::readListing(const std::string& serviceName, const std::string& objectPath)
{
    Service& service = services_[serviceName];
    // Marked before the call goes out, so that a second pass does not ask again and settle waits
    // for this read.
    service.reading.insert(objectPath);
    const std::string owner = service.owner;
    const std::weak_ptr<const bool> alive = alive_;
    framework::dbus::PeerLane::Call call;
    call.objectPath = objectPath;
    call.interfaceName = issuesInterface;
    call.method = "GetListing";
    call.kind = framework::dbus::PeerLane::Kind::Request;
    call.replyType = "(a(us))";
    call.timeout = callTimeout_;
    // The answer reaches the main loop through the lane's thread, so a
    // NewIssues or ClearedIssues sent after it may be handled first: a
    // listing asked before such a signal is not taken, and read again.
    const auto signalled = [this, objectPath] {
        // Without a tracker the count is 0 both before and after, so the comparison sees no
        // change.
        return context_->issueTracker ? context_->issueTracker->signalledOf(objectPath) : 0;
    };
    // Counted before the call is sent. If it is 4 here and 5 when the reply is handled, a signal
    // came in between and the listing may be older than that signal.
    const std::uint64_t signalledBefore = signalled();
    laneOf(service, serviceName)->ask(
        call, alive_,
        {[this, serviceName, owner, objectPath, signalled, signalledBefore](const Glib::VariantContainerBase& reply) {
             Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>> entries;
             // The reply is a tuple whose only child is the array of timestamp and id pairs.
             reply.get_child(entries, 0);
             std::vector<framework::issues::Issue> listing;
             for (const auto& [timestamp, id] : entries.get())
                 listing.emplace_back(timestamp, id);
             if (signalled() != signalledBefore) {
                 WALLBOX_LOG(7, "Issues of %s @ OBJ: %s changed while they were read: reading them again",
                             serviceName.c_str(), objectPath.c_str());
                 return;  // its end settles the service, which reads it again
             }
             onListing(serviceName, owner, objectPath, listing);
         },
         [this, alive, serviceName, owner, objectPath](const std::string& why, bool overdue) {
             if (alive.lock())
                 onListingFailed(serviceName, owner, objectPath, why, overdue);
         },
         [this, alive, serviceName, owner, objectPath] {
             if (alive.lock())
                 onListingEnded(serviceName, owner, objectPath);
         }});
}

void IssueDiscovery::onListing(const std::string& serviceName, const std::string& owner,
                               const std::string& objectPath, const std::vector<framework::issues::Issue>& listing)
{
    Service& service = services_[serviceName];
    if (service.owner != owner)
        return;  // read of an owner before: its next one is read
    // The listing counts as read before the tracker takes it, so an exception from the tracker is
    // logged but leads to no further read.
    service.reading.erase(objectPath);
    service.read.insert(objectPath);
    try {
        const auto [cleared, added] = context_->issueTracker->replacePublisherIssues(objectPath, listing);
        WALLBOX_LOG(6, "Issues of %s @ OBJ: %s read: %zu cleared, %zu added", serviceName.c_str(), objectPath.c_str(),
                    cleared, added);
    } catch (...) {
        WALLBOX_LOG(3, "Failed to take the issues of %s @ OBJ: %s: %s", serviceName.c_str(), objectPath.c_str(),
                    framework::currentExceptionText().c_str());
    }
    settle(serviceName);
}

void IssueDiscovery::onListingFailed(const std::string& serviceName, const std::string& owner,
                                     const std::string& objectPath, const std::string& why, bool overdue)
{
    Service& service = services_[serviceName];
    if (service.owner != owner)
        return;
    WALLBOX_LOG(failurePriority(service), "Failed to read the issues of %s @ OBJ: %s: %s", serviceName.c_str(),
                objectPath.c_str(), why.c_str());
    if (overdue)
        return;  // the read waits for its answer: no other goes out beside it
    // Removed here, so that onListingEnded for the same call finds nothing and does not settle a
    // second time.
    service.reading.erase(objectPath);
    settle(serviceName);
}

void IssueDiscovery::onListingEnded(const std::string& serviceName, const std::string& owner,
                                    const std::string& objectPath)
{
    Service& service = services_[serviceName];
    // Erasing nothing means that onListing or onListingFailed has already settled this read. What
    // remains is a read that neither of them closed, such as a listing dropped because of a
    // signal.
    if (service.owner != owner || service.reading.erase(objectPath) == 0)
        return;  // taken, or of an owner before
    settle(serviceName);
}

// Called whenever a walk or a read ends, but acts only when none is outstanding: the last one to
// end decides for the whole round. It either declares the service complete or starts one retry
// timer.
void IssueDiscovery::settle(const std::string& serviceName)
{
    Service& service = services_[serviceName];
    if (service.owner.empty() || service.walking || !service.reading.empty())
        return;
    // Comparing sizes is enough, because `read` holds only paths taken from `publishers`, and
    // neither holds a path twice. Two read out of three means a retry; a complete walk that found
    // no publisher is 0 of 0 and done.
    if (service.walked && service.read.size() == service.publishers.size()) {
        if (service.backoff.failures() > 0)
            WALLBOX_LOG(6, "Read the issues of %s (%s) completely after %u rounds that were not",
                        serviceName.c_str(), service.owner.c_str(), service.backoff.failures());
        service.backoff.reset();
        service.failureLogged = false;
        return;
    }
    // A retry is already waiting; a second timer would ask twice and lengthen the wait without a
    // new failure.
    if (service.retry.connected())
        return;
    // next also counts the failure, so the first incomplete round is logged at priority 6 and the
    // following ones at 7.
    const std::chrono::milliseconds wait = service.backoff.next();
    WALLBOX_LOG(service.backoff.failures() == 1 ? 6 : 7, "Not every issue of %s (%s) was read: asking again in %lld ms",
                serviceName.c_str(), service.owner.c_str(), static_cast<long long>(wait.count()));
    service.retry = Glib::signal_timeout().connect(
        [this, serviceName] {
            Service& due = services_[serviceName];
            // Cleared before anything is asked, since this timer still counts as connected while
            // it runs and settle would then start no further retry.
            due.retry = sigc::connection();
            // Only an incomplete walk is made again; after a complete one the listings still
            // lacking are enough.
            if (!due.walked)
                walk(serviceName);
            else
                readMissing(serviceName);
            // Each timer fires once; settle makes the next one with its own wait.
            return false;
        },
        static_cast<unsigned int>(std::max<long long>(wait.count(), 1)));
}

int IssueDiscovery::failurePriority(Service& service)
{
    // Sets the flag and returns its old value: the first failure is logged at 4 and later ones at
    // 7, until a new owner or a complete round clears the flag.
    return std::exchange(service.failureLogged, true) ? 7 : 4;
}

const std::shared_ptr<framework::dbus::PeerLane>& IssueDiscovery::laneOf(Service& service,
                                                                        const std::string& serviceName)
{
    // Fetched once by service name and then kept, also across owners, as follow does not touch it.
    if (!service.lane)
        service.lane = framework::dbus::PeerLane::of(serviceName);
    return service.lane;
}

framework::dbus::Proxy& IssueDiscovery::proxyOf(const std::string& serviceName)
{
    for (const auto& proxy : proxies_) {
        if (proxy->getServiceName() == serviceName)
            return *proxy;
    }
    // Held by pointer, so that references given out earlier stay valid when the vector grows.
    proxies_.push_back(std::make_unique<framework::dbus::Proxy>(serviceName));
    return *proxies_.back();
}

}  // namespace morvend::dbus
