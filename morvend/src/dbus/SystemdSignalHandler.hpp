#pragma once

#include "dbus/MorvendSignalHandler.hpp"

namespace morvend::dbus {

// systemd's unit signals: PropertiesChanged of org.freedesktop.systemd1.Unit
// carrying "ActiveState" (s) becomes ServiceMonitor::onUnitStateChanged for
// the unit's object path; other properties are ignored silently.
class SystemdSignalHandler : public MorvendSignalHandler {
public:
    using MorvendSignalHandler::MorvendSignalHandler;

    void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const Dictionary& properties) override;
};

}  // namespace morvend::dbus
