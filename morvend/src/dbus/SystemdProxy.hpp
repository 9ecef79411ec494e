#pragma once

#include "framework/dbus/Proxy.hpp"

namespace morvend::dbus {

// systemd (org.freedesktop.systemd1): the subscriptions to the watched
// units' PropertiesChanged. UnitWatch asks systemd for the units.
class SystemdProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "org.freedesktop.systemd1";

    SystemdProxy();
};

}  // namespace morvend::dbus
