/*
 * Binds each of the two clients to its service's bus name, with gatewarden's common proxy
 * settings.
 */
#include "gatewarden/src/dbus/PbProxy.hpp"

#include "gatewarden/src/dbus/Names.hpp"

namespace gatewarden::dbus {

PbProxy::PbProxy() : Proxy(kServiceName, proxySettings()) {}

MorvendProxy::MorvendProxy() : Proxy(kServiceName, proxySettings()) {}

}  // namespace gatewarden::dbus
