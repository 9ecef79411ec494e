#pragma once

#include "ems/Register.hpp"

#include <string>

namespace dbus {
class ProxyContainer;
}

namespace ems {

// A current capability in whole A: tessard's CombinedStaticCurrentLimit
// (i, mA, on the power boards' object) divided by 1000, saturated to
// 0..65535. The four capability registers all answer this one limit.
// tessard announces no change of it (its DIP switch, its operator limit),
// so the proxy container asks tessard for it again every few seconds; a
// read answers what it read last, at once, never waiting for tessard. Not
// read (tessard away, not answering yet, not publishing it): code 4
// "Property cache not found: CombinedStaticCurrentLimit".
class StaticCurrentLimitRegister : public InputRegister16 {
public:
    // `readingLine` is the register's log line for each read. `proxies`
    // must outlive the register.
    StaticCurrentLimitRegister(dbus::ProxyContainer& proxies, const std::string& name, uint16_t address,
                               std::string readingLine);
    uint16_t read() override;

private:
    dbus::ProxyContainer& proxies_;
    const std::string readingLine_;
};

// 1100 MaxCurrent.
class MaxCurrentRegister : public StaticCurrentLimitRegister {
public:
    explicit MaxCurrentRegister(dbus::ProxyContainer& proxies)
        : StaticCurrentLimitRegister(proxies, "MaxCurrent", 1100, "Reading Max Current from tessard")
    {
    }
};

// 1104 MaxCurrentEVSE.
class MaxCurrentEvseRegister : public StaticCurrentLimitRegister {
public:
    explicit MaxCurrentEvseRegister(dbus::ProxyContainer& proxies)
        : StaticCurrentLimitRegister(proxies, "MaxCurrentEVSE", 1104, "Reading Max Current Evse from tessard")
    {
    }
};

// 1106 MaxCurrentCable.
class MaxCurrentCableRegister : public StaticCurrentLimitRegister {
public:
    explicit MaxCurrentCableRegister(dbus::ProxyContainer& proxies)
        : StaticCurrentLimitRegister(proxies, "MaxCurrentCable", 1106, "Reading Max Current Cable from tessard")
    {
    }
};

// 1108 MaxCurrentEV.
class MaxCurrentEvRegister : public StaticCurrentLimitRegister {
public:
    explicit MaxCurrentEvRegister(dbus::ProxyContainer& proxies)
        : StaticCurrentLimitRegister(proxies, "MaxCurrentEV", 1108, "Reading Max Current EV from tessard")
    {
    }
};

}  // namespace ems
