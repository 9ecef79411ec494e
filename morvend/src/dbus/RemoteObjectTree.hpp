#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace morvend::dbus {

class Proxy;

// The objects of one peer service as its introspection data shows them:
// walks the tree with org.freedesktop.DBus.Introspectable.Introspect from
// "/", depth first, a node before its children, following only the child
// nodes that each answer lists (a node that lists none ends its branch).
//
// The walk stops at `maxDepth` path elements below "/" (logged at priority
// 3); a node whose answer cannot be parsed (also the empty answer of a
// failed call) is skipped with its branch, logged at priority 3. Built on
// the main-loop thread, with one synchronous call per node.
class RemoteObjectTree {
public:
    static constexpr int maxDepth = 16;

    // Walks the service of `proxy` (not kept beyond the constructor).
    explicit RemoteObjectTree(const Proxy& proxy);

    // The visited paths in visiting order.
    const std::vector<std::string>& getObjectPaths() const { return objectPaths_; }

    // True when the introspection data of `objectPath` names the interface;
    // std::out_of_range for a path that was not visited.
    bool hasInterface(const std::string& objectPath, const std::string& interfaceName) const;

private:
    void walk(const Proxy& proxy, const std::string& path, int depth);

    std::vector<std::string> objectPaths_;
    std::unordered_map<std::string, std::vector<std::string>> interfacesByPath_;
};

}  // namespace morvend::dbus
