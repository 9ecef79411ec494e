#pragma once

#include "ems/OwnProxy.hpp"
#include "ems/Register.hpp"

namespace ems {

// 1036 EnergyMeter in Wh: tessard's connector TotalCharge (x, Ws) divided
// by 3600 (toward zero), its low 32 bits. Own proxy.
class EnergyMeterRegister : public InputRegister32 {
public:
    EnergyMeterRegister();
    uint32_t read() override;

private:
    OwnProxy tessard_;
};

}  // namespace ems
