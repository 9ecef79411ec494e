#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

#include <cstddef>

namespace ems {

// The current of one phase in mA: element `phase` of tessard's connector
// ActualCurrent (ai, mA, L1 first), saturated to 0..65535. An array without
// that element fails the read (code 4). Read by the proxy container.
class PhaseCurrentRegister : public InputRegister16 {
public:
    // `phase` 0 for L1, 1 for L2, 2 for L3. `proxies` must outlive the
    // register.
    PhaseCurrentRegister(dbus::ProxyContainer& proxies, const std::string& name, uint16_t address, std::size_t phase);
    uint16_t read() override;

private:
    const std::size_t phase_;
    dbus::ProxyContainer& proxies_;
};

// 1008, 1010, 1012.
class CurrentL1Register : public PhaseCurrentRegister {
public:
    explicit CurrentL1Register(dbus::ProxyContainer& proxies) : PhaseCurrentRegister(proxies, "CurrentL1", 1008, 0) {}
};

class CurrentL2Register : public PhaseCurrentRegister {
public:
    explicit CurrentL2Register(dbus::ProxyContainer& proxies) : PhaseCurrentRegister(proxies, "CurrentL2", 1010, 1) {}
};

class CurrentL3Register : public PhaseCurrentRegister {
public:
    explicit CurrentL3Register(dbus::ProxyContainer& proxies) : PhaseCurrentRegister(proxies, "CurrentL3", 1012, 2) {}
};

}  // namespace ems
