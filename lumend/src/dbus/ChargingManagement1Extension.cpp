/*
 * Applies one list of removal queries to each power board in turn, through the codec's
 * removeChargingProfiles. The method name, the signature and the presence of the manager are
 * checked in that order before the first board is touched.
 */
#include "lumend/src/dbus/ChargingManagement1Extension.hpp"

#include "lumend/src/dbus/ChargingManagement1.hpp"
#include "lumend/src/dbus/ChargingManagement1Codec.hpp"

#include <stdexcept>

namespace dbus {

ChargingManagement1Extension::ChargingManagement1Extension(const ServiceDependencies& dependencies,
                                                           unsigned numberOfPowerBoards)
    : Interface(dependencies, fullName("ChargingManagement1.Extension"), introspectionBody()),
      numberOfPowerBoards_(numberOfPowerBoards)
{
}

std::string ChargingManagement1Extension::introspectionBody()
{
    return methodXml("RemoveChargingProfilesOverall", {{"aa{sv}", "queries", "in"}});
}

Glib::VariantContainerBase ChargingManagement1Extension::onMethodCall(const Glib::ustring&, const Glib::ustring&,
                                                                      const Glib::ustring& methodName,
                                                                      const Glib::VariantContainerBase& parameters)
{
    if (methodName != "RemoveChargingProfilesOverall")
        throw unknownMethodError(methodName);
    requireParameterFormat(parameters, "(aa{sv})");
    if (!dependencies_.chargingManager)
        throw std::logic_error("No charging profile manager");
    Glib::VariantContainerBase queries;
    parameters.get_child(queries, 0);
    // The queries are decoded anew for each board. With 3 boards and an undecodable second query,
    // board 1 still gets the first query, then the error ends the loop before boards 2 and 3.
    for (unsigned board = 1; board <= numberOfPowerBoards_; ++board)
        removeChargingProfiles(*dependencies_.chargingManager, queries, board);
    return {};
}

}  // namespace dbus
