/*
 * Files interface objects by name and enters raw pointers to them in the path table, which is
 * valid only while the tree lives.
 */
#include "framework/dbus/ObjectTree.hpp"

#include <algorithm>
#include <stdexcept>

namespace framework::dbus {

Interface* ObjectTree::add(std::unique_ptr<Interface> interface)
{
    // Copied first: the move below empties `interface`.
    const std::string name = interface->getName();
    auto [it, added] = interfaces_.emplace(name, std::move(interface));
    if (!added)
        throw std::invalid_argument("Interface " + name + " added twice");
    return it->second.get();
}

void ObjectTree::attach(const std::string& path, const std::string& interfaceName)
{
    auto it = interfaces_.find(interfaceName);
    if (it == interfaces_.end())
        throw std::invalid_argument("Interface " + interfaceName + " not added");
    // Creates the path's list on first use, after the check, so an unknown interface leaves no
    // empty path.
    auto& list = objects_[path];
    if (std::find(list.begin(), list.end(), it->second.get()) == list.end())
        list.push_back(it->second.get());
}

}  // namespace framework::dbus
