// Dumps the interfaces that lumend serves, from its own interface classes.

#include "DumpXml.hpp"

#include "lumend/src/dbus/ChargingManagement1.hpp"
#include "lumend/src/dbus/ChargingManagement1Extension.hpp"
#include "lumend/src/dbus/Config1.hpp"

int main(int argc, char** argv)
{
    // No configuration and no profile manager: only the names and
    // descriptions are read.
    const dbus::ServiceDependencies none;
    const std::vector<std::string> fragments = {
        dbus::Config1(none).getXml(),
        dbus::ChargingManagement1(none, 0).getXml(),
        dbus::ChargingManagement1Extension(none, 0).getXml(),
    };
    return peersxml::writeDocument(argc, argv, fragments);
}
