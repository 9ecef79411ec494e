#include "dbus/RemoteObjectTree.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/PeerLane.hpp"

#include <algorithm>
#include <giomm/dbusintrospection.h>
#include <memory>
#include <utility>

namespace morvend::dbus {

namespace {

const char* const introspectable = "org.freedesktop.DBus.Introspectable";

std::string childPath(const std::string& parent, const std::string& name)
{
    return parent == "/" ? parent + name : parent + "/" + name;
}

}  // namespace

// What an asynchronous walk carries from one answer to the next call.
struct RemoteObjectTree::AsyncWalk {
    std::shared_ptr<framework::dbus::PeerLane> lane;
    std::string serviceName;
    std::chrono::milliseconds timeout;
    Done done;
    Overdue overdue;
    RemoteObjectTree tree;
    // Nodes still to call, the next one at the back: (path, depth).
    std::vector<std::pair<std::string, int>> pending;
};

// One node's call, from its asking to its end.
struct RemoteObjectTree::Node {
    std::string path;
    int depth = 0;
    bool overdue = false;   // its time-out passed
    bool finished = false;  // its answer or failure was taken
};

void RemoteObjectTree::walkAsync(std::shared_ptr<framework::dbus::PeerLane> lane, std::chrono::milliseconds timeout,
                                 Done done, Overdue overdue)
{
    auto walk = std::make_shared<AsyncWalk>();
    walk->serviceName = lane->busName();
    walk->lane = std::move(lane);
    walk->timeout = timeout;
    walk->done = std::move(done);
    walk->overdue = std::move(overdue);
    walk->pending.emplace_back("/", 0);
    step(walk);
}

void RemoteObjectTree::step(const std::shared_ptr<AsyncWalk>& walk)
{
    // GDBus asserts on a malformed path instead of failing the call: a child
    // name from a peer's answer is checked before it is called.
    while (!walk->pending.empty() && !g_variant_is_object_path(walk->pending.back().first.c_str())) {
        WALLBOX_LOG(3, "Skipping OBJ: %s of %s: not a valid object path", walk->pending.back().first.c_str(),
                      walk->serviceName.c_str());
        walk->pending.pop_back();
    }
    if (walk->pending.empty()) {
        walk->done(walk->tree);
        return;
    }
    auto node = std::make_shared<Node>();
    node->path = walk->pending.back().first;
    node->depth = walk->pending.back().second;
    walk->pending.pop_back();

    framework::dbus::PeerLane::Call call;
    call.objectPath = node->path;
    call.interfaceName = introspectable;
    call.method = "Introspect";
    call.kind = framework::dbus::PeerLane::Kind::Request;
    call.timeout = walk->timeout;
    // The outcomes hold the walk: it lives as long as its call.
    walk->lane->ask(call, walk,
                    {[walk, node](const Glib::VariantContainerBase& reply) {
                         guarded(*walk, [&] { onAnswer(walk, *node, reply); });
                     },
                     [walk, node](const std::string& why, bool overdue) {
                         guarded(*walk, [&] {
                             if (overdue)
                                 onOverdue(walk, *node);
                             else
                                 onFailed(walk, *node, why);
                         });
                     },
                     [walk, node] {
                         // Ended after its time-out without an answer after all
                         // (an error, or the service left): its node stays not
                         // answered, and the walk goes on without its branch.
                         if (!node->finished)
                             guarded(*walk, [&] { onFailed(walk, *node, "no answer after the time-out"); });
                     }});
}

void RemoteObjectTree::guarded(const AsyncWalk& walk, const std::function<void()>& handle)
{
    // The walk's own failure (a handler of the caller's that threw): it ends
    // here, so that a node is taken once.
    try {
        handle();
    } catch (...) {
        WALLBOX_LOG(3, "Walking the objects of %s failed: %s", walk.serviceName.c_str(),
                    framework::currentExceptionText().c_str());
    }
}

void RemoteObjectTree::onOverdue(const std::shared_ptr<AsyncWalk>& walk, Node& node)
{
    node.overdue = true;
    WALLBOX_LOG(7, "Failed to call 'Introspect' on OBJ: %s IF: %s of %s: %s", node.path.c_str(), introspectable,
                walk->serviceName.c_str(), "Timeout was reached");
    walk->tree.notAnswered(node.path, "Timeout was reached");
    if (walk->overdue)
        walk->overdue(walk->tree);
}

void RemoteObjectTree::onFailed(const std::shared_ptr<AsyncWalk>& walk, Node& node, const std::string& why)
{
    node.finished = true;
    // Its branch is not known: a later walk may find it.
    WALLBOX_LOG(7, "Failed to call 'Introspect' on OBJ: %s IF: %s of %s: %s", node.path.c_str(), introspectable,
                walk->serviceName.c_str(), why.c_str());
    if (!node.overdue)
        walk->tree.notAnswered(node.path, why);
    step(walk);
}

void RemoteObjectTree::onAnswer(const std::shared_ptr<AsyncWalk>& walk, Node& node,
                                const Glib::VariantContainerBase& reply)
{
    node.finished = true;
    // Answered after its time-out: not "not answered" any more, whatever
    // the answer.
    walk->tree.answeredLate(node.path);
    Glib::ustring xml;
    if (reply.get_type_string() == "(s)") {
        Glib::Variant<Glib::ustring> text;
        reply.get_child(text, 0);
        xml = text.get();
    }
    const auto children = walk->tree.visit(walk->serviceName, node.path, xml, node.depth);
    // Reversed onto the stack, so that they are called in document order.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
        walk->pending.emplace_back(*child, node.depth + 1);
    step(walk);
}

void RemoteObjectTree::notAnswered(const std::string& path, const std::string& why)
{
    unanswered_.emplace_back(path, why);
}

void RemoteObjectTree::answeredLate(const std::string& path)
{
    unanswered_.erase(std::remove_if(unanswered_.begin(), unanswered_.end(),
                                     [&path](const auto& node) { return node.first == path; }),
                      unanswered_.end());
}

std::string RemoteObjectTree::firstUnanswered() const
{
    return unanswered_.empty() ? std::string() : "OBJ: " + unanswered_.front().first + ": " + unanswered_.front().second;
}

std::vector<std::string> RemoteObjectTree::visit(const std::string& serviceName, const std::string& path,
                                                 const Glib::ustring& xml, int depth)
{
    Glib::RefPtr<Gio::DBus::NodeInfo> node;
    try {
        node = Gio::DBus::NodeInfo::create_for_xml(xml);
    } catch (...) {
        WALLBOX_LOG(3, "Skipping OBJ: %s of %s: no introspection data (%s)", path.c_str(), serviceName.c_str(),
                      framework::currentExceptionText().c_str());
        return {};
    }
    if (!node) {
        WALLBOX_LOG(3, "Skipping OBJ: %s of %s: no introspection data", path.c_str(), serviceName.c_str());
        return {};
    }
    std::vector<std::string> interfaces;
    for (GDBusInterfaceInfo** i = node->gobj()->interfaces; i && *i; ++i) {
        if ((*i)->name && (*i)->name[0] != '\0')
            interfaces.emplace_back((*i)->name);
    }
    interfacesByPath_.emplace(path, std::move(interfaces));
    objectPaths_.push_back(path);

    std::vector<std::string> children;
    for (GDBusNodeInfo** n = node->gobj()->nodes; n && *n; ++n) {
        if ((*n)->path && (*n)->path[0] != '\0')
            children.push_back(childPath(path, (*n)->path));
    }
    if (!children.empty() && depth >= maxDepth) {
        WALLBOX_LOG(3, "Not walking below OBJ: %s of %s: deeper than %d levels", path.c_str(), serviceName.c_str(),
                      maxDepth);
        return {};
    }
    return children;
}

bool RemoteObjectTree::hasInterface(const std::string& objectPath, const std::string& interfaceName) const
{
    const auto& interfaces = interfacesByPath_.at(objectPath);
    return std::find(interfaces.begin(), interfaces.end(), interfaceName) != interfaces.end();
}

}  // namespace morvend::dbus
