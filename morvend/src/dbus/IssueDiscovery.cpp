#include "dbus/IssueDiscovery.hpp"

#include "dbus/CallWithoutWaiting.hpp"
#include "dbus/MorvendSignalHandler.hpp"
#include "dbus/RemoteObjectTree.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Proxy.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "issues/IssueTracker.hpp"

#include <tuple>

namespace morvend::dbus {

namespace {

const char* const issuesInterface = "com.kovanta.State2.Issues";

}  // namespace

IssueDiscovery::IssueDiscovery(DaemonContext* context, std::chrono::milliseconds callTimeout)
    : context_(context), callTimeout_(callTimeout)
{
}

IssueDiscovery::~IssueDiscovery() = default;

void IssueDiscovery::start(const std::map<std::string, std::string>& owners)
{
    if (started_)
        return;
    started_ = true;
    for (const auto& [serviceName, owner] : owners) {
        if (!owner.empty())
            walk(serviceName, owner);
    }
}

void IssueDiscovery::onOwner(const std::string& serviceName, const std::string& owner)
{
    if (!started_ || owner.empty())
        return;
    const auto walked = walkedOwners_.find(serviceName);
    if (walked != walkedOwners_.end() && walked->second == owner)
        return;  // that owner's objects are walked already
    if (publisherPaths_.count(serviceName) == 0) {
        WALLBOX_LOG(6, "Service '%s' appeared - looking for its issues", serviceName.c_str());
        walk(serviceName, owner);
        return;
    }
    walkedOwners_[serviceName] = owner;
    WALLBOX_LOG(6, "Service '%s' has a new owner %s - reading its issues again", serviceName.c_str(), owner.c_str());
    for (const std::string& path : publisherPaths_[serviceName])
        readListing(serviceName, path);
}

void IssueDiscovery::walk(const std::string& serviceName, const std::string& owner)
{
    walkedOwners_[serviceName] = owner;
    Glib::RefPtr<Gio::DBus::Connection> connection;
    try {
        connection = framework::dbus::getSystemBusConnection();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Failed to look for the issues of %s: %s", serviceName.c_str(), e.what().c_str());
        return;
    }
    RemoteObjectTree::walkAsync(
        connection, serviceName,
        [this, alive = std::weak_ptr<const bool>(alive_), serviceName, owner](const RemoteObjectTree& tree) {
            if (alive.lock())
                onWalked(serviceName, owner, tree);
        });
}

void IssueDiscovery::onWalked(const std::string& serviceName, const std::string& owner, const RemoteObjectTree& tree)
{
    // The walk may have met the next owner, whose own walk (or re-read)
    // follows; a service already tracked is not subscribed twice.
    if (walkedOwners_[serviceName] != owner || publisherPaths_.count(serviceName) != 0)
        return;
    for (const std::string& path : tree.getObjectPaths()) {
        if (!tree.hasInterface(path, issuesInterface))
            continue;
        WALLBOX_LOG(6, "Service '%s' reports issues @ OBJ: %s IF: %s", serviceName.c_str(), path.c_str(),
                    issuesInterface);
        publisherPaths_[serviceName].push_back(path);
        framework::dbus::Proxy& proxy = proxyOf(serviceName);
        proxy.subscribe(makeReceivingSignal<framework::dbus::ClearedIssues>(context_), path, issuesInterface);
        proxy.subscribe(makeReceivingSignal<framework::dbus::NewIssues>(context_), path, issuesInterface);
        readListing(serviceName, path);
    }
}

void IssueDiscovery::readListing(const std::string& serviceName, const std::string& objectPath)
{
    callWithoutWaiting(
        {serviceName, objectPath, issuesInterface, "GetListing", {}, "(a(us))", callTimeout_}, alive_,
        [this, serviceName, objectPath](const Glib::VariantContainerBase& reply) {
            Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>> entries;
            reply.get_child(entries, 0);
            std::vector<framework::issues::Issue> listing;
            for (const auto& [timestamp, id] : entries.get())
                listing.emplace_back(timestamp, id);
            try {
                const auto [cleared, added] = context_->issueTracker->replacePublisherIssues(objectPath, listing);
                WALLBOX_LOG(6, "Issues of %s @ OBJ: %s read: %zu cleared, %zu added", serviceName.c_str(),
                            objectPath.c_str(), cleared, added);
            } catch (...) {
                WALLBOX_LOG(3, "Failed to take the issues of %s @ OBJ: %s: %s", serviceName.c_str(),
                            objectPath.c_str(), framework::currentExceptionText().c_str());
            }
        },
        [serviceName, objectPath](const std::string& why) {
            WALLBOX_LOG(3, "Failed to read the issues of %s @ OBJ: %s: %s", serviceName.c_str(), objectPath.c_str(),
                        why.c_str());
        });
}

framework::dbus::Proxy& IssueDiscovery::proxyOf(const std::string& serviceName)
{
    for (const auto& proxy : proxies_) {
        if (proxy->getServiceName() == serviceName)
            return *proxy;
    }
    proxies_.push_back(std::make_unique<framework::dbus::Proxy>(serviceName));
    return *proxies_.back();
}

}  // namespace morvend::dbus
