#pragma once

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/AuthorizationState.hpp"

// Bus names, object paths and interfaces that gatewarden serves and uses.

namespace gatewarden::dbus {

// gatewarden's own name and objects.
constexpr const char* kBusName = "com.kovanta.gatewarden";
// "/com/kovanta/Gatewarden1" and "/com/kovanta/Gatewarden2", and the
// interfaces of their board objects.
using authorization::kBasePath1;
using authorization::kBasePath2;
using authorization::kStateInterface1;
using authorization::kStateInterface2;
constexpr const char* kConfigInterface = "com.kovanta.Config1";
constexpr const char* kManagementInterface1 = "com.kovanta.Authorization1.Management";
constexpr const char* kManagementInterface2 = "com.kovanta.Authorization2.Management";

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// tessard's connector objects "<base>/PowerBoards/<n>/Connectors/<m>" (PilotState,
// ChargerState, VehicleSession), read and followed by a ConnectorPeer.
constexpr const char* kTessardName = "com.kovanta.tessard";
constexpr const char* kTessardBasePath = "/com/kovanta/PowerBoardManager2";
constexpr const char* kTessardConnectorInterface = "com.kovanta.PowerBoardManager2.Connector";
// morvend's connector objects (the session and its transaction), the same way.
constexpr const char* kMorvendName = "com.kovanta.morvend";
constexpr const char* kMorvendBasePath = "/com/kovanta/Morvend1";
constexpr const char* kMorvendChargingInterface = "com.kovanta.State2.Charging";

// How gatewarden's proxies behave: a 10 ms pause after taking the shared
// connection, subscriptions logged at priority 7.
inline framework::dbus::ProxySettings proxySettings() {
  framework::dbus::ProxySettings settings;
  settings.pauseAfterConnect = true;
  settings.subscribedPriority = 7;
  return settings;
}

}  // namespace gatewarden::dbus
