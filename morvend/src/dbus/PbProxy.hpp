#pragma once

#include "framework/dbus/Proxy.hpp"

namespace morvend::dbus {

// tessard (com.kovanta.tessard): the subscription to its
// UpdateChargerLockedByError and the names of what morvend reads of it
// (PeerInputs reads the connectors' inputs and follows their
// PropertiesChanged).
class PbProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "com.kovanta.tessard";
    static constexpr const char* managerPath = "/com/kovanta/PowerBoardManager2";
    static constexpr const char* connectorInterface = "com.kovanta.PowerBoardManager2.Connector";

    PbProxy();
};

}  // namespace morvend::dbus
