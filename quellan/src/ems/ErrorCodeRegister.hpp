#pragma once

#include "ems/Register.hpp"

namespace ems {

// 1006 ErrorCode: morvend's CombinedIssueCode (u), its low 16 bits: the
// code is a bit field, so the bits above 15 are dropped, not saturated.
// A new proxy per read (it loads the current value synchronously).
class ErrorCodeRegister : public InputRegister16 {
public:
    ErrorCodeRegister();
    uint16_t read() override;
};

}  // namespace ems
