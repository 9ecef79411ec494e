#include "dbus/RemoteObjectTree.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Proxy.hpp"

#include <algorithm>
#include <giomm/dbusintrospection.h>

namespace morvend::dbus {

RemoteObjectTree::RemoteObjectTree(const Proxy& proxy)
{
    walk(proxy, "/", 0);
}

void RemoteObjectTree::walk(const Proxy& proxy, const std::string& path, int depth)
{
    const auto xml = proxy.callMethodOrDefault<Glib::ustring>(path, "org.freedesktop.DBus.Introspectable",
                                                              "Introspect", Glib::ustring());
    Glib::RefPtr<Gio::DBus::NodeInfo> node;
    try {
        node = Gio::DBus::NodeInfo::create_for_xml(xml);
    } catch (...) {
        morvendLogger(3, "Skipping OBJ: %s of %s: no introspection data (%s)", path.c_str(),
                      proxy.getServiceName().c_str(), currentExceptionText().c_str());
        return;
    }
    if (!node) {
        morvendLogger(3, "Skipping OBJ: %s of %s: no introspection data", path.c_str(), proxy.getServiceName().c_str());
        return;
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
            children.emplace_back((*n)->path);
    }
    if (children.empty())
        return;
    if (depth >= maxDepth) {
        morvendLogger(3, "Not walking below OBJ: %s of %s: deeper than %d levels", path.c_str(),
                      proxy.getServiceName().c_str(), maxDepth);
        return;
    }
    for (const std::string& name : children)
        walk(proxy, path == "/" ? path + name : path + "/" + name, depth + 1);
}

bool RemoteObjectTree::hasInterface(const std::string& objectPath, const std::string& interfaceName) const
{
    const auto& interfaces = interfacesByPath_.at(objectPath);
    return std::find(interfaces.begin(), interfaces.end(), interfaceName) != interfaces.end();
}

}  // namespace morvend::dbus
