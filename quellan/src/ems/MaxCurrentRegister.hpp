#pragma once

#include "ems/Register.hpp"

#include <chrono>
#include <string>

namespace ems {

// A current capability in whole A: tessard's CombinedStaticCurrentLimit
// (i, mA, on the power boards' object) divided by 1000, saturated to
// 0..65535. The four capability registers all answer this one limit.
// tessard announces no change of it (its DIP switch, its operator limit),
// so each read asks tessard for the value of the moment (one
// Properties.Get, no proxy and no cache), waiting at most `callTimeout`:
// tessard away answers code 4 "Property cache not found:
// CombinedStaticCurrentLimit", no answer in time code 4 "DBus error by
// getting CombinedStaticCurrentLimit:" + text.
class StaticCurrentLimitRegister : public InputRegister16 {
public:
    // `readingLine` is the register's log line for each read.
    StaticCurrentLimitRegister(const std::string& name, uint16_t address, std::string readingLine,
                               std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000));
    uint16_t read() override;

private:
    const std::string readingLine_;
    const std::chrono::milliseconds callTimeout_;
};

// 1100 MaxCurrent.
class MaxCurrentRegister : public StaticCurrentLimitRegister {
public:
    MaxCurrentRegister() : StaticCurrentLimitRegister("MaxCurrent", 1100, "Reading Max Current from tessard") {}
};

// 1104 MaxCurrentEVSE.
class MaxCurrentEvseRegister : public StaticCurrentLimitRegister {
public:
    MaxCurrentEvseRegister()
        : StaticCurrentLimitRegister("MaxCurrentEVSE", 1104, "Reading Max Current Evse from tessard")
    {
    }
};

// 1106 MaxCurrentCable.
class MaxCurrentCableRegister : public StaticCurrentLimitRegister {
public:
    MaxCurrentCableRegister()
        : StaticCurrentLimitRegister("MaxCurrentCable", 1106, "Reading Max Current Cable from tessard")
    {
    }
};

// 1108 MaxCurrentEV.
class MaxCurrentEvRegister : public StaticCurrentLimitRegister {
public:
    MaxCurrentEvRegister() : StaticCurrentLimitRegister("MaxCurrentEV", 1108, "Reading Max Current EV from tessard") {}
};

}  // namespace ems
