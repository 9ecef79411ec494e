#pragma once

#include "interfaces/AuthorizedTag.hpp"

#include <glibmm/ustring.h>
#include <functional>
#include <glibmm/variant.h>

namespace dbus {

// tessard's one caller of another service's method: before a reboot that
// stops the charging session, and for a vehicle that waits for an
// authorisation of its own while gatewarden holds the one of the session
// before, the core asks gatewarden to withdraw the authorisation of every
// power board. Made as a local object for each request; no proxy outlives a
// call (the read of a board's authorisation goes over the process's shared
// system-bus connection).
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

    // For a vehicle at board `board` (1-based) that waits for an
    // authorisation of its own: reads the board's ChargingAuthStatus and
    // AuthorizedTag (com.kovanta.Authorization2.State on
    // /com/kovanta/Gatewarden2/PowerBoards/<board>) and, when `wanted` says
    // that is the earlier session's, calls RemoteDeauthorization. Blocks
    // for the two calls (off the main loop only). Never throws: a failure is
    // logged at priority 4 ("Withdrawing gatewarden's authorisation
    // failed: ..."); the caller asks again at gatewarden's next report.
    void withdrawEarlierAuthorisation(unsigned board,
                                      const std::function<bool(const Charging::GatewardenAuthorisation&)>& wanted);

    // One synchronous call of `method` on the fixed target, logged at
    // priority 7 with its parameters and its reply. Throws Glib::Error (a
    // Gio::DBus::Error for a D-Bus error reply).
    Glib::VariantContainerBase callMethod(const Glib::ustring& method,
                                          const Glib::VariantContainerBase& parameters = {});
};

}  // namespace dbus
