#pragma once

#include "ems/OwnCall.hpp"
#include "ems/Register.hpp"

#include <chrono>

namespace nmstate {
class ProfilesAtLumend;
}

namespace ems {

// 5004 CurrentLimit (write only, A): a written current becomes lumend's
// charging profile id 0, stack level 1, purpose 0, kind 0, current in mA,
// one period (0, A x 1000) at the station object, through a call of its own
// (OwnCall). It replaces ChargePower's profile and the other way
// round: the last write of the two wins; it replaces load management's
// limit (id 0) as well, which `profiles` is told (when given).
class CurrentLimitRegister : public HoldingRegister16 {
public:
    explicit CurrentLimitRegister(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1000),
                                  nmstate::ProfilesAtLumend* profiles = nullptr);

    // Sends the profile; stores nothing. When lumend does not take it:
    // ServerFailureException "Failed to set CurrentLimit: " + text (code 4),
    // and after a failure that ended the call (not a time-out: that call
    // stays in the lane) "Reset proxy due to Error: %s" (priority 6) and the
    // handle is dropped (the next write takes a new one).
    void write(uint16_t current_A) override;
    // Always IllegalFunctionCodeException (code 1): write only.
    uint16_t read() override;
    bool isReadable() const override { return false; }

private:
    const std::chrono::milliseconds callTimeout_;
    nmstate::ProfilesAtLumend* const profiles_;
    OwnCall lumend_;
};

}  // namespace ems
