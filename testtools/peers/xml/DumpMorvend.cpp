// Dumps the interfaces that morvend serves, from its own interface classes.

#include "DumpXml.hpp"

#include "dbus/Config1.hpp"
#include "dbus/State2Box.hpp"
#include "dbus/State2Charging.hpp"
#include "dbus/State2IssuesBox.hpp"
#include "dbus/State2IssuesExtension.hpp"

int main(int argc, char** argv)
{
    // No daemon context: only the names and descriptions are read.
    using namespace morvend::dbus;
    const std::vector<std::string> fragments = {
        Config1(nullptr).getXml(),         State2Box(nullptr).getXml(),
        State2Charging(nullptr).getXml(),  State2IssuesBox(nullptr).getXml(),
        State2IssuesExtension(nullptr).getXml(),
    };
    return peersxml::writeDocument(argc, argv, fragments);
}
