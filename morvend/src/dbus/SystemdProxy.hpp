#pragma once

#include "framework/dbus/Proxy.hpp"

namespace morvend::dbus {

// systemd's manager (org.freedesktop.systemd1 on /org/freedesktop/systemd1,
// interface org.freedesktop.systemd1.Manager) and its unit objects.
//
// The failures of the manager calls are logged at `failurePriority` (3 by
// default; the daemon's retries ask quietly) and give an empty result.
class SystemdProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "org.freedesktop.systemd1";

    SystemdProxy();

    // GetUnit: the object path of a loaded unit; empty when systemd does not
    // have it loaded ("Failed to call 'GetUnit': '%s'") or is not reachable.
    Glib::ustring getUnit(const Glib::ustring& unitName, int failurePriority = 3) const;
    // LoadUnit: the object path of the unit, loading it first when needed;
    // empty on failure ("Failed to call 'LoadUnit': '%s'").
    Glib::ustring loadUnit(const Glib::ustring& unitName, int failurePriority = 3) const;
    // Subscribe: asks systemd to send the unit signals (PropertiesChanged of
    // the units), which it does only while someone has subscribed. False on
    // failure ("Failed to call 'Subscribe': '%s'").
    bool subscribeToUnitSignals(int failurePriority = 3) const;

    // ActiveState of org.freedesktop.systemd1.Unit on `unitPath`; "inactive"
    // when it cannot be read.
    Glib::ustring getActiveState(const Glib::ustring& unitPath) const;

private:
    // The reply of a manager method, or an empty container (logged).
    Glib::VariantContainerBase callManager(const char* method, const Glib::VariantContainerBase& parameters,
                                           int failurePriority) const;
    Glib::ustring unitPathFrom(const char* method, const Glib::ustring& unitName, int failurePriority) const;
};

}  // namespace morvend::dbus
