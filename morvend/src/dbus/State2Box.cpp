/*
 * Answers reads of a single boolean by asking the service monitor at the moment of the call;
 * nothing is cached here, so the reply follows the monitor's present state.
 */
#include "dbus/State2Box.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "state/ServiceMonitor.hpp"

namespace morvend::dbus {

State2Box::State2Box(DaemonContext* context)
    : ContextInterface(context, names::state2Box, "<property name='SystemReady' type='b' access='read'/>\n")
{
}

Glib::VariantBase State2Box::onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                           const Glib::ustring& propertyName)
{
    WALLBOX_LOG(6, "GetProperty on %s from %s OBJ: %s NAME: %s", getName().c_str(), sender.c_str(),
                  objectPath.c_str(), propertyName.c_str());
    // Checked before the monitor is looked at, so a wrong name gets the same error whether or not
    // there is a monitor.
    if (propertyName != "SystemReady")
        throw framework::dbus::makeUnknownPropertyError(propertyName);
    const state::ServiceMonitor* monitor = context()->serviceMonitor;
    try {
        // The null test must stay first: without a monitor, && stops there and the reply is false,
        // not an error.
        return Glib::Variant<bool>::create(monitor && monitor->isSystemReady());
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Failed to fetch property data: '%s'", e.what().c_str());
        throw framework::dbus::makeUnknownObjectError(objectPath);
    }
}

}  // namespace morvend::dbus
