// Dumps the interfaces that tessard serves, from its own interface classes.

#include "DumpXml.hpp"

#include "dbus/ObjectTree.hpp"

int main(int argc, char** argv)
{
    // No core behind the interfaces: only their names and descriptions are read.
    const dbus::InterfaceMap interfaces = dbus::createInterfaces(dbus::Dependencies{});
    std::vector<std::string> fragments;
    for (const auto& [key, interface] : interfaces)
        fragments.push_back(interface->getXml());
    return peersxml::writeDocument(argc, argv, fragments);
}
