#pragma once

#include "ems/Register.hpp"

#include <chrono>
#include <cstdint>

namespace dbus {
class ProxyContainer;
}
namespace nmstate {
class ProfilesAtLumend;
}

namespace ems {

// 5000 ChargePower (32 bits, W): a written power becomes lumend's charging
// profile id 1, stack level 1, purpose 0, kind 0, power in mW, one period
// (0, W x 1000) at the station object, called on the proxy container's
// connection. A profile with the same stack level and purpose replaces it
// there, CurrentLimit's too: the last write of the two wins; it replaces
// load management's limit (id 0) as well, which `profiles` is told (when
// given). Reading gives the last power lumend took, 0 before any.
class ChargePowerRegister : public HoldingRegister32 {
public:
    // The largest power whose limit in mW fits a period's signed 32 bits.
    static constexpr uint32_t maxPower_W = 2147483;

    // `proxies` (and `profiles`) must outlive the register; `callTimeout`
    // bounds the call.
    explicit ChargePowerRegister(dbus::ProxyContainer& proxies,
                                 std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000),
                                 nmstate::ProfilesAtLumend* profiles = nullptr);

    // Sends the profile, then keeps the value. IllegalDataValueException
    // (code 3) above maxPower_W, nothing sent; ServerFailureException
    // (code 4) "Failed to set ChargePower: " + text when lumend does not take
    // it; in both cases the register keeps its previous value.
    void write(uint32_t power_W) override;
    uint32_t read() override;

    // AddChargingProfiles with the profile for `power_mW`; ServerFailureException
    // as write.
    virtual void applyChargePower(int32_t power_mW);

private:
    dbus::ProxyContainer& proxies_;
    const std::chrono::milliseconds callTimeout_;
    nmstate::ProfilesAtLumend* const profiles_;
    const uint32_t default_W_ = 0;
};

}  // namespace ems
