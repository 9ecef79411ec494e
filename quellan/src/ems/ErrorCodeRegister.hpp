#pragma once

#include "ems/Register.hpp"

#include <chrono>

namespace ems {

// 1006 ErrorCode: morvend's CombinedIssueCode (u), its low 16 bits: the
// code is a bit field, so the bits above 15 are dropped, not saturated.
// Each read asks morvend for the current value (one Properties.Get call,
// no proxy and no cache), waiting at most `callTimeout`: morvend away
// answers code 4 "Property cache not found: CombinedIssueCode", no answer
// in time code 4 "DBus error by getting CombinedIssueCode:" + text.
class ErrorCodeRegister : public InputRegister16 {
public:
    explicit ErrorCodeRegister(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000));
    uint16_t read() override;

private:
    const std::chrono::milliseconds callTimeout_;
};

}  // namespace ems
