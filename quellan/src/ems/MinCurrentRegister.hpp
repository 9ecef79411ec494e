#pragma once

#include "ems/Register.hpp"

namespace ems {

// 1102 MinCurrent: the smallest charging current in A, always 6 (the
// lowest current the control pilot can signal). Reads no peer.
class MinCurrentRegister : public InputRegister16 {
public:
    static constexpr uint16_t minCurrent_A = 6;

    MinCurrentRegister() : InputRegister16("MinCurrent", 1102) {}
    uint16_t read() override
    {
        WALLBOX_LOG(LOG_DEBUG, "Reading Min Current");
        return minCurrent_A;
    }
};

}  // namespace ems
