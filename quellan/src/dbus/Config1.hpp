#pragma once

#include "dbus/Interface.hpp"

#include <map>
#include <string>

namespace nmstate {
class QuellanState;
}

namespace dbus {

// com.kovanta.Config1 of quellan on /com/kovanta/Hems1/ModBus: every setting
// of the state object read (GetConfiguration, in `as` keys, out `a{sv}`) and
// written (SetConfiguration, in `a{sv}`) by its key:
//
//   ModBusMode u, ModBusPort u, ModBusCommunicationTimeOut u,
//   ModBusSafeCurrent au (L1, L2, L3), ModBusConnection u (0 LAN, 1 WLAN,
//   2 AUTO), ExternalMeterPosition u, CurrentLimitExternalMeter au,
//   DlmFreeBuffer u, ExternalMeterModule s, DlmRecalculationInterval u,
//   RegisterRefreshInterval u, ExternalMeterIP s, ExternalMeterPort u,
//   AvailableExternalMeterModules as (read only).
//
// SetConfiguration applies the entries in ascending key order; unknown and
// read-only keys are skipped ("Unknown key asked: %s"); the first value of
// another type than its key's, an `au` without exactly three elements, or a
// value its setter refuses ends the call with INVALID_ARGS "Invalid
// argument: " + reason, the entries before it staying applied; a value the
// database cannot store ends it likewise with FAILED "Database exception: "
// + reason (the caller's value was fine).
// GetConfiguration leaves out keys it does not know; a stored value it cannot
// read (a text that is not UTF-8, an unknown connection type) fails the call.
//
// Its handlers read and write the database and may call lumend (mode 0), so
// the server runs them on its call worker, not on the main loop.
class Config1 : public Interface {
public:
    explicit Config1(nmstate::QuellanState& state);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& method,
                                            const Glib::VariantContainerBase& parameters) override;
    bool mayWaitForPeers() const override { return true; }

    // The value of one key; std::out_of_range "map::at" for an unknown key.
    Glib::VariantBase getVariant(const std::string& key);
    // Applies one value; std::out_of_range "map::at" for an unknown or
    // read-only key; the INVALID_ARGS error for a refused value.
    void setVariant(const std::string& key, const Glib::VariantBase& value);

private:
    Glib::VariantContainerBase getConfiguration(const Glib::ustring& objectPath,
                                                const Glib::VariantContainerBase& parameters);
    Glib::VariantContainerBase setConfiguration(const Glib::ustring& objectPath,
                                                const Glib::VariantContainerBase& parameters);

    nmstate::QuellanState& state_;
};

}  // namespace dbus
