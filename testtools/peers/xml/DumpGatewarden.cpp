// Dumps the interfaces that gatewarden serves, from its own interface classes.

#include "DumpXml.hpp"

#include "gatewarden/src/dbus/AuthorizationManagement.hpp"
#include "gatewarden/src/dbus/AuthorizationStateInterface.hpp"
#include "gatewarden/src/dbus/Config1.hpp"

int main(int argc, char** argv)
{
    // No authorisation logic: only the names and descriptions are read.
    using namespace gatewarden::dbus;
    const std::vector<std::string> fragments = {
        Config1(nullptr).getXml(),
        Authorization1Management(nullptr).getXml(),
        Authorization2Management(nullptr).getXml(),
        Authorization1State(nullptr).getXml(),
        Authorization2State(nullptr).getXml(),
    };
    return peersxml::writeDocument(argc, argv, fragments);
}
