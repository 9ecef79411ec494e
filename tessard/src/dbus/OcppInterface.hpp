#pragma once

#include "dbus/MethodsOnlyInterface.hpp"

#include <cstdint>

namespace dbus {

// com.kovanta.tessard.Ocpp on "/com/kovanta/charging": the OCPP back-end's
// handle on charging. EnableCharger and DisableCharger ask the core's
// availability logic for availability 1 and 0 (on the call worker; the
// core's answer is dropped); the transaction notices do nothing in the core;
// GetChargedEnergyTotal gives the total charged energy in Wh.
class OcppInterface : public MethodsOnlyInterface {
public:
    explicit OcppInterface(const Dependencies& dependencies);

    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

    // Ws to Wh as GetChargedEnergyTotal sends it: truncated toward zero, the
    // low 32 bits of the result (7,199,999 Ws gives 1999).
    static std::int32_t wattHours(const Units::Energy& energy);
};

}  // namespace dbus
