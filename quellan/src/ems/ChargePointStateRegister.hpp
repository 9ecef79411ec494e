#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1000 ChargePointState: morvend's connector Status (u) as the register's
// code: 2 Preparing -> 1, 3 Charging -> 3, 4 SuspendedEV, 5 SuspendedEVSE,
// 6 Finishing -> 4, 7 Reserved -> 8, 9 Faulted -> 7, anything else
// (Initial, Available, Unavailable, unknown) -> 0. Read by the proxy container.
class ChargePointStateRegister : public InputRegister16 {
public:
    // `proxies` must outlive the register.
    explicit ChargePointStateRegister(dbus::ProxyContainer& proxies);
    uint16_t read() override;

    // The code of a connector status.
    static uint16_t codeOf(uint32_t status);

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
