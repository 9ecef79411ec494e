#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1502 ChargedEnergy in Wh: tessard's connector LastCharge (x, Ws, the
// energy of the last charging session) divided by 3600 (toward zero),
// saturated to 0..65535. Read by the proxy container.
class ChargedEnergyRegister : public InputRegister16 {
public:
    // `proxies` must outlive the register.
    explicit ChargedEnergyRegister(dbus::ProxyContainer& proxies);
    uint16_t read() override;

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
