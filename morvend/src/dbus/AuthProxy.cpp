/*
 * Ties the generic peer proxy to gatewarden's well-known bus name.
 */
#include "dbus/AuthProxy.hpp"

namespace morvend::dbus {

AuthProxy::AuthProxy() : framework::dbus::Proxy(serviceName) {}

}  // namespace morvend::dbus
