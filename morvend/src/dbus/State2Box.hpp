#pragma once

#include "dbus/DaemonInterface.hpp"

namespace morvend::dbus {

// com.kovanta.State2.Box on /com/kovanta/Morvend1: SystemReady (b), true
// while all monitored systemd units are active (context()->serviceMonitor;
// false while there is none). Changes are announced by the service monitor.
class State2Box : public Interface {
public:
    explicit State2Box(DaemonContext* context);

    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                    const Glib::ustring& propertyName) override;
};

}  // namespace morvend::dbus
