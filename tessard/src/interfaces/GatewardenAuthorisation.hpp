#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Charging {

// gatewarden's authorisation of a power board as tessard's core follows it:
// the values of com.kovanta.Authorization2.State of the board, read in one
// answer (or signalled) of one owner of gatewarden's name.
struct GatewardenAuthorisation {
    // The type of free charging's tag (gatewarden's FreeChargingID).
    static constexpr std::uint32_t freeChargingType = 5;

    GatewardenAuthorisation() = default;
    GatewardenAuthorisation(std::uint32_t theStatus, std::string theSession = {}, std::uint32_t theTagType = 0)
        : status(theStatus), session(std::move(theSession)), tagType(theTagType)
    {
    }

    // ChargingAuthStatus: 1 authorised, 0 not.
    std::uint32_t status = 0;
    // AuthorizedSession: the VehicleSession of tessard's connector that the
    // authorisation is bound to; "" for none in particular (free charging,
    // or one given before gatewarden had read tessard).
    std::string session;
    // The type of AuthorizedTag (its second member). The tag itself, a
    // card's id, is not kept.
    std::uint32_t tagType = 0;

    bool isFreeCharging() const { return tagType == freeChargingType; }
    bool operator==(const GatewardenAuthorisation& other) const
    {
        return status == other.status && session == other.session && tagType == other.tagType;
    }
    bool operator!=(const GatewardenAuthorisation& other) const { return !(*this == other); }
};

}  // namespace Charging
