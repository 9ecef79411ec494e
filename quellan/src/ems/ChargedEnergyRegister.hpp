#pragma once

#include "ems/OwnProxy.hpp"
#include "ems/Register.hpp"

namespace ems {

// 1502 ChargedEnergy in Wh: tessard's connector LastCharge (x, Ws, the
// energy of the last charging session) divided by 3600 (toward zero),
// saturated to 0..65535. Own proxy.
class ChargedEnergyRegister : public InputRegister16 {
public:
    ChargedEnergyRegister();
    uint16_t read() override;

private:
    OwnProxy tessard_;
};

}  // namespace ems
