#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1020 TotalChargeActivePower in W: tessard's connector
// TotalPowerConsumption (i, mW) divided by 1000 (toward zero), signed like
// the phase powers: -1000 mW reads -1 (0xFFFF 0xFFFF). Read by the proxy container.
class TotalChargeActivePowerRegister : public InputRegister32 {
public:
    // `proxies` must outlive the register.
    explicit TotalChargeActivePowerRegister(dbus::ProxyContainer& proxies);
    uint32_t read() override;

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
