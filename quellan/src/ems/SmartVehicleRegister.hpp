#pragma once

#include "ems/Register.hpp"

namespace ems {

// 1620 SmartVehicle: always 0 (no vehicle communication). Its stored value
// is set at construction and never changes; reading it cannot fail.
class SmartVehicleRegister : public InputRegister16 {
public:
    SmartVehicleRegister() : InputRegister16("SmartVehicle", 1620) { store(0); }
};

}  // namespace ems
