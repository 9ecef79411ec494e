#pragma once

#include "ems/Register.hpp"

#include <cstdint>

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1004 CableState, from tessard's connector: PilotState 0 -> 1 (no cable),
// 1 -> 2, 2 -> 3 when ChargerState is 2 (else 2); ChargerState is read only
// for PilotState 2. Any other PilotState fails the read (code 4, "Not
// convertible pilot state: " + value). Read by the proxy container.
class CableStateRegister : public InputRegister16 {
public:
    // `proxies` must outlive the register.
    explicit CableStateRegister(dbus::ProxyContainer& proxies);
    uint16_t read() override;

    virtual int32_t getPilotState();
    virtual uint32_t getChargerState();

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
