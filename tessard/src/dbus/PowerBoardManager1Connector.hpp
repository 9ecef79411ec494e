#pragma once

#include "dbus/PropertiesOnlyInterface.hpp"

namespace dbus {

// com.kovanta.PowerBoardManager1.Connector on every connector object below
// manager 1: the first-generation, read-only view of a connector. The values
// are those of com.kovanta.PowerBoardManager2.Connector (read from the core
// at the moment of the call), under the first generation's names and types:
// UsedNumberOfPhases is NumberPhases, and ActiveCurrentLimit is added. No
// PropertiesChanged is emitted.
//
// TotalCharge, LastCharge and AccumulatedEnergy are declared i although the
// core counts 64-bit Ws: they saturate at the bounds of i instead of
// wrapping.
class PowerBoardManager1Connector : public PropertiesOnlyInterface {
public:
    explicit PowerBoardManager1Connector(const Dependencies& dependencies);

    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;
};

}  // namespace dbus
