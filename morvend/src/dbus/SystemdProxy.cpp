/*
 * Binds the general D-Bus proxy to systemd's well-known bus name.
 */
#include "dbus/SystemdProxy.hpp"

namespace morvend::dbus {

SystemdProxy::SystemdProxy() : framework::dbus::Proxy(serviceName) {}

}  // namespace morvend::dbus
