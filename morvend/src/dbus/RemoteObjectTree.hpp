#pragma once

#include <chrono>
#include <functional>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace framework::dbus {
class PeerLane;
}

namespace morvend::dbus {

// The objects of one peer service as its introspection data shows them:
// walks the tree with org.freedesktop.DBus.Introspectable.Introspect from
// "/", depth first, a node before its children, following only the child
// nodes that each answer lists (a node that lists none ends its branch).
//
// The walk stops at `maxDepth` path elements below "/" (logged at priority
// 3); a node whose answer cannot be parsed, or whose name makes no object
// path, is skipped with its branch, logged at priority 3. A node whose call
// failed with an error is skipped with its branch too, and kept as not
// answered (logged at priority 7): the tree is not complete, a later walk
// may find more. A node that has not answered within the time-out is not
// answered so far: the walk reports what it has walked (Overdue) and waits
// for that call, which stays in the lane of calls to the service
// (framework/dbus/PeerLane.hpp), then goes on; a call that ends without an
// answer after all (an error, the service gone) leaves its node not
// answered. The bus keeps a slot of the caller's connection for every call
// until the callee answers or leaves, so a service that hangs costs the
// walk one call.
class RemoteObjectTree {
public:
    static constexpr int maxDepth = 16;
    // Receives the complete tree of walkAsync.
    using Done = std::function<void(const RemoteObjectTree&)>;
    // Receives the tree walked so far when a call has no answer within the
    // time-out (that node is not answered so far).
    using Overdue = std::function<void(const RemoteObjectTree&)>;

    // Walks the service of `lane` (a well-known name) without waiting: one
    // call at a time through the lane, handled on the thread-default main
    // context of the calling thread, which then gets `done` with the tree
    // walked (also when every call failed). A call without an answer within `timeout` is reported to
    // `overdue` and waited for on (see above). The walk keeps what it needs;
    // `done` runs at most once, and not at all when the main context stops
    // running first or the service never answers.
    static void walkAsync(std::shared_ptr<framework::dbus::PeerLane> lane, std::chrono::milliseconds timeout,
                          Done done, Overdue overdue = {});

    // The visited paths in visiting order.
    const std::vector<std::string>& getObjectPaths() const { return objectPaths_; }

    // True when the introspection data of `objectPath` names the interface;
    // std::out_of_range for a path that was not visited.
    bool hasInterface(const std::string& objectPath, const std::string& interfaceName) const;

    // Whether every Introspect call of the walk was answered.
    bool complete() const { return unanswered_.empty(); }
    // "OBJ: <path>: <why>" of the first node whose call was not answered;
    // empty when complete.
    std::string firstUnanswered() const;

private:
    struct AsyncWalk;

    RemoteObjectTree() = default;
    // Records the answer `xml` of the node `path` (`depth` levels below "/")
    // and returns the paths of its children to walk next, in document order;
    // none when the node is skipped or too deep.
    std::vector<std::string> visit(const std::string& serviceName, const std::string& path, const Glib::ustring& xml,
                                   int depth);
    struct Node;
    static void step(const std::shared_ptr<AsyncWalk>& walk);
    static void onAnswer(const std::shared_ptr<AsyncWalk>& walk, Node& node,
                         const Glib::VariantContainerBase& reply);
    // The call of `node` failed with `why`, at once or after its time-out.
    static void onFailed(const std::shared_ptr<AsyncWalk>& walk, Node& node, const std::string& why);
    static void onOverdue(const std::shared_ptr<AsyncWalk>& walk, Node& node);
    // Runs `handle`; what it throws is logged and goes no further.
    static void guarded(const AsyncWalk& walk, const std::function<void()>& handle);
    // Keeps `path` as a node whose call failed (or has not answered yet),
    // for `why`.
    void notAnswered(const std::string& path, const std::string& why);
    // `path` answered after all.
    void answeredLate(const std::string& path);

    std::vector<std::string> objectPaths_;
    std::unordered_map<std::string, std::vector<std::string>> interfacesByPath_;
    std::vector<std::pair<std::string, std::string>> unanswered_;  // the nodes whose call failed, and why
};

}  // namespace morvend::dbus
