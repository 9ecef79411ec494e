#pragma once

#include "framework/dbus/DBusServer.hpp"

namespace gatewarden::authorization {
class AuthorizationLogic;
}

namespace gatewarden::dbus {

// The objects that gatewarden serves, built from the topology of `context`,
// one interface object per interface name:
//   /com/kovanta/Gatewarden1               Config1, Authorization1.Management
//   /com/kovanta/Gatewarden2               Config1, Authorization2.Management
//   /com/kovanta/Gatewarden1/PowerBoards/n Authorization1.State
//   /com/kovanta/Gatewarden2/PowerBoards/n Authorization2.State
// for every power board n. `context` outlives the tree.
framework::dbus::ObjectTree buildObjectTree(authorization::AuthorizationLogic& context);

// gatewarden's D-Bus service: the framework's server for the name
// "com.kovanta.gatewarden" and the tree above ("Object ... registered" at
// priority 7, no line before each registration).
class DBusServer : public framework::dbus::DBusServer {
public:
  explicit DBusServer(authorization::AuthorizationLogic& context);
};

}  // namespace gatewarden::dbus
