#pragma once

#include "ems/Register.hpp"

namespace dbus {
class ProxyContainer;
}

namespace ems {

// 1006 ErrorCode: morvend's CombinedIssueCode (u), its low 16 bits: the
// code is a bit field, so the bits above 15 are dropped, not saturated.
// morvend announces no change of it: the proxy container asks morvend for
// it again after each of morvend's issue signals and every few seconds; a
// read answers what it read last, at once, never waiting for morvend. Not
// read (morvend away, not answering yet, not publishing it): code 4
// "Property cache not found: CombinedIssueCode".
class ErrorCodeRegister : public InputRegister16 {
public:
    // `proxies` must outlive the register.
    explicit ErrorCodeRegister(dbus::ProxyContainer& proxies);
    uint16_t read() override;

private:
    dbus::ProxyContainer& proxies_;
};

}  // namespace ems
