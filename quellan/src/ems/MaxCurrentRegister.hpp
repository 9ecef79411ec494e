#pragma once

#include "ems/OwnProxy.hpp"
#include "ems/Register.hpp"

#include <string>

namespace ems {

// A current capability in whole A: tessard's CombinedStaticCurrentLimit
// (i, mA, on the power boards' object) divided by 1000, saturated to
// 0..65535. The four capability registers all answer this one limit, each
// through its own proxy.
class StaticCurrentLimitRegister : public InputRegister16 {
public:
    // `readingLine` is the register's log line for each read.
    StaticCurrentLimitRegister(const std::string& name, uint16_t address, std::string readingLine);
    uint16_t read() override;

private:
    const std::string readingLine_;
    OwnProxy tessard_;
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
