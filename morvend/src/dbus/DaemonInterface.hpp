#pragma once

#include "DaemonContext.hpp"
#include "framework/dbus/Interface.hpp"

namespace morvend::dbus {

// Base of morvend's served interfaces: they reach the daemon through its
// DaemonContext (context()).
using Interface = framework::dbus::ContextInterface<DaemonContext>;

}  // namespace morvend::dbus
