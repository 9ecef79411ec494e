/*
 * Passes a systemd unit's new ActiveState on to the service monitor, and drops the signal when
 * there is no monitor.
 */
#include "dbus/SystemdSignalHandler.hpp"

#include "state/ServiceMonitor.hpp"

namespace morvend::dbus {

void SystemdSignalHandler::onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                               const Dictionary& properties)
{
    if (interfaceName != "org.freedesktop.systemd1.Unit" || !context()->serviceMonitor)
        return;
    for (const auto& [key, value] : properties) {
        Glib::ustring activeState;
        // The key is tested first, so extract is not tried on the unit's other properties.
        if (key == "ActiveState" && extract(value, key, objectPath, activeState))
            context()->serviceMonitor->onUnitStateChanged(objectPath, state::unitStateFromActiveState(activeState));
    }
}

}  // namespace morvend::dbus
