#pragma once

#include "framework/dbus/Interface.hpp"

#include <map>
#include <memory>
#include <string>

namespace framework::dbus {

// The objects a daemon serves: one interface object per interface name
// (owned) and the object paths each of them is attached to. A daemon builds
// it and hands it to its DBusServer.
class ObjectTree {
public:
    // Takes one interface object; a second object with the same interface
    // name throws std::invalid_argument. Returns the object.
    Interface* add(std::unique_ptr<Interface> interface);

    // Serves the interface named `interfaceName` (added before, else
    // std::invalid_argument) on `path`; a path's interfaces keep the order
    // of the attach calls, and attaching the same pair twice does nothing.
    void attach(const std::string& path, const std::string& interfaceName);

    // path -> interfaces, paths in byte-wise order.
    const ObjectTable& objects() const { return objects_; }

private:
    std::map<std::string, std::unique_ptr<Interface>> interfaces_;
    ObjectTable objects_;
};

}  // namespace framework::dbus
