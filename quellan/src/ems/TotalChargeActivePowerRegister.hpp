#pragma once

#include "ems/OwnProxy.hpp"
#include "ems/Register.hpp"

namespace ems {

// 1020 TotalChargeActivePower in W: tessard's connector
// TotalPowerConsumption (i, mW) divided by 1000 (toward zero), signed like
// the phase powers: -1000 mW reads -1 (0xFFFF 0xFFFF). Own proxy.
class TotalChargeActivePowerRegister : public InputRegister32 {
public:
    TotalChargeActivePowerRegister();
    uint32_t read() override;

private:
    OwnProxy tessard_;
};

}  // namespace ems
