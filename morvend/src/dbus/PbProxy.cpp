/*
 * Binds the base proxy to the bus name in serviceName.
 */
#include "dbus/PbProxy.hpp"

namespace morvend::dbus {

PbProxy::PbProxy() : framework::dbus::Proxy(serviceName) {}

}  // namespace morvend::dbus
