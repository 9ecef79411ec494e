#pragma once

#include "framework/dbus/Proxy.hpp"

namespace morvend::dbus {

// gatewarden (com.kovanta.gatewarden): the subscription to its
// ConfigurationChanged and the names of what morvend reads of it
// (PeerInputs reads FreeCharging and every board's authorisation, and
// follows the boards' PropertiesChanged).
class AuthProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "com.kovanta.gatewarden";
    static constexpr const char* rootPath = "/com/kovanta/Gatewarden1";
    static constexpr const char* stateInterface = "com.kovanta.Authorization1.State";

    AuthProxy();
};

}  // namespace morvend::dbus
