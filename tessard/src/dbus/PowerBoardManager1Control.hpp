#pragma once

#include "dbus/MethodsOnlyInterface.hpp"

namespace dbus {

// com.kovanta.PowerBoardManager1.Control on manager 1 + "/PowerBoards" (the
// first board) and on every board object below it (that board): the
// first-generation board commands Reboot(u kind), ChangeAvailability(u
// state) and skipRandomDelay(), answered when the core has carried them out
// (on the call worker; Reboot kinds 2 and 3 on a thread of their own).
//
// ChangeAvailability takes 0 and 1 only, as the second generation does: the
// core would keep any other value as the availability state. Its result is
// dropped. SetPowerLimitation(i, u, a{sv}) sets nothing: it is answered with
// NotSupported, naming UpdateChargingLimitations, which sets limits.
class PowerBoardManager1Control : public MethodsOnlyInterface {
public:
    explicit PowerBoardManager1Control(const Dependencies& dependencies);

    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
};

}  // namespace dbus
