#pragma once

#include "framework/dbus/Proxy.hpp"

#include <cstdint>
#include <optional>

namespace morvend::fsm {
struct Event;
}

namespace morvend::dbus {

// gatewarden (com.kovanta.gatewarden): its authorisation state per power
// board and its FreeCharging setting, and the subscriptions to its signals.
// A read that fails (gatewarden missing, an object or a key it does not
// serve, an error or a late answer) is logged at priority 3 and gives no
// value: gatewarden's value is unknown, never a default.
class AuthProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "com.kovanta.gatewarden";
    static constexpr const char* rootPath = "/com/kovanta/Gatewarden1";
    static constexpr const char* stateInterface = "com.kovanta.Authorization1.State";

    AuthProxy();

    // ChargingAuthStatus of com.kovanta.Authorization1.State on
    // /com/kovanta/Gatewarden1/PowerBoards/<n>; none when not read.
    std::optional<std::uint32_t> getChargingAuthStatus(std::uint32_t powerBoard) const;
    // "FreeCharging" of com.kovanta.Config1 GetConfiguration on
    // /com/kovanta/Gatewarden1; none when not read.
    std::optional<bool> getFreeCharging() const;

    // Reads FreeCharging, then ChargingAuthStatus of the event's power
    // board, into the inputs of the same names; an input whose read fails
    // stays absent. True when both were read.
    bool fillEvent(fsm::Event& event) const;
};

}  // namespace morvend::dbus
