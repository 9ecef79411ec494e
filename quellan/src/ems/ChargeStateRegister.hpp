#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1001 ChargeState: morvend's connector TransactionStatus (u: 0 none,
// 1 running), low 16 bits. Read by the proxy container.
class ChargeStateRegister : public InputRegister16 {
public:
    // `proxies` must outlive the register.
    explicit ChargeStateRegister(dbus::ProxyContainer& proxies);
    uint16_t read() override;

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
