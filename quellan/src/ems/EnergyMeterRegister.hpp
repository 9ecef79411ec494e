#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1036 EnergyMeter in Wh: tessard's connector TotalCharge (x, Ws) divided
// by 3600 (toward zero), its low 32 bits. Read by the proxy container.
class EnergyMeterRegister : public InputRegister32 {
public:
    // `proxies` must outlive the register.
    explicit EnergyMeterRegister(dbus::ProxyContainer& proxies);
    uint32_t read() override;

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
