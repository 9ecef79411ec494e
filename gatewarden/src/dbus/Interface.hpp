#pragma once

#include "framework/dbus/Interface.hpp"

namespace gatewarden::authorization {
class AuthorizationLogic;
}

namespace gatewarden::dbus {

// Base of gatewarden's served interfaces: the framework's interface base
// with the authorisation logic as the context, through which an interface
// reaches the configuration, the local list, the cache and the board states.
// Unserved methods and properties answer UnknownMethod "Method <name>
// unknown" and UnknownProperty "Property <name> unknown".
using Interface = framework::dbus::ContextInterface<authorization::AuthorizationLogic>;

}  // namespace gatewarden::dbus
