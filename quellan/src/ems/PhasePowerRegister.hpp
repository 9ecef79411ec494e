#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

#include <cstddef>

namespace ems {

// The real power of one phase in W: element `phase` of tessard's connector
// ActualRealPower (ai, mW, L1 first) divided by 1000 (toward zero), signed:
// a negative power goes out in two's complement. An array without that
// element fails the read (code 4). Read by the proxy container.
class PhasePowerRegister : public InputRegister32 {
public:
    // `phase` 0 for L1, 1 for L2, 2 for L3. `proxies` must outlive the
    // register.
    PhasePowerRegister(dbus::ProxyContainer& proxies, const std::string& name, uint16_t address, std::size_t phase);
    uint32_t read() override;

private:
    const std::size_t phase_;
    dbus::ProxyContainer& proxies_;
};

// 1024, 1028, 1032.
class PowerL1Register : public PhasePowerRegister {
public:
    explicit PowerL1Register(dbus::ProxyContainer& proxies) : PhasePowerRegister(proxies, "PowerL1", 1024, 0) {}
};

class PowerL2Register : public PhasePowerRegister {
public:
    explicit PowerL2Register(dbus::ProxyContainer& proxies) : PhasePowerRegister(proxies, "PowerL2", 1028, 1) {}
};

class PowerL3Register : public PhasePowerRegister {
public:
    explicit PowerL3Register(dbus::ProxyContainer& proxies) : PhasePowerRegister(proxies, "PowerL3", 1032, 2) {}
};

}  // namespace ems
