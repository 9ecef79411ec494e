#pragma once

#include "dbus/MethodsOnlyInterface.hpp"

namespace dbus {

// com.kovanta.tessard.Reboot on "/com/kovanta/charging": the software-update
// side's handle on the board. TriggerPowerBoardReset resets the power board,
// and DisableCharger switches the charger off at once without touching the
// availability state and keeps it off until gatewarden reports another
// authorisation, the connector is read empty or the board's next set-up has
// run (both on the call worker). IsVehicleConnected is true while the pilot
// state is not 0.
class RebootInterface : public MethodsOnlyInterface {
public:
    explicit RebootInterface(const Dependencies& dependencies);

    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
};

}  // namespace dbus
