#pragma once

#include "ems/OwnProxy.hpp"
#include "ems/Register.hpp"

#include <chrono>

namespace nmstate {
class ProfilesAtLumend;
}

namespace ems {

// 5004 CurrentLimit (write only, A): a written current becomes lumend's
// charging profile id 0, stack level 1, purpose 0, kind 0, current in mA,
// one period (0, A x 1000) at the station object, through a call-only
// proxy of its own. It replaces ChargePower's profile and the other way
// round: the last write of the two wins; it replaces load management's
// limit (id 0) as well, which `profiles` is told (when given).
class CurrentLimitRegister : public HoldingRegister16 {
public:
    explicit CurrentLimitRegister(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000),
                                  nmstate::ProfilesAtLumend* profiles = nullptr);

    // Sends the profile; stores nothing. When lumend does not take it:
    // "Reset proxy due to Error: %s" (priority 6), the proxy is dropped (the
    // next write makes a new one) and ServerFailureException "Failed to set
    // CurrentLimit: " + text (code 4).
    void write(uint16_t current_A) override;
    // Always IllegalFunctionCodeException (code 1): write only.
    uint16_t read() override;
    bool isReadable() const override { return false; }

private:
    const std::chrono::milliseconds callTimeout_;
    nmstate::ProfilesAtLumend* const profiles_;
    OwnProxy lumend_;
};

}  // namespace ems
