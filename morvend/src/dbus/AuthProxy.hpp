#pragma once

#include "framework/dbus/Proxy.hpp"

#include <cstdint>

namespace morvend::fsm {
struct Event;
}

namespace morvend::dbus {

// gatewarden (com.kovanta.gatewarden): its authorisation state per power
// board and its FreeCharging setting, and the subscriptions to its signals.
// Reads fall back to their defaults (logged at priority 3) when gatewarden
// is missing.
class AuthProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "com.kovanta.gatewarden";
    static constexpr const char* rootPath = "/com/kovanta/Gatewarden1";
    static constexpr const char* stateInterface = "com.kovanta.Authorization1.State";

    AuthProxy();

    // ChargingAuthStatus of com.kovanta.Authorization1.State on
    // /com/kovanta/Gatewarden1/PowerBoards/<n>; default 0.
    std::uint32_t getChargingAuthStatus(std::uint32_t powerBoard) const;
    // "FreeCharging" of com.kovanta.Config1 GetConfiguration on
    // /com/kovanta/Gatewarden1; default true.
    bool getFreeCharging() const;

    // FreeCharging, then ChargingAuthStatus of the event's power board; both
    // inputs become present.
    void fillEvent(fsm::Event& event) const;
    // The same inputs with their defaults, read from nowhere (gatewarden is
    // not on the bus).
    static void fillDefaults(fsm::Event& event);
};

}  // namespace morvend::dbus
