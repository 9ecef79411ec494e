#pragma once

// dbus::ChargingManagement1Extension: com.kovanta.ChargingManagement1.Extension
// on the container object.
//
//   RemoveChargingProfilesOverall (aa{sv} queries)
//
// Applies the queries to power boards 1..N in turn, never to the station's
// own profiles (index 0). A board whose removal fails ends the call with
// that failure: the boards before it stay done, the boards after it are not
// touched. Errors as ChargingManagement1 ("Parameter format string is not as
// expected", UNKNOWN_METHOD "method <name> unknown" first of all, the
// manager's refusals).

#include "lumend/src/dbus/Interface.hpp"

namespace dbus {

class ChargingManagement1Extension : public Interface {
public:
    ChargingManagement1Extension(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

    static std::string introspectionBody();

private:
    const unsigned numberOfPowerBoards_;
};

}  // namespace dbus
