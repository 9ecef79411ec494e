#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

namespace dbus {

// tessard's caller of gatewarden's RemoteDeauthorization before a reboot
// that stops the charging session: the core asks gatewarden to withdraw the
// authorisation of every power board. Made as a local object for each
// request; no proxy outlives a call. (The withdrawal for a vehicle that
// waits for an authorisation of its own is AuthorisationWithdrawal's.)
class GatewardenProxy {
public:
    // Touches no bus and cannot fail.
    GatewardenProxy() = default;
    virtual ~GatewardenProxy() = default;

    // Calls RemoteDeauthorization (no arguments) of
    // com.kovanta.Authorization1.Management on /com/kovanta/Gatewarden1 of
    // com.kovanta.gatewarden and waits for the answer (the default D-Bus
    // timeout). Never throws: any failure (gatewarden not running, the call
    // refused or timed out, no bus) is logged at priority 3 as
    // "Caught exception while RemoteDeauthorization:" and the error's text,
    // and the caller goes on with its reboot.
    void remoteDeauthorization();

    // One synchronous call of `method` on the fixed target, logged at
    // priority 7 with its parameters and its reply. Throws Glib::Error (a
    // Gio::DBus::Error for a D-Bus error reply).
    Glib::VariantContainerBase callMethod(const Glib::ustring& method,
                                          const Glib::VariantContainerBase& parameters = {});
};

}  // namespace dbus
