#pragma once

#include "dbus/MethodsOnlyInterface.hpp"

namespace dbus {

// com.kovanta.PowerBoardManager2 on manager 2: Reboot(u kind) of the first
// board (0 disable the charger and reset the board, 1 reset at once,
// 2 withdraw the authorisation, stop the session and reset, 3 reset once
// the charging session has ended, others nothing). The reply goes out when
// the core has done it; kinds 2 and 3 run on a thread of their own, the
// others on the call worker, so the loop serves other callers meanwhile.
class PowerBoardManager2 : public MethodsOnlyInterface {
public:
    explicit PowerBoardManager2(const Dependencies& dependencies);

    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
};

}  // namespace dbus
