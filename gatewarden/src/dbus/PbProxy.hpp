#pragma once

#include "framework/dbus/Proxy.hpp"

namespace gatewarden::dbus {

// Client of tessard: the subscriptions to the connectors' PropertiesChanged
// (PilotState). What tessard serves is read by a ConnectorPeer, the
// topology by ConnectorTopology::createWithin.
class PbProxy : public framework::dbus::Proxy {
public:
  static constexpr const char* kServiceName = "com.kovanta.tessard";
  static constexpr const char* kBasePath = "/com/kovanta/PowerBoardManager2";
  static constexpr const char* kConnectorInterface = "com.kovanta.PowerBoardManager2.Connector";

  PbProxy();
};

// Client of morvend: the subscriptions to the connectors' PropertiesChanged
// (ChargingSessionStatus and the transaction of com.kovanta.State2.Charging).
// What morvend serves is read by a ConnectorPeer.
class MorvendProxy : public framework::dbus::Proxy {
public:
  static constexpr const char* kServiceName = "com.kovanta.morvend";
  static constexpr const char* kBasePath = "/com/kovanta/Morvend1";
  static constexpr const char* kChargingInterface = "com.kovanta.State2.Charging";

  MorvendProxy();
};

}  // namespace gatewarden::dbus
